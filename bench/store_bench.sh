#!/usr/bin/env bash
# Storage benchmark against DCMTK, on 127.0.0.1 only, to `storescp --ignore`:
#  1. COUNT small files (64 KiB of pixel data each) over one association: files per
#     second of mwstore and of DCMTK's storescu, and the ratio;
#  2. one multi-frame file of MIB MiB: MB/s of mwstore, of storescu and of a raw loopback
#     TCP copy of the same bytes (the ceiling), and the peak memory of mwstore.
# Beside elapsed times it prints CPU seconds (user + system) of the sender and of the
# receiver: the machine is shared, and CPU time is what the neighbours change least.
# Builds a release into its own folder; the providers it starts are always stopped.
# It only prints figures and never fails on them.
#   bench/store_bench.sh            (COUNT=1000 MIB=1024 BENCH_BUILD=build-bench)
set -euo pipefail
target=mwstore uid_root=1.2.826.0.1.3680043.99.50
. "$(dirname "$0")/storage_setup.sh"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
storescp --ignore -aet BENCH "$port" >/dev/null 2>&1 &
peer_pid=$!
pids+=($peer_pid)
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.05; done
echo "load before: $(uptime | sed 's/.*load average/load average/')"

echo "== $count files of 64 KiB over one association to storescp --ignore"
printf '%-10s %12s %10s %12s %14s\n' sender files/s elapsed "sender CPU" "receiver CPU"
measure "$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/small"
grep -q "$count success" "$work/out" || echo "  (mwstore did not report $count successes)"
mw=("$el" "$cpu" "$peer_cpu")
measure storescu -aec BENCH +sd 127.0.0.1 "$port" "$work/small"
dc=("$el" "$cpu" "$peer_cpu")
for row in "mwstore ${mw[*]}" "storescu ${dc[*]}"; do
  read -r name e c p <<<"$row"
  awk -v n="$count" -v name="$name" -v e="$e" -v c="$c" -v p="$p" 'BEGIN { printf "%-10s %12.1f %9.2fs %11.2fs %13.2fs\n", name, n / e, e, c, p }'
done
awk -v a="${mw[0]}" -v b="${dc[0]}" -v ca="${mw[1]}" -v cb="${dc[1]}" \
  'BEGIN { printf "ratio mwstore/storescu: files per second %.2f, sender CPU %.2f (storescu/mwstore)\n", b / a, (ca > 0 ? cb / ca : 0) }'

echo "== one multi-frame file of $((large_bytes / 1048576)) MiB"
printf '%-10s %12s %10s %12s %14s\n' sender MB/s elapsed "sender CPU" "receiver CPU"
measure "$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/large.dcm"
mw=("$el" "$cpu" "$peer_cpu")
mw_rss=$rss
measure storescu -aec BENCH 127.0.0.1 "$port" "$work/large.dcm"
dc=("$el" "$cpu" "$peer_cpu")
# The ceiling: the same bytes through one loopback TCP connection, read and
# dropped, in one process (its CPU is both ends').
measure /usr/bin/python3 "$root/bench/raw_copy.py" "$work/large.dcm"
raw=("$(tail -n 1 "$work/out")" "$cpu" "(in sender)")
for row in "mwstore ${mw[*]}" "storescu ${dc[*]}" "raw-TCP ${raw[*]}"; do
  read -r name e c p <<<"$row"
  awk -v b="$large_bytes" -v name="$name" -v e="$e" -v c="$c" -v p="$p" \
    'BEGIN { printf "%-10s %12.1f %9.2fs %11.2fs %14s\n", name, b / 1e6 / e, e, c, (p ~ /^[0-9.]+$/ ? sprintf("%.2fs", p) : p) }'
done
awk -v a="${mw[0]}" -v d="${dc[0]}" -v r="${raw[0]}" -v ca="${mw[1]}" -v pa="${mw[2]}" -v cd="${dc[1]}" -v pd="${dc[2]}" -v cr="${raw[1]}" 'BEGIN {
  printf "ratio mwstore/storescu: MB/s %.2f, sender CPU %.2f (storescu/mwstore)\n", d / a, (ca > 0 ? cd / ca : 0)
  printf "ratio mwstore/raw TCP: MB/s %.2f, CPU of both ends %.2f (raw/(mwstore + storescp))\n", r / a, cr / (ca + pa) }'
echo "mwstore peak memory $((mw_rss / 1024)) MiB (maximum resident set)"
echo "load after: $(uptime | sed 's/.*load average/load average/')"
