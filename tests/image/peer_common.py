"""Helpers of the image tools' comparisons with DCMTK, GDCM and pydicom."""
import subprocess

import numpy
import pydicom
from pydicom.pixel_data_handlers.util import convert_color_space

FILES = "/usr/lib/python3/dist-packages/pydicom/data/test_files"


def run(*args):
    """Runs a program; a non-zero exit raises with its output."""
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def pixels(path):
    """The decoded pixel array of a DICOM file (YBR_FULL colour as RGB) and its data set."""
    ds = pydicom.dcmread(path)
    a = ds.pixel_array
    pi = str(ds.PhotometricInterpretation).strip()
    if pi.startswith("YBR_FULL") and ds.SamplesPerPixel == 3:
        a = convert_color_space(a, pi, "RGB")
    return a.astype(numpy.int64), ds
