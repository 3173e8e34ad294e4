#!/usr/bin/env bash
# Pixel codec benchmarks against DCMTK, in one run on the same files:
#  decoding to explicit VR little endian (mwconv against dcmdjpeg and dcmdrle) and
#  encoding (mwconv against dcmcjpeg baseline and lossless, and dcmcrle), on a
#  multi-frame 640x480 RGB file and a 512x512 16-bit series in one multi-frame file.
# Prints elapsed and CPU seconds, peak memory and the ratio of CPU time (DCMTK / ours:
# elapsed time on a shared machine says more about the neighbours). Builds a release
# into its own folder; it only prints figures and never fails on them.
#   bench/image_bench.sh        (RGB_FRAMES=300 CT_FRAMES=200 BENCH_BUILD=build-bench)
set -euo pipefail
rgb_frames=${RGB_FRAMES:-300}
ct_frames=${CT_FRAMES:-200}
target=mwconv peers="dcmcrle dcmdrle dcmcjpeg dcmdjpeg" files="rgb=$rgb_frames ct=$ct_frames"
. "$(dirname "$0")/image_setup.sh"
mwconv=$bin/mwconv

w=$work
for f in rgb ct; do
  dcmcrle "$w/$f.dcm" "$w/$f.rle.dcm"
  dcmcjpeg +e1 "$w/$f.dcm" "$w/$f.jll.dcm"
done
dcmcjpeg +eb "$w/rgb.dcm" "$w/rgb.jb.dcm"
dcmcjpeg +ee "$w/ct.dcm" "$w/ct.je.dcm"

echo "== Decoding to explicit VR little endian"
pair "RGB ${rgb_frames}x640x480 RLE" 0 "$mwconv" "$w/rgb.rle.dcm" "$w/o1.dcm" -- dcmdrle "$w/rgb.rle.dcm" "$w/d1.dcm"
pair "RGB baseline JPEG" 0 "$mwconv" "$w/rgb.jb.dcm" "$w/o2.dcm" -- dcmdjpeg "$w/rgb.jb.dcm" "$w/d2.dcm"
pair "RGB lossless JPEG" 0 "$mwconv" "$w/rgb.jll.dcm" "$w/o3.dcm" -- dcmdjpeg "$w/rgb.jll.dcm" "$w/d3.dcm"
pair "CT ${ct_frames}x512x512 RLE" 0 "$mwconv" "$w/ct.rle.dcm" "$w/o4.dcm" -- dcmdrle "$w/ct.rle.dcm" "$w/d4.dcm"
pair "CT extended 12-bit JPEG" 0 "$mwconv" "$w/ct.je.dcm" "$w/o5.dcm" -- dcmdjpeg "$w/ct.je.dcm" "$w/d5.dcm"
pair "CT lossless JPEG" 0 "$mwconv" "$w/ct.jll.dcm" "$w/o6.dcm" -- dcmdjpeg "$w/ct.jll.dcm" "$w/d6.dcm"
echo "== Encoding from explicit VR little endian"
pair "RGB as RLE" 0 "$mwconv" -t 1.2.840.10008.1.2.5 "$w/rgb.dcm" "$w/e1.dcm" -- dcmcrle "$w/rgb.dcm" "$w/c1.dcm"
pair "RGB as baseline JPEG" 0 "$mwconv" -t 1.2.840.10008.1.2.4.50 "$w/rgb.dcm" "$w/e2.dcm" -- dcmcjpeg +eb "$w/rgb.dcm" "$w/c2.dcm"
pair "RGB as lossless JPEG" 0 "$mwconv" -lossless "$w/rgb.dcm" "$w/e3.dcm" -- dcmcjpeg +e1 "$w/rgb.dcm" "$w/c3.dcm"
pair "CT as RLE" 0 "$mwconv" -t 1.2.840.10008.1.2.5 "$w/ct.dcm" "$w/e4.dcm" -- dcmcrle "$w/ct.dcm" "$w/c4.dcm"
pair "CT as lossless JPEG" 0 "$mwconv" -lossless "$w/ct.dcm" "$w/e5.dcm" -- dcmcjpeg +e1 "$w/ct.dcm" "$w/c5.dcm"
pair "CT as extended 12-bit JPEG" 0 "$mwconv" -t 1.2.840.10008.1.2.4.51 "$w/ct.dcm" "$w/e6.dcm" -- dcmcjpeg +ee "$w/ct.dcm" "$w/c6.dcm"
