#!/usr/bin/python3
"""mwconv against DCMTK and GDCM on real files.

  peer_pixels.py MWCONV SCRATCH

Decoding: every compressed file among pydicom's test files that we decode,
plus files DCMTK (dcmcrle, dcmcjpeg) and GDCM (gdcmconv) make from native
ones, converted by mwconv to explicit VR little endian, must hold the pixel
values that dcmdrle / dcmdjpeg (or gdcmconv --raw) give: exactly for lossless,
within 2 grey levels for lossy. Encoding: what mwconv writes in RLE and each
JPEG syntax must be read by dcmdump and decoded by dcmdrle / dcmdjpeg and
gdcmconv to the original pixels (lossless) or close to them (lossy).
Pixel arrays are compared with pydicom and numpy, so planar configuration
and photometric interpretation are respected."""
import os
import shutil
import subprocess
import sys

import numpy
import pydicom

from peer_common import FILES, pixels, run

EXPLICIT = "1.2.840.10008.1.2.1"
RLE = "1.2.840.10008.1.2.5"
BASELINE = "1.2.840.10008.1.2.4.50"
EXTENDED = "1.2.840.10008.1.2.4.51"
LOSSLESS = "1.2.840.10008.1.2.4.70"

failures = []


def check(name, ours, reference, tolerance):
    try:
        a, _ = pixels(ours)
        b, _ = pixels(reference)
    except Exception as e:  # noqa: BLE001 - any read failure is a finding
        failures.append(f"{name}: cannot read: {e}")
        return
    if a.shape != b.shape:
        failures.append(f"{name}: shape {a.shape} != {b.shape}")
        return
    worst = int(numpy.abs(a - b).max()) if a.size else 0
    print(f"{name}: {a.shape} largest difference {worst} (allowed {tolerance})")
    if worst > tolerance:
        failures.append(f"{name}: largest difference {worst} > {tolerance}")


