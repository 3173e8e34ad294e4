#!/usr/bin/env bash
# Prints a 2x2 film of pydicom's test images with mwprint to DCMTK's print SCP
# (dcmprscp, on 127.0.0.1 with a configuration in a scratch folder) and draws
# the film it stored as a PNG: the image boxes dcmprscp received, in their
# positions on the film.
#   scripts/print_demo.sh [BUILD_DIR] [OUTPUT.png]     (defaults: build, docs/print_film.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
output=${2:-$root/docs/print_film.png}
command -v dcmprscp >/dev/null || { echo "DCMTK's dcmprscp is needed"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
config=$("$root/scripts/dcmprscp_config.sh" "$work" "$port")
(cd "$work" && exec dcmprscp -c "$config" -p PRINTER >"$work/dcmprscp.log" 2>&1) &
pid=$!
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.05; done

files=/usr/lib/python3/dist-packages/pydicom/data/test_files
"$build/bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' -film 14INX17IN -label 'medwire print' 127.0.0.1 "$port" \
  "$files/CT_small.dcm" "$files/MR_small.dcm" "$files/SC_rgb_rle.dcm" "$files/MR_small_RLE.dcm"

/usr/bin/python3 - "$work/db" "$output" <<'EOF'
import glob, struct, sys, zlib
import pydicom
folder, output = sys.argv[1], sys.argv[2]
images, positions = {}, {}
for path in sorted(glob.glob(f"{folder}/**/*", recursive=True)):
    try:
        ds = pydicom.dcmread(path)
    except Exception:
        continue
    if ds.SOPClassUID == "1.2.840.10008.5.1.1.29":
        images[ds.SOPInstanceUID] = ds
    elif ds.SOPClassUID == "1.2.840.10008.5.1.1.27":  # the stored print: which image sits where
        for item in ds.ImageBoxContentSequence:
            positions[int(item.ImageBoxPosition)] = item.ReferencedImageSequence[0].ReferencedSOPInstanceUID
boxes = [images[positions[p]] for p in sorted(positions) if positions[p] in images][:4]
cell = max(max(d.Rows, d.Columns) for d in boxes)
gap = 8
size = 2 * cell + 3 * gap
film = bytearray([24]) * (size * size)
for k, ds in enumerate(boxes):
    top = gap + (k // 2) * (cell + gap) + (cell - ds.Rows) // 2
    left = gap + (k % 2) * (cell + gap) + (cell - ds.Columns) // 2
    shift = ds.BitsStored - 8
    raw = ds.PixelData
    wide = ds.BitsAllocated > 8
    for y in range(ds.Rows):
        for x in range(ds.Columns):
            i = y * ds.Columns + x
            v = (raw[2 * i] | raw[2 * i + 1] << 8) if wide else raw[i]
            film[(top + y) * size + left + x] = v >> shift
rows = b"".join(b"\0" + bytes(film[y * size:(y + 1) * size]) for y in range(size))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
open(output, "wb").write(png)
print(f"{output}: {len(boxes)} image boxes on a {size}x{size} film")
EOF
