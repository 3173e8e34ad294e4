#!/usr/bin/env python3
"""Files for the image benchmarks, in explicit VR little endian, written to FOLDER:
  rgb.dcm  FRAMES x 640 x 480 RGB, 8 bits (a gradient shifted from frame to frame)
  us.dcm   FRAMES x 640 x 480 MONOCHROME2, 8 bits
  ct.dcm   FRAMES x 512 x 512 MONOCHROME2, 16 bits allocated, 12 stored (a disc on a texture)
Only the files named are made:
    image_files.py FOLDER NAME=FRAMES...      e.g. image_files.py /tmp/w rgb=300 ct=200"""
import sys

import numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid


def save(path, pixels, samples, bits, stored, photometric, modality):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.SamplesPerPixel, ds.PhotometricInterpretation = samples, photometric
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.NumberOfFrames = pixels.shape[0]
    ds.Rows, ds.Columns = pixels.shape[1], pixels.shape[2]
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, stored, stored - 1, 0
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def rgb(frames):
    y, x = numpy.mgrid[0:480, 0:640]
    base = numpy.stack([(x * 255 // 639), (y * 255 // 479), ((x + y) % 256)], axis=-1).astype(numpy.uint8)
    return numpy.stack([numpy.roll(base, 3 * k, axis=1) for k in range(frames)]), 3, 8, 8, "RGB", "OT"


def us(frames):
    y, x = numpy.mgrid[0:480, 0:640]
    base = ((x + 2 * y) % 256).astype(numpy.uint8)
    return numpy.stack([numpy.roll(base, 3 * k, axis=1) for k in range(frames)]), 1, 8, 8, "MONOCHROME2", "US"


def ct(frames):
    y, x = numpy.mgrid[0:512, 0:512]
    disc = (((x - 256) ** 2 + (y - 256) ** 2) < 200 ** 2) * 1000 + (x * 3 + y) % 97
    pixels = numpy.stack([numpy.roll(disc, k, axis=0) for k in range(frames)]).astype(numpy.uint16)
    return pixels, 1, 16, 12, "MONOCHROME2", "CT"


folder = sys.argv[1]
for request in sys.argv[2:]:
    name, frames = request.split("=")
    save(f"{folder}/{name}.dcm", *{"rgb": rgb, "us": us, "ct": ct}[name](int(frames)))