def decoding(mwconv, scratch):
    sources = [
        ("MR_small_RLE.dcm", "dcmdrle", 0), ("SC_rgb_rle.dcm", "dcmdrle", 0),
        ("SC_rgb_rle_2frame.dcm", "dcmdrle", 0), ("SC_rgb_rle_16bit.dcm", "dcmdrle", 0),
        ("SC_rgb_rle_16bit_2frame.dcm", "dcmdrle", 0), ("JPEG-lossy.dcm", "dcmdjpeg", 2),
        ("JPGExtended.dcm", "dcmdjpeg", 2), ("SC_rgb_jpeg_gdcm.dcm", "dcmdjpeg", 2),
        ("SC_rgb_jpeg_dcmtk.dcm", "dcmdjpeg", 2), ("SC_rgb_small_odd_jpeg.dcm", "dcmdjpeg", 2),
        ("SC_rgb_dcmtk_+eb+cr.dcm", "dcmdjpeg", 2), ("SC_rgb_dcmtk_+eb+cy+s2.dcm", "dcmdjpeg", 2),
        ("SC_rgb_dcmtk_+eb+cy+s4.dcm", "dcmdjpeg", 2), ("SC_rgb_dcmtk_+eb+cy+np.dcm", "dcmdjpeg", 2),
        ("SC_rgb_dcmtk_+eb+cy+n1.dcm", "dcmdjpeg", 2), ("SC_rgb_dcmtk_+eb+cy+n2.dcm", "dcmdjpeg", 2),
        ("SC_jpeg_no_color_transform.dcm", "dcmdjpeg", 2), ("SC_jpeg_no_color_transform_2.dcm", "dcmdjpeg", 2),
        ("SC_rgb_jpeg_app14_dcmd.dcm", "dcmdjpeg", 2), ("SC_rgb_jpeg_lossy_gdcm.dcm", "dcmdjpeg", 2),
        ("rtdose_rle_1frame.dcm", None, 0), ("SC_rgb_rle_32bit.dcm", None, 0),
    ]
    made = []
    # Files the peers make from native ones.
    for src, tag, tool in [
        ("CT_small.dcm", "crle", ["dcmcrle"]), ("SC_rgb.mw.dcm", "crle", ["dcmcrle"]),
        ("CT_small.dcm", "cjll", ["dcmcjpeg", "+e1"]), ("CT_small.dcm", "cjll14", ["dcmcjpeg", "+el"]),
        ("CT_small.dcm", "cj12", ["dcmcjpeg", "+ee"]), ("SC_rgb.mw.dcm", "cjb", ["dcmcjpeg", "+eb"]),
        ("SC_rgb.mw.dcm", "cjll", ["dcmcjpeg", "+e1"]), ("MR_small.dcm", "cjll", ["dcmcjpeg", "+e1"]),
        ("multi.dcm", "cjb", ["dcmcjpeg", "+eb"]), ("multi.dcm", "crle", ["dcmcrle"]),
        ("SC_rgb.mw.dcm", "gdcm-jpeg", ["gdcmconv", "--jpeg", "--lossy", "-q", "90"]),
        ("multi.dcm", "gdcm-jpeg", ["gdcmconv", "--jpeg", "--lossy", "-q", "90"]),
        ("CT_small.dcm", "gdcm-jll", ["gdcmconv", "--jpeg"]), ("CT_small.dcm", "gdcm-rle", ["gdcmconv", "--rle"]),
        ("SC_rgb.mw.dcm", "gdcm-rle", ["gdcmconv", "--rle"]),
    ]:
        path = os.path.join(FILES, src) if os.path.exists(os.path.join(FILES, src)) else os.path.join(scratch, src)
        out = os.path.join(scratch, f"{src}.{tag}.dcm")
        run(*tool, path, out)
        lossy = tag in ("cjb", "cj12", "gdcm-jpeg")
        made.append((out, "gdcmconv" if tag.startswith("gdcm") else ("dcmdrle" if "rle" in tag else "dcmdjpeg"),
                     2 if lossy else 0))
    for name, decoder, tolerance in [(os.path.join(FILES, s), d, t) for s, d, t in sources] + made:
        base = os.path.join(scratch, os.path.basename(name))
        ours, reference = base + ".mw-native.dcm", base + ".peer-native.dcm"
        if decoder is None:
            # 32-bit samples: refused with a message, and no OUT left behind.
            r = subprocess.run([mwconv, "-t", EXPLICIT, name, ours], capture_output=True, text=True)
            if r.returncode == 0 or "mwconv:" not in r.stderr or os.path.exists(ours):
                failures.append(f"{name}: expected a clean refusal, got {r.returncode} {r.stderr}")
            else:
                print(f"refused {os.path.basename(name)}: {r.stderr.strip()}")
            continue
        try:
            run(mwconv, "-t", EXPLICIT, name, ours)
            if decoder == "gdcmconv":
                run("gdcmconv", "--raw", name, reference)
            else:
                run(decoder, name, reference)
        except RuntimeError as e:
            failures.append(str(e))
            continue
        check(f"decode {os.path.basename(name)}", ours, reference, tolerance)


