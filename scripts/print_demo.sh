#!/usr/bin/env bash
# Prints a 2x2 film of pydicom's test images with a label and a ruler with mwprint
# to DCMTK's print SCP (dcmprscp, on 127.0.0.1 with a configuration in a scratch
# folder) and draws the film it stored as a PNG: the film box's format, orientation
# and size from the stored print, and in each image box the hardcopy image stored
# for it, its pixels as stored, enlarged by whole-pixel replication to fill its cell.
#   scripts/print_demo.sh [BUILD_DIR] [OUTPUT.png]     (defaults: build, docs/print_film.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
output=${2:-$root/docs/print_film.png}
command -v dcmprscp >/dev/null || { echo "DCMTK's dcmprscp is needed"; exit 1; }

source "$root/bench/bench_work.sh"
port=$(free_port)
config=$("$root/scripts/dcmprscp_config.sh" "$work" "$port")
(cd "$work" && exec dcmprscp -c "$config" -p PRINTER >"$work/dcmprscp.log" 2>&1) &
pids+=($!)
wait_port "$port"

files=/usr/lib/python3/dist-packages/pydicom/data/test_files
"$build/bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' -film 14INX17IN -label 'medwire print' -ruler 127.0.0.1 "$port" \
  "$files/CT_small.dcm" "$files/MR_small_RLE.dcm" "$files/SC_rgb_rle.dcm" "$files/JPGExtended.dcm"

/usr/bin/python3 - "$work/db" "$output" <<'EOF'
import glob, re, struct, sys, zlib
import pydicom
folder, output = sys.argv[1], sys.argv[2]
images, positions, box = {}, {}, None
for path in sorted(glob.glob(f"{folder}/*.dcm")):
    ds = pydicom.dcmread(path)
    if ds.SOPClassUID == "1.2.840.10008.5.1.1.29":
        images[ds.SOPInstanceUID] = ds
    elif ds.SOPClassUID == "1.2.840.10008.5.1.1.27":  # the stored print: the film box, which image sits where
        box = ds.FilmBoxContentSequence[0]
        for item in ds.ImageBoxContentSequence:
            positions[int(item.ImageBoxPosition)] = item.ReferencedImageSequence[0].ReferencedSOPInstanceUID
columns, rows = map(int, re.fullmatch(r"STANDARD\\(\d+),(\d+)", box.ImageDisplayFormat).groups())
size = re.fullmatch(r"(\d+)(IN|CM)X(\d+)(IN|CM)", box.FilmSizeID or "14INX17IN")
short, long = sorted((int(size.group(1)), int(size.group(3))))
portrait = box.FilmOrientation != "LANDSCAPE"
width, height = (40 * short, 40 * long) if portrait else (40 * long, 40 * short)
gap = 8
cell_w, cell_h = (width - (columns + 1) * gap) // columns, (height - (rows + 1) * gap) // rows
film = bytearray([16]) * (width * height)
for position, uid in positions.items():
    ds = images[uid]
    k = position - 1
    shift = ds.BitsStored - 8
    wide = ds.BitsAllocated > 8
    raw = ds.PixelData
    invert = ds.PhotometricInterpretation == "MONOCHROME1"
    scale = min(cell_w / ds.Columns, cell_h / ds.Rows)
    w, h = int(ds.Columns * scale), int(ds.Rows * scale)
    left = gap + (k % columns) * (cell_w + gap) + (cell_w - w) // 2
    top = gap + (k // columns) * (cell_h + gap) + (cell_h - h) // 2
    for y in range(h):
        sy = int(y / scale)
        line = bytearray(w)
        for x in range(w):
            i = sy * ds.Columns + int(x / scale)
            v = ((raw[2 * i] | raw[2 * i + 1] << 8) if wide else raw[i]) >> shift
            line[x] = 255 - v if invert else v
        film[(top + y) * width + left:(top + y) * width + left + w] = line
png_rows = b"".join(b"\0" + bytes(film[y * width:(y + 1) * width]) for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(png_rows, 9)) + chunk(b"IEND", b"")
open(output, "wb").write(png)
print(f"{output}: {len(positions)} image boxes of a {box.ImageDisplayFormat} {box.FilmOrientation} {box.FilmSizeID} film")
EOF
