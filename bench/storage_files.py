#!/usr/bin/env python3
"""Files for the storage benchmarks: COUNT small CT images (64 KiB of pixel data each)
in FOLDER/small, and one multi-frame image of about MIB MiB, written frame by frame,
as FOLDER/large.dcm. Instance UIDs start with ROOT.
    storage_files.py FOLDER COUNT MIB ROOT"""
import os
import sys

import pydicom

folder, count, mib, root = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.makedirs(f"{folder}/small")
ds = pydicom.dcmread("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm")
ds.Rows, ds.Columns = 128, 256
ds.PixelData = bytes(range(256)) * 256  # 64 KiB
for i in range(count):
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f"{root}.0.{i + 1}"
    ds.save_as(f"{folder}/small/f{i:05d}.dcm", write_like_original=False)
# Large: 512 x 512 x 16 bits per frame; the pixel data element is appended by hand,
# so nothing may follow it (CT_small ends with trailing padding after its pixels).
frame = 512 * 512 * 2
frames = mib * 1024 * 1024 // frame
del ds.PixelData
if (0xFFFC, 0xFFFC) in ds:
    del ds[0xFFFC, 0xFFFC]
ds.Rows = ds.Columns = 512
ds.NumberOfFrames = frames
ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f"{root}.1.1"
path = f"{folder}/large.dcm"
ds.save_as(path, write_like_original=False)
chunk = bytes(range(256)) * (frame // 256)
with open(path, "ab") as f:
    f.write(b"\xe0\x7f\x10\x00OW\x00\x00" + (frames * frame).to_bytes(4, "little"))
    for _ in range(frames):
        f.write(chunk)
