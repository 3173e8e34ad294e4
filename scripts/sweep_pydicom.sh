#!/usr/bin/env bash
# Round-trips every file of the pydicom test corpus through mwdump and compares
# DCMTK's dcmdump of original and copy (scripts/dcmdump_compare.py).
#   scripts/sweep_pydicom.sh [BUILD_DIR]   (default: build, a release build made if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -x "$build/bin/mwdump" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
  cmake --build "$build" --target mwdump >/dev/null
fi
exec python3 "$root/scripts/dcmdump_compare.py" --mwdump "$build/bin/mwdump" \
  --may-refuse DICOMDIR-nooffset \
  --known-difference "priv_SQ.dcm=dcmdump leaves the implicit private sequence (3F03,1001) as bytes; mwdump reads it as a sequence and writes it as SQ" \
  --sweep /usr/lib/python3/dist-packages/pydicom/data
