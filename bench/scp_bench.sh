#!/usr/bin/env bash
# Receiving benchmark against DCMTK's storescp, on 127.0.0.1 only, the same sender
# (DCMTK's storescu) sending the same files to each in the same run:
#  1. COUNT small files (64 KiB of pixel data each) over one association: files per
#     second of `mwscp -od` and of `storescp -od`, and the ratio;
#  2. one multi-frame file of MIB MiB: MB/s of each receiver and of a raw loopback TCP
#     copy of the same bytes, and the peak memory of mwscp.
# Beside elapsed times it prints CPU seconds (user + system) of the receiver and of
# the sender: the machine is shared, and CPU time is what the neighbours change least.
# Builds a release into its own folder; the receivers it starts are always stopped.
# It only prints figures and never fails on them.
#   bench/scp_bench.sh            (COUNT=1000 MIB=1024 BENCH_BUILD=build-bench)
set -euo pipefail
target=mwscp uid_root=1.2.826.0.1.3680043.99.60
. "$(dirname "$0")/storage_setup.sh"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $1))" 2>/dev/null && return; sleep 0.05; done; }

mkdir -p "$work/dcmtk" "$work/ours"
dcmtk_port=$(free_port)
storescp -aet BENCH -od "$work/dcmtk" "$dcmtk_port" >/dev/null 2>&1 &
dcmtk_pid=$!
pids+=($dcmtk_pid)
our_port=$(free_port)
"$bin/mwscp" -aet BENCH -od "$work/ours" "$our_port" >/dev/null 2>&1 &
mwscp_pid=$!
pids+=($mwscp_pid)
wait_port "$dcmtk_port"
wait_port "$our_port"
echo "load before: $(uptime | sed 's/.*load average/load average/')"
# Sends with storescu to one receiver; sets el, cpu (storescu's) and peer_cpu (the receiver's).
send_to() {
  peer_pid=$1
  shift
  measure storescu -aec BENCH "$@"
}
row() {
  awk -v n="$2" -v name="$1" -v e="$3" -v c="$4" -v p="$5" -v unit="$6" \
    'BEGIN { printf "%-14s %10.1f %-7s %8.2fs %13.2fs %12s\n", name, n / e, unit, e, p, (c ~ /^[0-9.]+$/ ? sprintf("%.2fs", c) : c) }'
}
header() { printf '%-14s %18s %9s %14s %12s\n' receiver "$1" elapsed "receiver CPU" "sender CPU"; }

echo "== $count files of 64 KiB over one association from storescu"
header "files per second"
send_to "$dcmtk_pid" +sd 127.0.0.1 "$dcmtk_port" "$work/small"
dc=("$el" "$cpu" "$peer_cpu")
send_to "$mwscp_pid" +sd 127.0.0.1 "$our_port" "$work/small"
mw=("$el" "$cpu" "$peer_cpu")
row "mwscp -od" "$count" "${mw[0]}" "${mw[1]}" "${mw[2]}" files/s
row "storescp -od" "$count" "${dc[0]}" "${dc[1]}" "${dc[2]}" files/s
echo "stored: mwscp $(find "$work/ours" -type f -name '*.dcm' | wc -l), storescp $(find "$work/dcmtk" -type f | wc -l)"
awk -v a="${mw[0]}" -v b="${dc[0]}" -v ca="${mw[2]}" -v cb="${dc[2]}" \
  'BEGIN { printf "ratio mwscp/storescp: files per second %.2f, receiver CPU %.2f (storescp/mwscp)\n", b / a, (ca > 0 ? cb / ca : 0) }'
rm -rf "$work/dcmtk"/* "$work/ours"/*

echo "== one multi-frame file of $((large_bytes / 1048576)) MiB from storescu"
header "MB per second"
mb=$(awk -v b="$large_bytes" 'BEGIN { print b / 1e6 }')
send_to "$dcmtk_pid" 127.0.0.1 "$dcmtk_port" "$work/large.dcm"
dc=("$el" "$cpu" "$peer_cpu")
rm -rf "$work/dcmtk"/*
send_to "$mwscp_pid" 127.0.0.1 "$our_port" "$work/large.dcm"
mw=("$el" "$cpu" "$peer_cpu")
# The ceiling: the same bytes through one loopback TCP connection, read and
# dropped, in one process (its CPU is both ends').
measure /usr/bin/python3 "$root/bench/raw_copy.py" "$work/large.dcm"
raw=("$(tail -n 1 "$work/out")" "(in receiver)" "$cpu")
row "mwscp -od" "$mb" "${mw[0]}" "${mw[1]}" "${mw[2]}" MB/s
row "storescp -od" "$mb" "${dc[0]}" "${dc[1]}" "${dc[2]}" MB/s
row "raw TCP" "$mb" "${raw[0]}" "${raw[1]}" "${raw[2]}" MB/s
awk -v a="${mw[0]}" -v d="${dc[0]}" -v r="${raw[0]}" -v ca="${mw[2]}" -v cd="${dc[2]}" 'BEGIN {
  printf "ratio mwscp/storescp: MB/s %.2f, receiver CPU %.2f (storescp/mwscp)\n", d / a, (ca > 0 ? cd / ca : 0)
  printf "ratio mwscp/raw TCP: MB/s %.2f\n", r / a }'
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$mwscp_pid/status" 2>/dev/null || echo 0)
echo "mwscp peak memory $((${peak:-0} / 1024)) MiB (maximum resident set, the whole run)"
echo "load after: $(uptime | sed 's/.*load average/load average/')"
