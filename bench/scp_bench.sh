#!/usr/bin/env bash
# Receiving benchmark against DCMTK's storescp, on 127.0.0.1 only, the same sender
# (DCMTK's storescu) sending the same files to each in the same run:
#  1. COUNT small files (64 KiB of pixel data each) over one association: files per
#     second of `mwscp -od` and of `storescp -od`, and the ratio;
#  2. one multi-frame file of MIB MiB: MB/s of each receiver and of a raw loopback TCP
#     copy of the same bytes, and the peak memory of mwscp.
# Builds a release into its own folder; the receivers it starts are always stopped.
# It only prints figures and never fails on them.
#   bench/scp_bench.sh            (COUNT=1000 MIB=1024 BENCH_BUILD=build-bench)
set -euo pipefail
target=mwscp uid_root=1.2.826.0.1.3680043.99.60
. "$(dirname "$0")/storage_setup.sh"

mkdir -p "$work/dcmtk" "$work/ours"
dcmtk_port=$(free_port)
storescp -aet BENCH -od "$work/dcmtk" "$dcmtk_port" >/dev/null 2>&1 &
pids+=($!)
our_port=$(free_port)
"$bin/mwscp" -aet BENCH -od "$work/ours" "$our_port" >/dev/null 2>&1 &
mwscp_pid=$!
pids+=($mwscp_pid)
wait_port "$dcmtk_port"
wait_port "$our_port"
send() { storescu -aec BENCH "$@"; }

echo "== $count files of 64 KiB over one association from storescu"
t_dcmtk=$(seconds send +sd 127.0.0.1 "$dcmtk_port" "$work/small")
t_mw=$(seconds send +sd 127.0.0.1 "$our_port" "$work/small")
stored_dcmtk=$(find "$work/dcmtk" -type f | wc -l)
stored_mw=$(find "$work/ours" -type f -name '*.dcm' | wc -l)
awk -v n="$count" -v a="$t_mw" -v b="$t_dcmtk" -v sa="$stored_mw" -v sb="$stored_dcmtk" 'BEGIN {
  printf "mwscp -od     %8.1f files/s (%.2f s, %d stored)\nstorescp -od  %8.1f files/s (%.2f s, %d stored)\nratio mwscp/storescp %.2f\n",
         n / a, a, sa, n / b, b, sb, b / a }'
rm -rf "$work/dcmtk"/* "$work/ours"/*

echo "== one multi-frame file of $((large_bytes / 1048576)) MiB from storescu"
t_dcmtk=$(seconds send 127.0.0.1 "$dcmtk_port" "$work/large.dcm")
rm -rf "$work/dcmtk"/*
t_mw=$(seconds send 127.0.0.1 "$our_port" "$work/large.dcm")
t_raw=$(/usr/bin/python3 "$root/bench/raw_copy.py" "$work/large.dcm")
awk -v b="$large_bytes" -v a="$t_mw" -v d="$t_dcmtk" -v r="$t_raw" 'BEGIN {
  mb = b / 1e6
  printf "mwscp -od     %8.1f MB/s (%.2f s)\nstorescp -od  %8.1f MB/s (%.2f s)\nraw TCP       %8.1f MB/s (%.2f s)\n", mb / a, a, mb / d, d, mb / r, r
  printf "ratio mwscp/storescp %.2f, mwscp/raw %.2f\n", d / a, r / a }'
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$mwscp_pid/status" 2>/dev/null || echo 0)
echo "mwscp peak memory $((${peak:-0} / 1024)) MiB (maximum resident set, the whole run)"
