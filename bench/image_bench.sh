#!/usr/bin/env bash
# Pixel codec benchmarks against DCMTK, in one run on the same files:
#  decoding to explicit VR little endian (mwconv against dcmdjpeg and dcmdrle) and
#  encoding (mwconv against dcmcjpeg baseline and lossless, and dcmcrle), on a
#  multi-frame 640x480 RGB file and a 512x512 16-bit series in one multi-frame file.
# Prints elapsed and CPU seconds, the ratio of CPU time (DCMTK / ours: elapsed time
# on a shared machine says more about the neighbours) and peak memory (KiB). Builds a release
# into its own folder; it only prints figures and never fails on them.
#   bench/image_bench.sh        (RGB_FRAMES=300 CT_FRAMES=200 BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
rgb_frames=${RGB_FRAMES:-300}
ct_frames=${CT_FRAMES:-200}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target mwconv >/dev/null
mwconv=$build/bin/mwconv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$rgb_frames" "$ct_frames" <<'PY'
import sys, numpy, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
work, rgb_frames, ct_frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def save(name, pixels, samples, bits, frames, photometric):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.SamplesPerPixel, ds.PhotometricInterpretation = samples, photometric
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.NumberOfFrames = frames
    ds.Rows, ds.Columns = pixels.shape[1], pixels.shape[2]
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, (12 if bits == 16 else 8), (11 if bits == 16 else 7), 0
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(f"{work}/{name}", write_like_original=False)
y, x = numpy.mgrid[0:480, 0:640]
base = numpy.stack([(x * 255 // 639), (y * 255 // 479), ((x + y) % 256)], axis=-1).astype(numpy.uint8)
rgb = numpy.stack([numpy.roll(base, 3 * k, axis=1) for k in range(rgb_frames)])
save("rgb.dcm", rgb, 3, 8, rgb_frames, "RGB")
y, x = numpy.mgrid[0:512, 0:512]
disc = (((x - 256) ** 2 + (y - 256) ** 2) < 200 ** 2) * 1000 + (x * 3 + y) % 97
ct = numpy.stack([numpy.roll(disc, k, axis=0) for k in range(ct_frames)]).astype(numpy.uint16)
save("ct.dcm", ct, 1, 16, ct_frames, "MONOCHROME2")
PY

# Elapsed seconds, peak KiB and CPU seconds of one command.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "0 0 0 0"; return; }
  read -r e m u s < "$work/time"
  echo "$e $m $(/usr/bin/python3 -c "print(f'{$u + $s:.2f}')")"
}
pair() {  # label, our command..., --, DCMTK command...
  local label=$1; shift
  local ours=() theirs=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done; shift
  theirs=("$@")
  read -r t1 m1 c1 <<<"$(measure "${ours[@]}")"
  read -r t2 m2 c2 <<<"$(measure "${theirs[@]}")"
  ratio=$(/usr/bin/python3 -c "print(f'{$c2 / max($c1, 0.001):.2f}')" 2>/dev/null || echo "?")
  printf '%-28s ours %6ss (cpu %6ss) %7s KiB   DCMTK %6ss (cpu %6ss) %7s KiB   cpu ratio %s\n' \
    "$label" "$t1" "$c1" "$m1" "$t2" "$c2" "$m2" "$ratio"
}

w=$work
for f in rgb ct; do
  dcmcrle "$w/$f.dcm" "$w/$f.rle.dcm"
  dcmcjpeg +e1 "$w/$f.dcm" "$w/$f.jll.dcm"
done
dcmcjpeg +eb "$w/rgb.dcm" "$w/rgb.jb.dcm"
dcmcjpeg +ee "$w/ct.dcm" "$w/ct.je.dcm"

echo "== Decoding to explicit VR little endian"
pair "RGB ${rgb_frames}x640x480 RLE" "$mwconv" "$w/rgb.rle.dcm" "$w/o1.dcm" -- dcmdrle "$w/rgb.rle.dcm" "$w/d1.dcm"
pair "RGB baseline JPEG" "$mwconv" "$w/rgb.jb.dcm" "$w/o2.dcm" -- dcmdjpeg "$w/rgb.jb.dcm" "$w/d2.dcm"
pair "RGB lossless JPEG" "$mwconv" "$w/rgb.jll.dcm" "$w/o3.dcm" -- dcmdjpeg "$w/rgb.jll.dcm" "$w/d3.dcm"
pair "CT ${ct_frames}x512x512 RLE" "$mwconv" "$w/ct.rle.dcm" "$w/o4.dcm" -- dcmdrle "$w/ct.rle.dcm" "$w/d4.dcm"
pair "CT extended 12-bit JPEG" "$mwconv" "$w/ct.je.dcm" "$w/o5.dcm" -- dcmdjpeg "$w/ct.je.dcm" "$w/d5.dcm"
pair "CT lossless JPEG" "$mwconv" "$w/ct.jll.dcm" "$w/o6.dcm" -- dcmdjpeg "$w/ct.jll.dcm" "$w/d6.dcm"
echo "== Encoding from explicit VR little endian"
pair "RGB as RLE" "$mwconv" -t 1.2.840.10008.1.2.5 "$w/rgb.dcm" "$w/e1.dcm" -- dcmcrle "$w/rgb.dcm" "$w/c1.dcm"
pair "RGB as baseline JPEG" "$mwconv" -t 1.2.840.10008.1.2.4.50 "$w/rgb.dcm" "$w/e2.dcm" -- dcmcjpeg +eb "$w/rgb.dcm" "$w/c2.dcm"
pair "RGB as lossless JPEG" "$mwconv" -lossless "$w/rgb.dcm" "$w/e3.dcm" -- dcmcjpeg +e1 "$w/rgb.dcm" "$w/c3.dcm"
pair "CT as RLE" "$mwconv" -t 1.2.840.10008.1.2.5 "$w/ct.dcm" "$w/e4.dcm" -- dcmcrle "$w/ct.dcm" "$w/c4.dcm"
pair "CT as lossless JPEG" "$mwconv" -lossless "$w/ct.dcm" "$w/e5.dcm" -- dcmcjpeg +e1 "$w/ct.dcm" "$w/c5.dcm"
pair "CT as extended 12-bit JPEG" "$mwconv" -t 1.2.840.10008.1.2.4.51 "$w/ct.dcm" "$w/e6.dcm" -- dcmcjpeg +ee "$w/ct.dcm" "$w/c6.dcm"