def encoding(mwconv, scratch):
    cases = [
        ("CT_small.dcm", []), ("MR_small.dcm", []), ("SC_rgb.mw.dcm", []), ("SC_rgb_planar.dcm", []),
        ("SC_rgb_16bit.mw.dcm", []), ("multi.dcm", []), ("SC_ybr_full_422_uncompressed.dcm", []),
        ("palette.dcm", []), ("ct12.dcm", []),
    ]
    for src, _ in cases:
        path = os.path.join(FILES, src) if os.path.exists(os.path.join(FILES, src)) else os.path.join(scratch, src)
        ds = pydicom.dcmread(path)
        bits, high = int(ds.BitsAllocated), int(ds.HighBit)
        palette = str(ds.PhotometricInterpretation).startswith("PALETTE")
        targets = [(RLE, "dcmdrle", 0), (LOSSLESS, "dcmdjpeg", 0)]
        if bits == 8 and not palette:
            targets.append((BASELINE, "dcmdjpeg", 12))
        if bits == 16 and high <= 11:
            targets.append((EXTENDED, "dcmdjpeg", 24))
        for uid, decoder, tolerance in targets:
            base = os.path.join(scratch, f"{src}.{uid}")
            ours = base + ".dcm"
            try:
                run(mwconv, "-t", uid, "-q", "95", path, ours) if uid in (BASELINE, EXTENDED) else \
                    run(mwconv, "-t", uid, path, ours)
                run("dcmdump", "-q", ours)
                run(decoder, ours, base + ".dcmtk.dcm")
                run("gdcmconv", "--raw", ours, base + ".gdcm.dcm")
            except RuntimeError as e:
                failures.append(str(e))
                continue
            verify(f"encode {src} as {uid}", ours, path)
            check(f"encode {src} as {uid} (DCMTK)", base + ".dcmtk.dcm", path, tolerance)
            # GDCM decodes 16-bit colour RLE wrongly (DCMTK's own dcmcrle files too).
            if not (uid == RLE and bits == 16 and int(ds.SamplesPerPixel) == 3):
                check(f"encode {src} as {uid} (GDCM)", base + ".gdcm.dcm", path, tolerance)


def verifier_errors(path):
    r = subprocess.run(["dciodvfy", path], capture_output=True, text=True)
    return {line.strip() for line in (r.stdout + r.stderr).splitlines() if line.startswith("Error")}


# Lossy colour is coded 4:4:4 and so labelled YBR_FULL (as dcmcjpeg does with +s4);
# the verifier lists only YBR_FULL_422 and RGB for secondary capture.
KNOWN = "Error - Unrecognized enumerated value <YBR_FULL> for value 1 of attribute <Photometric Interpretation>"


def verify(name, ours, original):
    new = verifier_errors(ours) - verifier_errors(original) - {KNOWN}
    if new:
        failures.append(f"{name}: dciodvfy reports what the original did not have: {sorted(new)}")


def fixtures(mwconv, scratch):
    """Native files the cases need beyond pydicom's: RGB interleaved and
    planar, 16-bit RGB, multi-frame 8-bit, palette, 12-bit signed."""
    run(mwconv, "-t", EXPLICIT, os.path.join(FILES, "SC_rgb_rle.dcm"), os.path.join(scratch, "SC_rgb.mw.dcm"))
    run(mwconv, "-t", EXPLICIT, os.path.join(FILES, "SC_rgb_rle_16bit.dcm"),
        os.path.join(scratch, "SC_rgb_16bit.mw.dcm"))
    ds = pydicom.dcmread(os.path.join(scratch, "SC_rgb.mw.dcm"))
    a = ds.pixel_array
    ds.PlanarConfiguration = 1
    ds.PixelData = numpy.ascontiguousarray(a.transpose(2, 0, 1)).tobytes()
    ds.save_as(os.path.join(scratch, "SC_rgb_planar.dcm"))
    ds = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    grey = (ds.pixel_array.astype(numpy.int32) >> 4).clip(0, 255).astype(numpy.uint8)
    frames = numpy.stack([numpy.roll(grey, k, axis=1) for k in range(5)])
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.NumberOfFrames = 5
    ds.PixelData = frames.tobytes()
    ds["PixelData"].VR = "OB"
    ds.save_as(os.path.join(scratch, "multi.dcm"))
    pal = pydicom.dcmread(os.path.join(scratch, "multi.dcm"))
    pal.NumberOfFrames = 1
    pal.PixelData = frames[0].tobytes()
    pal.PhotometricInterpretation = "PALETTE COLOR"
    for c in ("Red", "Green", "Blue"):
        setattr(pal, f"{c}PaletteColorLookupTableDescriptor", [256, 0, 16])
        pal[f"{c}PaletteColorLookupTableDescriptor"].VR = "US"
        setattr(pal, f"{c}PaletteColorLookupTableData", (numpy.arange(256, dtype=numpy.uint16) * 257).tobytes())
    pal.save_as(os.path.join(scratch, "palette.dcm"))
    ct = pydicom.dcmread(os.path.join(FILES, "CT_small.dcm"))
    values = ct.pixel_array.astype(numpy.int32).clip(-1000, 1000).astype(numpy.int16)
    ct.BitsStored, ct.HighBit, ct.PixelRepresentation = 12, 11, 1
    ct.PixelData = (values.view(numpy.uint16) & 0x0FFF).astype(numpy.uint16).tobytes()
    ct.save_as(os.path.join(scratch, "ct12.dcm"))


