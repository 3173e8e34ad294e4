#!/usr/bin/env bash
# Network benchmarks against DCMTK, on 127.0.0.1 only:
#  1. P-DATA throughput of one association, 16 KiB and 64 KiB PDUs (bench_net_throughput);
#  2. C-ECHO associations in sequence, associations per second, ours and DCMTK's
#     echoscu against the same provider, once our mwscp and once DCMTK's storescp;
#  3. mwscp against storescp with the same client, in alternated rounds.
# Builds a release into its own folder; the providers it starts are always stopped.
# It only prints figures and never fails on them.
#   bench/net_bench.sh            (ECHO_COUNT=1000 MIB=256 RUNS=3 BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
count=${ECHO_COUNT:-1000}
mib=${MIB:-256}
runs=${RUNS:-3}

source "$root/bench/bench_work.sh"
bench_options=-DMW_BENCH=ON build_release bench_net_throughput mwecho mwscp

echo "== P-DATA throughput"
"$bin/bench_net_throughput" --mib "$mib" --runs "$runs" || echo "(throughput benchmark failed)"

if ! command -v echoscu >/dev/null || ! command -v storescp >/dev/null; then
  echo "DCMTK's echoscu and storescp are needed for the C-ECHO comparison"
  exit 0
fi

wait_listening() {
  for _ in $(seq 100); do
    echoscu -to 2 127.0.0.1 "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "provider on port $1 did not start" >&2
  return 1
}
# Associations per second of a command that runs $count associations.
rate() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1 || echo "  (some associations failed: $*)" >&2
  end=$(now)
  awk -v n="$count" -v ns=$((end - start)) 'BEGIN { printf "%.1f", n / (ns / 1e9) }'
}
# $count processes of one association each.
each_process() { local i fails=0; for ((i = 0; i < count; i++)); do "$@" || fails=$((fails + 1)); done; return $((fails > 0)); }

mw_port=$(free_port)
(cd "$work" && exec "$bin/mwscp" -aet MWSCP -max 16 "$mw_port" >/dev/null 2>&1) &
mw_pid=$!
pids+=($mw_pid)
dc_port=$(free_port)
mkdir -p "$work/scp"
storescp -aet STORESCP -od "$work/scp" "$dc_port" >/dev/null 2>&1 &
dc_pid=$!
pids+=($dc_pid)
wait_listening "$mw_port"
wait_listening "$dc_port"

echo
echo "== $count C-ECHO associations in sequence (associations per second)"
# What each column measures: "one process" is mwecho -r COUNT, every association
# its own connect, negotiation, echo and release, in one process; "processes"
# starts the tool COUNT times, one association each (echoscu has no option for
# several associations: --repeat repeats the echo inside one association), so
# process start-up and library loading are counted on both sides.
# "provider CPU" is the provider's own CPU time (user + system) per association
# during the "1 proc" run, in microseconds: the machine is shared, and CPU time
# is what the load changes least.
printf '%-22s %16s %16s %16s %14s %14s %14s\n' provider "mwecho 1 proc" "mwecho procs" "echoscu procs" "ratio procs" "ratio 1 proc" "provider CPU"
declare -A one_proc provider_cpu
for provider in "mwscp:$mw_port:MWSCP:$mw_pid" "storescp:$dc_port:STORESCP:$dc_pid"; do
  IFS=: read -r name port title pid <<<"$provider"
  ticks_before=$(cpu_ticks "$pid")
  ours_one=$(rate "$bin/mwecho" -r "$count" -aec "$title" 127.0.0.1 "$port")
  provider_cpu[$name]=$(awk -v t=$(($(cpu_ticks "$pid") - ticks_before)) -v hz="$(getconf CLK_TCK)" -v n="$count" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }')
  one_proc[$name]=$ours_one
  ours_procs=$(rate each_process "$bin/mwecho" -aec "$title" 127.0.0.1 "$port")
  theirs=$(rate each_process echoscu -aec "$title" 127.0.0.1 "$port")
  # Ratios are ours over echoscu's associations per second (above 1: ours faster).
  printf '%-22s %16s %16s %16s %14s %14s %11s us\n' "$name" "$ours_one" "$ours_procs" "$theirs" \
    "$(awk -v a="$ours_procs" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$ours_one" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" "${provider_cpu[$name]}"
done
# The providers compared with the same client (mwecho, one process), in
# $runs rounds that alternate which provider goes first, so that a change of
# the shared machine's load falls on both alike: the median of the rounds'
# ratios, and the providers' CPU (user + system) per association over all rounds.
echo
echo "== mwscp against storescp, same client (mwecho -r $count), $runs alternated rounds"
declare -A ticks_sum rates
ratios=()
for ((round = 0; round < runs; round++)); do
  order=("mwscp:$mw_port:MWSCP:$mw_pid" "storescp:$dc_port:STORESCP:$dc_pid")
  ((round % 2)) && order=("${order[1]}" "${order[0]}")
  declare -A this_round=()
  for provider in "${order[@]}"; do
    IFS=: read -r name port title pid <<<"$provider"
    ticks_before=$(cpu_ticks "$pid")
    this_round[$name]=$(rate "$bin/mwecho" -r "$count" -aec "$title" 127.0.0.1 "$port")
    ticks_sum[$name]=$((${ticks_sum[$name]:-0} + $(cpu_ticks "$pid") - ticks_before))
    rates[$name]+="${this_round[$name]} "
  done
  ratios+=("$(awk -v a="${this_round[mwscp]}" -v b="${this_round[storescp]}" 'BEGIN { printf "%.3f", a / b }')")
  echo "  round $((round + 1)): mwscp ${this_round[mwscp]}/s, storescp ${this_round[storescp]}/s"
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
per_association() { awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v n=$((count * runs)) 'BEGIN { printf "%.0f", t / hz * 1e6 / n }'; }
mw_cpu=$(per_association "${ticks_sum[mwscp]}")
dc_cpu=$(per_association "${ticks_sum[storescp]}")
echo "median associations per second: mwscp $(echo "${rates[mwscp]}" | median), storescp $(echo "${rates[storescp]}" | median)"
echo "provider CPU per association: mwscp $mw_cpu us, storescp $dc_cpu us"
# Above 1: mwscp is faster / cheaper.
echo "mwscp/storescp: associations per second $(echo "${ratios[*]}" | median) (median of the rounds' ratios)," \
  "provider CPU per association $(awk -v a="$mw_cpu" -v b="$dc_cpu" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }') (storescp/mwscp)"
echo "load: $(uptime | sed 's/.*load average/load average/')"
