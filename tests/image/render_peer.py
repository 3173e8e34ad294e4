#!/usr/bin/python3
"""mwrender against DCMTK's dcmj2pnm on real and derived files.

  render_peer.py MWRENDER SCRATCH

Every case renders the same frame with the same window (or the file's VOI LUT,
or overlays) with both programs and compares the 8-bit pictures: at least 99%
of the pixels within 2 grey levels (per colour channel) and none more than 8
apart. Window arithmetic is integer here and floating point in the peer, and
the peer maps the window edges slightly differently, hence the tolerance.
Rotation and mirroring are compared pixel for pixel with numpy's turn of the
unrotated rendering. Files the cases need beyond pydicom's (MONOCHROME1, VOI
LUT, overlays, palettes) are derived from pydicom's with pydicom."""
import os
import shutil
import struct
import sys

import numpy
import pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence

from peer_common import FILES, run

NEAR, SHARE, FAR = 2, 0.99, 8

failures = []


def read_bmp(path):
    """Our BMP as a top-down array: (h, w) grey when the colour table is grey, else (h, w, 3) RGB."""
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        raise ValueError("not a BMP")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    used = struct.unpack_from("<I", data, 46)[0]
    stride = ((width * bits + 31) // 32) * 4
    rows = numpy.frombuffer(data, numpy.uint8, stride * height, offset).reshape(height, stride)[::-1]
    if bits == 24:
        return rows[:, : width * 3].reshape(height, width, 3)[:, :, ::-1].astype(numpy.int64)
    colours = used or 256
    table = numpy.frombuffer(data, numpy.uint8, colours * 4, 54).reshape(colours, 4)[:, 2::-1]
    rgb = table[rows[:, :width]]
    if (table[:, 0] == table[:, 1]).all() and (table[:, 1] == table[:, 2]).all():
        return rgb[:, :, 0].astype(numpy.int64)
    return rgb.astype(numpy.int64)


def read_pnm(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    kind, width, height = fields[0], int(fields[1]), int(fields[2])
    channels = 3 if kind == b"P6" else 1
    a = numpy.frombuffer(data, numpy.uint8, width * height * channels, at)
    return a.reshape(height, width, channels)[:, :, 0 if channels == 1 else slice(None)].astype(numpy.int64)


def compare(name, ours, peer):
    if ours.shape != peer.shape:
        failures.append(f"{name}: shape {ours.shape} != {peer.shape}")
        return
    diff = numpy.abs(ours - peer)
    share = float((diff <= NEAR).mean())
    worst = int(diff.max())
    print(f"{name}: {share * 100:.2f}% within {NEAR}, largest difference {worst}")
    if share < SHARE or worst > FAR:
        failures.append(f"{name}: {share * 100:.2f}% within {NEAR} (need {SHARE * 100}%), largest {worst} (allowed {FAR})")


def case(mwrender, scratch, name, path, ours_args, peer_args, frame=0):
    base = os.path.join(scratch, name)
    try:
        run(mwrender, *ours_args, "-f", str(frame), path, base + ".bmp")
        run("dcmj2pnm", *peer_args, "+F", str(frame + 1), "+op", path, base + ".pnm")
    except RuntimeError as e:
        failures.append(f"{name}: {e}")
        return
    compare(name, read_bmp(base + ".bmp"), read_pnm(base + ".pnm"))


def derived(scratch):
    """Files beyond pydicom's: MONOCHROME1, a VOI LUT, an overlay plane,
    palette colour with 16-bit entries, segmented and 16-bit stored palettes."""
    out = {}
    mr = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    mono1 = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    mono1.PhotometricInterpretation = "MONOCHROME1"
    out["mono1"] = os.path.join(scratch, "mono1.dcm")
    mono1.save_as(out["mono1"])

    voi = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    item = Dataset()
    item.LUTDescriptor = [1024, 0, 12]
    item["LUTDescriptor"].VR = "US"
    ramp = (numpy.sqrt(numpy.arange(1024) / 1023.0) * 4095).astype(numpy.uint16)
    item.LUTData = ramp.tobytes()
    item["LUTData"].VR = "OW"
    item.LUTExplanation = "square root"
    voi.VOILUTSequence = Sequence([item])
    del voi.WindowCenter, voi.WindowWidth
    out["voi"] = os.path.join(scratch, "voi.dcm")
    voi.save_as(out["voi"])

    ovl = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    plane = numpy.zeros((40, 50), numpy.uint8)
    plane[5:35:3, :] = 1
    plane[:, 10:20] = 1
    ovl.add_new(0x60000010, "US", 40)
    ovl.add_new(0x60000011, "US", 50)
    ovl.add_new(0x60000040, "CS", "G")
    ovl.add_new(0x60000050, "SS", [10, 20])
    ovl.add_new(0x60000100, "US", 1)
    ovl.add_new(0x60000102, "US", 0)
    ovl.add_new(0x60003000, "OW", numpy.packbits(plane.ravel(), bitorder="little").tobytes())
    out["overlay"] = os.path.join(scratch, "overlay.dcm")
    ovl.save_as(out["overlay"])

    grey = (mr.pixel_array.astype(numpy.int32) >> 4).clip(0, 255).astype(numpy.uint8)
    pal = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    pal.BitsAllocated, pal.BitsStored, pal.HighBit, pal.PixelRepresentation = 8, 8, 7, 0
    pal.PhotometricInterpretation = "PALETTE COLOR"
    pal.PixelData = grey.tobytes()
    pal["PixelData"].VR = "OB"
    del pal.WindowCenter, pal.WindowWidth
    for c, curve in (("Red", numpy.arange(256)), ("Green", 255 - numpy.arange(256)), ("Blue", (numpy.arange(256) * 3) % 256)):
        setattr(pal, f"{c}PaletteColorLookupTableDescriptor", [256, 0, 16])
        pal[f"{c}PaletteColorLookupTableDescriptor"].VR = "US"
        setattr(pal, f"{c}PaletteColorLookupTableData", (curve.astype(numpy.uint16) * 257).tobytes())
    out["palette8"] = os.path.join(scratch, "palette8.dcm")
    pal.save_as(out["palette8"])

    seg = pydicom.dcmread(out["palette8"])
    for c, ends in (("Red", (0, 65535)), ("Green", (65535, 0)), ("Blue", (0, 32768))):
        words = [0, 1, ends[0], 1, 255, ends[1]]  # one value, then a line to the end over 255 entries
        setattr(seg, f"Segmented{c}PaletteColorLookupTableData", struct.pack(f"<{len(words)}H", *words))
        seg[f"Segmented{c}PaletteColorLookupTableData"].VR = "OW"
        delattr(seg, f"{c}PaletteColorLookupTableData")
    out["segmented"] = os.path.join(scratch, "segmented.dcm")
    seg.save_as(out["segmented"])

    p16 = pydicom.dcmread(os.path.join(FILES, "MR_small.dcm"))
    values = mr.pixel_array.astype(numpy.int64).clip(0, 4095).astype(numpy.uint16)
    p16.BitsAllocated, p16.BitsStored, p16.HighBit, p16.PixelRepresentation = 16, 16, 15, 0
    p16.PhotometricInterpretation = "PALETTE COLOR"
    p16.PixelData = values.tobytes()
    del p16.WindowCenter, p16.WindowWidth
    index = numpy.arange(4096)
    for c, curve in (("Red", index * 16), ("Green", 65535 - index * 16), ("Blue", (index * 48) % 65536)):
        setattr(p16, f"{c}PaletteColorLookupTableDescriptor", [4096, 0, 16])
        p16[f"{c}PaletteColorLookupTableDescriptor"].VR = "US"
        setattr(p16, f"{c}PaletteColorLookupTableData", curve.astype(numpy.uint16).tobytes())
    out["palette16"] = os.path.join(scratch, "palette16.dcm")
    p16.save_as(out["palette16"])
    return out


def pydicom_palette(mwrender, scratch, name, path):
    """Segmented palettes, which the peer does not read, against pydicom's palette lookup."""
    from pydicom.pixel_data_handlers.util import apply_color_lut
    base = os.path.join(scratch, name)
    try:
        run(mwrender, path, base + ".bmp")
    except RuntimeError as e:
        failures.append(f"{name}: {e}")
        return
    ds = pydicom.dcmread(path)
    rgb = apply_color_lut(ds.pixel_array, ds).astype(numpy.int64) >> 8
    compare(name, read_bmp(base + ".bmp"), rgb)


def geometry(mwrender, scratch, path, extra=()):
    """Turns and flips against numpy's turn of the plain rendering."""
    base = os.path.join(scratch, "geometry")
    run(mwrender, *extra, path, base + ".bmp")
    plain = read_bmp(base + ".bmp")
    for args, expect in ((["-rotate", "90"], numpy.rot90(plain, -1)), (["-rotate", "180"], numpy.rot90(plain, 2)),
                         (["-rotate", "270"], numpy.rot90(plain, 1)), (["-flip", "h"], plain[:, ::-1]),
                         (["-flip", "v"], plain[::-1])):
        out = f"{base}{''.join(args)}.bmp"
        try:
            run(mwrender, *extra, *args, path, out)
        except RuntimeError as e:
            failures.append(str(e))
            continue
        got = read_bmp(out)
        same = got.shape == expect.shape and bool((got == expect).all())
        print(f"geometry {' '.join(args)}: {'identical' if same else 'DIFFERENT'}")
        if not same:
            failures.append(f"geometry {' '.join(args)} differs from the turned plain rendering")


def main():
    mwrender, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    d = derived(scratch)
    f = lambda name: os.path.join(FILES, name)  # noqa: E731
    cases = [
        ("CT signed 16-bit rescaled, window 40/400", f("CT_small.dcm"), ["-w", "40,400"], ["+Ww", "40", "400"]),
        ("CT signed 16-bit, window 200/1000", f("CT_small.dcm"), ["-w", "200,1000"], ["+Ww", "200", "1000"]),
        ("MR signed 16-bit, the file's window", f("MR_small.dcm"), [], ["+Wi", "1"]),
        ("MR big endian, window 600/1600", f("MR_small_bigendian.dcm"), ["-w", "600,1600"], ["+Ww", "600", "1600"]),
        ("MR RLE, window 300/500", f("MR_small_RLE.dcm"), ["-w", "300,500"], ["+Ww", "300", "500"]),
        ("12-bit JPEG extended, window 2048/4096", f("JPGExtended.dcm"), ["-w", "2048,4096"], ["+Ww", "2048", "4096"]),
        ("8-bit deflated, window 128/256", f("image_dfl.dcm"), ["-w", "128,256"], ["+Ww", "128", "256"]),
        ("MONOCHROME1, window 600/1600", d["mono1"], ["-w", "600,1600"], ["+Ww", "600", "1600"]),
        ("VOI LUT of the file", d["voi"], ["-voi", "0"], ["+Wl", "1"]),
        ("overlay plane, window 600/1600", d["overlay"], ["-overlays", "-w", "600,1600"], ["+Ww", "600", "1600", "+O", "1"]),
        ("palette colour, 16-bit entries", d["palette8"], [], []),
        ("palette colour, 16 bits stored", d["palette16"], [], []),
        ("RGB (RLE)", f("SC_rgb_rle.dcm"), [], []),
        ("RGB 16-bit (RLE)", f("SC_rgb_rle_16bit.dcm"), [], []),
        ("RGB big endian", f("ExplVR_BigEnd.dcm"), [], []),
        ("YBR_FULL (JPEG)", f("SC_rgb_dcmtk_+eb+cy+s4.dcm"), [], []),
        ("YBR_FULL_422 (JPEG)", f("SC_rgb_dcmtk_+eb+cy+s2.dcm"), [], []),
        ("YBR_FULL_422 native", f("SC_ybr_full_422_uncompressed.dcm"), [], []),
    ]
    for i, (name, path, ours, peer) in enumerate(cases):
        case(mwrender, scratch, f"{i:02d}", path, ours, peer)
        print(f"   ({name})")
    case(mwrender, scratch, "rgb-frame2", f("SC_rgb_rle_2frame.dcm"), [], [], frame=1)
    geometry(mwrender, scratch, f("CT_small.dcm"))
    geometry(mwrender, scratch, d["overlay"], ["-overlays"])
    pydicom_palette(mwrender, scratch, "segmented palette (pydicom)", d["segmented"])
    for fail in failures:
        print("FAIL", fail)
    return 1 if failures else 0


sys.exit(main())
