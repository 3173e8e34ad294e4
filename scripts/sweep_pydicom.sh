#!/usr/bin/env bash
# Reads every file of the pydicom test corpus (and the GDCM and dicom3tools
# example files) with mwdump, writes each readable
# one back in each native transfer syntax (compressed ones in their own) and
# compares DCMTK's dcmdump of original and copies (scripts/dcmdump_compare.py).
#   scripts/sweep_pydicom.sh [BUILD_DIR] [FILE...]
#     BUILD_DIR: default build (configured as a release build if new);
#     FILE...: only these files (default: the whole corpus)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
corpus=/usr/lib/python3/dist-packages/pydicom/data
if [ ! -x "$build/bin/mwdump" ]; then
  # A configured build keeps its settings; a new one is a release build.
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
  cmake --build "$build" --target mwdump >/dev/null
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  # The corpus, and the example files other peers ship beside their tools.
  files=(--sweep "$corpus")
  for f in /usr/share/doc/libgdcm3.0/examples/*.dcm /usr/share/doc/dicom3tools/examples/*.dcm; do
    [ -f "$f" ] && files+=("$f")
  done
fi
# Understood differences (NAME[@UID][:TAG]=REASON); each one names what it covers.
exec python3 "$root/scripts/dcmdump_compare.py" --mwdump "$build/bin/mwdump" \
  --known-difference "priv_SQ.dcm:3F03,1001=dcmdump leaves the implicit private sequence as bytes; mwdump reads it as a sequence and writes it as SQ" \
  "${files[@]}"