def native_targets(mwconv, scratch):
    """Compressed, deflated and big endian input into the other native syntaxes,
    read back through DCMTK's dcmconv as explicit VR little endian."""
    for src in ("MR_small_RLE.dcm", "SC_rgb_rle_16bit_2frame.dcm", "JPGExtended.dcm", "image_dfl.dcm",
                "MR_small_bigendian.dcm", "SC_rgb_jpeg_gdcm.dcm"):
        path = os.path.join(FILES, src)
        for uid in ("1.2.840.10008.1.2", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"):
            base = os.path.join(scratch, f"{src}.{uid}")
            try:
                run(mwconv, "-t", uid, path, base + ".dcm")
                run("dcmconv", "+te", base + ".dcm", base + ".le.dcm")
                run(mwconv, "-t", EXPLICIT, path, base + ".ref.dcm")
            except RuntimeError as e:
                failures.append(str(e))
                continue
            check(f"{src} as {uid} (dcmconv)", base + ".le.dcm", base + ".ref.dcm", 0)


def refusals(mwconv, scratch):
    """What mwconv cannot do is refused with a message and exit status 1, and an
    existing OUT stays as it was."""
    lossy = os.path.join(scratch, "refuse_lossy.dcm")
    run(mwconv, "-q", "80", os.path.join(scratch, "SC_rgb.mw.dcm"), lossy)
    cases = [
        ("lossy made lossy again", ["-q", "50", lossy]),
        ("lossy at another quality", ["-q", "90", os.path.join(FILES, "JPEG-lossy.dcm")]),
        ("JPEG-LS input", ["-t", EXPLICIT, os.path.join(FILES, "MR_small_jpeg_ls_lossless.dcm")]),
        ("JPEG 2000 input", ["-t", RLE, os.path.join(FILES, "JPEG2000.dcm")]),
        ("unknown target", ["-t", "1.2.840.10008.1.2.4.80", os.path.join(FILES, "CT_small.dcm")]),
        ("16 bits stored as baseline", ["-t", BASELINE, os.path.join(FILES, "CT_small.dcm")]),
        ("16 bits stored as extended", ["-t", EXTENDED, os.path.join(FILES, "CT_small.dcm")]),
        ("-lossless against a lossy syntax", ["-lossless", "-t", BASELINE, os.path.join(FILES, "CT_small.dcm")]),
        ("not DICOM", ["-t", EXPLICIT, os.path.join(FILES, "README.txt")]),
    ]
    out = os.path.join(scratch, "refused_out.dcm")
    for what, args in cases:
        with open(out, "wb") as f:
            f.write(b"old")
        r = subprocess.run([mwconv, *args, out], capture_output=True, text=True)
        with open(out, "rb") as f:
            kept = f.read() == b"old"
        if r.returncode != 1 or not r.stderr.startswith("mwconv: ") or not kept:
            failures.append(f"refusal {what}: exit {r.returncode}, stderr {r.stderr!r}, old OUT kept {kept}")
        else:
            print(f"refused ({what}): {r.stderr.strip()}")


def main():
    mwconv, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    fixtures(mwconv, scratch)
    decoding(mwconv, scratch)
    encoding(mwconv, scratch)
    native_targets(mwconv, scratch)
    refusals(mwconv, scratch)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


sys.exit(main())
