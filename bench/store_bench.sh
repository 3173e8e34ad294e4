#!/usr/bin/env bash
# Storage benchmark against DCMTK, on 127.0.0.1 only, to `storescp --ignore`:
#  1. COUNT small files (64 KiB of pixel data each) over one association: files per
#     second of mwstore and of DCMTK's storescu, and the ratio;
#  2. one multi-frame file of MIB MiB: MB/s of mwstore, of storescu and of a raw loopback
#     TCP copy of the same bytes (the ceiling), and the peak memory of mwstore.
# Builds a release into its own folder; the providers it starts are always stopped.
# It only prints figures and never fails on them.
#   bench/store_bench.sh            (COUNT=1000 MIB=1024 BENCH_BUILD=build-bench)
set -euo pipefail
target=mwstore uid_root=1.2.826.0.1.3680043.99.50
. "$(dirname "$0")/storage_setup.sh"

port=$(free_port)
storescp --ignore -aet BENCH "$port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$port"

echo "== $count files of 64 KiB over one association to storescp --ignore"
t_mw=$(seconds "$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/small")
grep -q "$count success" "$work/out" || echo "  (mwstore did not report $count successes)"
t_dcmtk=$(seconds storescu -aec BENCH +sd 127.0.0.1 "$port" "$work/small")
awk -v n="$count" -v a="$t_mw" -v b="$t_dcmtk" 'BEGIN {
  printf "mwstore   %8.1f files/s (%.2f s)\nstorescu  %8.1f files/s (%.2f s)\nratio mwstore/storescu %.2f\n", n / a, a, n / b, b, b / a }'

echo "== one multi-frame file of $((large_bytes / 1048576)) MiB"
/usr/bin/time -f "%M" -o "$work/rss" "$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/large.dcm" >/dev/null 2>&1 || true
t_mw=$(seconds "$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/large.dcm")
t_dcmtk=$(seconds storescu -aec BENCH 127.0.0.1 "$port" "$work/large.dcm")
# The ceiling: the same bytes through one loopback TCP connection, read and dropped.
t_raw=$(/usr/bin/python3 "$root/bench/raw_copy.py" "$work/large.dcm")
awk -v b="$large_bytes" -v a="$t_mw" -v d="$t_dcmtk" -v r="$t_raw" 'BEGIN {
  mb = b / 1e6
  printf "mwstore   %8.1f MB/s (%.2f s)\nstorescu  %8.1f MB/s (%.2f s)\nraw TCP   %8.1f MB/s (%.2f s)\n", mb / a, a, mb / d, d, mb / r, r
  printf "ratio mwstore/storescu %.2f, mwstore/raw %.2f\n", d / a, r / a }'
# time(1) puts "Command exited with non-zero status N" before the figure when mwstore failed.
echo "mwstore peak memory $(($(tail -n 1 "$work/rss") / 1024)) MiB (maximum resident set)"
