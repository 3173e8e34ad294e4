# Sourced by the benchmarks: a work folder removed at exit, the processes whose
# ids are added to `pids` stopped at exit, loopback ports, and the timing of one
# command (elapsed, and CPU time: on a shared machine the neighbours show in
# elapsed time, not in the CPU time of the processes doing the work).
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Ends the benchmark quietly (status 0) when one of the peer tools it compares with is missing.
need_peers() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || { echo "DCMTK's $tool is needed"; exit 0; }; done
}
# A Release build of the targets named, in $build (from $root), with $bench_options
# given to cmake as well; its programs are in $bin.
build_release() {
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF ${bench_options:-} >/dev/null
  cmake --build "$build" -j 2 --target "$@" >/dev/null
  bin=$build/bin
}

# A free TCP port on 127.0.0.1, and waiting until something listens on one.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $1))" 2>/dev/null && return; sleep 0.05; done; }

now() { date +%s%N; }
# Seconds a command takes (its output goes to $work/out).
seconds() {
  local start end
  start=$(now)
  "$@" >"$work/out" 2>&1 || echo "  (failed: $* ; $(tail -n 2 "$work/out" | tr '\n' ' '))" >&2
  end=$(now)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}
# Elapsed seconds, peak KiB and CPU seconds (user + system) of one command
# (its output goes to $work/out); "0 0 0" when it failed.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >"$work/out" 2>&1 || { echo "0 0 0"; return; }
  local e m u s
  read -r e m u s <"$work/time"
  echo "$e $m $(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')"
}
# CPU seconds (user + system) a running process has used so far.
cpu_of() { awk '{ printf "%.2f", ($14 + $15) / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU time (user + system) a running process has used so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
