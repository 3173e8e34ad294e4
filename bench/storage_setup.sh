# Shared set-up of the storage benchmarks, sourced after `target` names the tools to build
# (one or several): checks DCMTK's tools, builds a release of them, makes the work folder
# and the files (small CT images and one large multi-frame image), and stops the providers
# in `pids` at exit.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
count=${COUNT:-1000}
mib=${MIB:-1024}

source "$root/bench/bench_work.sh"
need_peers storescu storescp
# shellcheck disable=SC2086
build_release $target

/usr/bin/python3 "$root/bench/storage_files.py" "$work" "$count" "$mib" "$uid_root"
large_bytes=$(stat -c %s "$work/large.dcm")

# Runs a command once (its output goes to $work/out) and sets: el (elapsed
# seconds), cpu (its own user + system seconds), rss (its peak memory, KiB) and
# peer_cpu (the CPU seconds process $peer_pid used meanwhile).
measure() {
  local before after user sys
  before=$(cpu_ticks "$peer_pid")
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>&1 ||
    echo "  (failed: $* ; $(tail -n 2 "$work/out" | tr '\n' ' '))" >&2
  after=$(cpu_ticks "$peer_pid")
  # time(1) puts "Command exited with non-zero status N" before the figures when it failed.
  tail -n 1 "$work/time" >"$work/figures"
  read -r el user sys rss <"$work/figures"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  peer_cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')
}
