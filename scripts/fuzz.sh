#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one (or all) for a while.
#   scripts/fuzz.sh [TARGET] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
target=${1:-all}
seconds=${2:-120}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_FUZZ=ON -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
run() {
  local name=$1 corpus=$root/fuzz/corpus/${1#fuzz_}
  local work=$build/corpus/$name
  mkdir -p "$work" "$corpus"
  local seeds=()
  # The round trip reads what the file reader reads: its corpus seeds both.
  [ "$name" = fuzz_roundtrip ] && seeds+=("$root/fuzz/corpus/file_read")
  echo "== $name for ${seconds}s"
  "$build/bin/$name" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus" "${seeds[@]}"
}
if [ "$target" = all ]; then
  for t in "$build"/bin/fuzz_*; do run "$(basename "$t")"; done
else
  run "$target"
fi
