#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through CTest, then builds a
# plain Release, as a user configures it, and runs every test again.
# Warnings are errors in the sanitizer build; the Release build at -O3 shows
# GCC 12's false array-bounds warnings inside the standard library (tests that
# insert into vectors), so there they stay warnings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MW_TEST_BUILD:-$root/build-test}
release=${MW_TEST_RELEASE_BUILD:-$root/build-test-release}

"$root/scripts/setup.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DMW_TESTS=ON "$@"
  cmake --build "$dir" -j "$(nproc)"
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
}

run "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=ON -DMW_WERROR=ON
run "$release" -DCMAKE_BUILD_TYPE=Release -DMW_SANITIZE=OFF -DMW_WERROR=OFF
