#!/usr/bin/env bash
# Rendering benchmark against DCMTK in one run on the same files: every frame
# of a multi-frame 640x480 8-bit file and of a 512x512 16-bit (12 stored) CT
# file rendered to 8-bit pictures with the same explicit window, by mwrender
# (-f all -w) and by dcmj2pnm (+Fa +Ww, binary PGM). Prints elapsed and CPU
# seconds, frames per second and the ratio of CPU time (DCMTK / ours; elapsed
# time on a shared machine says more about the neighbours). Builds a release
# into its own folder; it only prints figures and never fails on them.
#   bench/render_bench.sh       (US_FRAMES=300 CT_FRAMES=200 BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
us_frames=${US_FRAMES:-300}
ct_frames=${CT_FRAMES:-200}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target mwrender >/dev/null
mwrender=$build/bin/mwrender
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$us_frames" "$ct_frames" <<'PY'
import sys, numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
work, us_frames, ct_frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def save(name, pixels, bits, stored, frames, modality):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.NumberOfFrames = frames
    ds.Rows, ds.Columns = pixels.shape[1], pixels.shape[2]
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, stored, stored - 1, 0
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(f"{work}/{name}", write_like_original=False)
y, x = numpy.mgrid[0:480, 0:640]
base = ((x + 2 * y) % 256).astype(numpy.uint8)
save("us.dcm", numpy.stack([numpy.roll(base, 3 * k, axis=1) for k in range(us_frames)]), 8, 8, us_frames, "US")
y, x = numpy.mgrid[0:512, 0:512]
disc = (((x - 256) ** 2 + (y - 256) ** 2) < 200 ** 2) * 1000 + (x * 3 + y) % 97
save("ct.dcm", numpy.stack([numpy.roll(disc, k, axis=0) for k in range(ct_frames)]).astype(numpy.uint16),
     16, 12, ct_frames, "CT")
PY

# Elapsed seconds and CPU seconds of one command.
measure() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "0 0"; return; }
  read -r e u s < "$work/time"
  echo "$e $(/usr/bin/python3 -c "print(f'{$u + $s:.2f}')")"
}
pair() {  # label, frames, our command..., --, DCMTK command...
  local label=$1 frames=$2; shift 2
  local ours=() theirs=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done; shift
  theirs=("$@")
  read -r t1 c1 <<<"$(measure "${ours[@]}")"
  read -r t2 c2 <<<"$(measure "${theirs[@]}")"
  /usr/bin/python3 - "$label" "$frames" "$t1" "$c1" "$t2" "$c2" <<'PY'
import sys
label, frames = sys.argv[1], int(sys.argv[2])
t1, c1, t2, c2 = map(float, sys.argv[3:])
fps = lambda t: frames / max(t, 0.001)
print(f"{label:<28} ours {t1:6.2f}s (cpu {c1:6.2f}s, {fps(t1):7.1f} fps)   "
      f"DCMTK {t2:6.2f}s (cpu {c2:6.2f}s, {fps(t2):7.1f} fps)   cpu ratio {c2 / max(c1, 0.001):.2f}")
PY
}

mkdir -p "$work/ours" "$work/dcmtk"
pair "US ${us_frames}x640x480 8-bit" "$us_frames" "$mwrender" -f all -w 128,200 "$work/us.dcm" "$work/ours/us.bmp" \
  -- dcmj2pnm +Fa +Ww 128 200 +op "$work/us.dcm" "$work/dcmtk/us"
pair "CT ${ct_frames}x512x512 12-bit" "$ct_frames" "$mwrender" -f all -w 500,1200 "$work/ct.dcm" "$work/ours/ct.bmp" \
  -- dcmj2pnm +Fa +Ww 500 1200 +op "$work/ct.dcm" "$work/dcmtk/ct"
pair "CT as PNG" "$ct_frames" "$mwrender" -f all -w 500,1200 "$work/ct.dcm" "$work/ours/ct.png" \
  -- dcmj2pnm +Fa +Ww 500 1200 +on "$work/ct.dcm" "$work/dcmtk/ctp"
