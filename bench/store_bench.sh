#!/usr/bin/env bash
# Storage benchmark against DCMTK, on 127.0.0.1 only:
#  1. COUNT small files (64 KiB of pixel data each) over one association to
#     `storescp --ignore`: files per second of mwstore and of DCMTK's storescu, and the ratio;
#  2. one multi-frame file of MIB MiB to four receivers (storescp --ignore with its
#     default and with its largest PDU, mwscp into a memory-backed folder, and a
#     receiver that only drops the bytes): MB/s of mwstore and of storescu to each,
#     of a raw loopback TCP copy of the same bytes (the ceiling), and the peak memory
#     of mwstore.
# Beside elapsed times it prints CPU seconds (user + system) of the sender and of the
# receiver: the machine is shared, and CPU time is what the neighbours change least.
# Builds a release into its own folder; the providers it starts are always stopped.
# It only prints figures and never fails on them.
#   bench/store_bench.sh            (COUNT=1000 MIB=1024 REPEAT=3 BENCH_BUILD=build-bench)
set -euo pipefail
target='mwstore mwscp' uid_root=1.2.826.0.1.3680043.99.50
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

# The large file goes to four receivers, each run REPEAT times by every sender and
# the fastest run kept: storescp --ignore with its default largest PDU (16 KiB) and with
# its largest (128 KiB), mwscp storing into a memory-backed folder (it has no
# discarding mode; /dev/shm when it has room, else the work folder), and drain_scp.py,
# a receiver that drops the bytes as the raw copy does and answers success, so that
# the sender's own speed shows. mwstore proposes its
# own receive limit as its sending limit too: the default 16 KiB, or -pdu 65535, the
# largest it takes. storescu sends PDUs as large as the receiver takes.
repeat=${REPEAT:-3}
narrow_port=$port narrow_pid=$peer_pid
wide_port=$(free_port)
storescp --ignore --max-pdu 131072 -aet BENCH "$wide_port" >/dev/null 2>&1 &
wide_pid=$!
pids+=($wide_pid)
wait_port "$wide_port"
store=$work/mwscp where=disk
if [ -d /dev/shm ] && [ "$(df -k --output=avail /dev/shm | tail -n 1)" -gt $((large_bytes / 1024 + 65536)) ]; then
  store=$(mktemp -d /dev/shm/store-bench.XXXXXX) where=tmpfs
fi
mkdir -p "$store"
drain_port=$(free_port)
/usr/bin/python3 "$root/bench/drain_scp.py" "$drain_port" 131072 &
drain_pid=$!
pids+=($drain_pid)
mwscp_port=$(free_port)
"$bin/mwscp" -aet BENCH -flat -od "$store" "$mwscp_port" >/dev/null 2>&1 &
mwscp_pid=$!
pids+=($mwscp_pid)
wait_port "$mwscp_port"
wait_port "$drain_port"

# One sender, by its name in the table, sends the large file to the receiver on `rport`.
send_large() {
  case $1 in
    mwstore) measure "$bin/mwstore" -aec BENCH 127.0.0.1 "$rport" "$work/large.dcm" ;;
    "mwstore -pdu 65535") measure "$bin/mwstore" -pdu 65535 -aec BENCH 127.0.0.1 "$rport" "$work/large.dcm" ;;
    storescu) measure storescu -aec BENCH 127.0.0.1 "$rport" "$work/large.dcm" ;;
  esac
  rm -f "$store"/*.dcm
  if [ "$1" != storescu ] && [ "${rss:-0}" -gt "${max_rss:-0}" ]; then max_rss=$rss; fi
}
# Every sender named in `senders` runs `repeat` times, in turns (so that a change of
# the machine's load falls on all of them alike), to the receiver `peer_pid` listens
# for; the fastest run of each is kept in best_el, best_cpu and best_peer (by name).
declare -A best_el best_cpu best_peer
run_senders() {
  best_el=() best_cpu=() best_peer=()
  for _ in $(seq "$repeat"); do
    for sender in "${senders[@]}"; do
      send_large "$sender"
      if awk -v e="$el" -v b="${best_el[$sender]:-0}" 'BEGIN { exit !(e > 0 && (b == 0 || e < b)) }'; then
        best_el[$sender]=$el best_cpu[$sender]=$cpu best_peer[$sender]=$peer_cpu
      fi
    done
  done
}
# The ceiling: the same bytes through one loopback TCP connection in one process
# (sendfile from the file, recv into a 1 MiB buffer, the bytes dropped); its CPU is both ends'.
raw_el=0
for _ in $(seq "$repeat"); do
  peer_pid=$$ measure /usr/bin/python3 "$root/bench/raw_copy.py" "$work/large.dcm"
  el=$(tail -n 1 "$work/out")
  if awk -v e="$el" -v b="$raw_el" 'BEGIN { exit !(b == 0 || e < b) }'; then raw_el=$el raw_cpu=$cpu; fi
done
echo "== one multi-frame file of $((large_bytes / 1048576)) MiB, fastest of $repeat runs each (the senders to one receiver in turns)"
printf '%-30s %-18s %8s %8s %11s %13s %9s %9s\n' receiver sender MB/s elapsed "sender CPU" "receiver CPU" "of raw" "of both"
row() {
  awk -v b="$large_bytes" -v r="$1" -v s="$2" -v e="$3" -v c="$4" -v p="$5" -v raw="$raw_el" -v rawc="$raw_cpu" 'BEGIN {
    printf "%-30s %-18s %8.1f %7.2fs %10.2fs %12s %9.2f %9s\n", r, s, b / 1e6 / e, e, c, (p ~ /^[0-9.]+$/ ? sprintf("%.2fs", p) : p),
      raw / e, (p ~ /^[0-9.]+$/ && c + p > 0 ? sprintf("%.2f", rawc / (c + p)) : "-") }'
}
row "raw TCP (sendfile, 1 MiB recv)" "-" "$raw_el" "$raw_cpu" "(in sender)"
receivers=("storescp --ignore (16 KiB)|$narrow_port|$narrow_pid|" "storescp --ignore (128 KiB)|$wide_port|$wide_pid|wide"
  "mwscp -od $where (16 KiB)|$mwscp_port|$mwscp_pid|" "drain_scp.py (128 KiB)|$drain_port|$drain_pid|wide")
for r in "${receivers[@]}"; do
  IFS='|' read -r name rport peer_pid wide <<<"$r"
  senders=(mwstore storescu)
  [ -n "$wide" ] && senders=(mwstore "mwstore -pdu 65535" storescu)
  run_senders
  for sender in "${senders[@]}"; do
    row "$name" "$sender" "${best_el[$sender]:-0}" "${best_cpu[$sender]:-0}" "${best_peer[$sender]:-0}"
  done
  awk -v a="${best_el[mwstore]:-0}" -v b="${best_el["mwstore -pdu 65535"]:-0}" -v d="${best_el[storescu]:-0}" 'BEGIN {
    m = (b > 0 && b < a ? b : a); if (m > 0) printf "  ratio mwstore/storescu MB/s %.2f (the faster mwstore row)\n", d / m }'
done
echo "(of raw: raw TCP elapsed / elapsed, the goal being 0.50 or more; of both: raw TCP CPU / (sender + receiver CPU))"
echo "mwstore peak memory $((max_rss / 1024)) MiB (maximum resident set)"
[ "$store" != "$work/mwscp" ] && rm -rf "$store"
echo "load after: $(uptime | sed 's/.*load average/load average/')"
