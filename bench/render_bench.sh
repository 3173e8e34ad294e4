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
us_frames=${US_FRAMES:-300}
ct_frames=${CT_FRAMES:-200}
target=mwrender peers=dcmj2pnm files="us=$us_frames ct=$ct_frames"
. "$(dirname "$0")/image_setup.sh"
mwrender=$bin/mwrender

mkdir -p "$work/ours" "$work/dcmtk"
pair "US ${us_frames}x640x480 8-bit" "$us_frames" "$mwrender" -f all -w 128,200 "$work/us.dcm" "$work/ours/us.bmp" \
  -- dcmj2pnm +Fa +Ww 128 200 +op "$work/us.dcm" "$work/dcmtk/us"
pair "CT ${ct_frames}x512x512 12-bit" "$ct_frames" "$mwrender" -f all -w 500,1200 "$work/ct.dcm" "$work/ours/ct.bmp" \
  -- dcmj2pnm +Fa +Ww 500 1200 +op "$work/ct.dcm" "$work/dcmtk/ct"
pair "CT as PNG" "$ct_frames" "$mwrender" -f all -w 500,1200 "$work/ct.dcm" "$work/ours/ct.png" \
  -- dcmj2pnm +Fa +Ww 500 1200 +on "$work/ct.dcm" "$work/dcmtk/ctp"
