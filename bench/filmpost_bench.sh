#!/usr/bin/env bash
# Spooler benchmark, on 127.0.0.1 only, into one `mwscp` (SERVER=storescp: DCMTK's
# `storescp --ignore`, which stores nothing and so shows the senders' costs more):
# COUNT small ultrasound files (16 KiB of pixel data each) drained from a folder
# by `filmpost --headless` (from its start until the folder is empty), against
# `mwstore` sending the same folder in one go (the ceiling) and DCMTK's
# `storescu` on the folder. For each: elapsed and CPU seconds (user + system of
# the sending process, and of the server beside it), files per second; then the
# ratios on elapsed time and on CPU time (on a shared machine the CPU ratio says
# more: elapsed time is what the neighbours leave), the spooler's time per file
# beyond mwstore's, and its peak memory (after the first tenth of the folder and
# at the end: it does not grow with the files handled). The machine's load is
# printed before and after.
# Builds a release into its own folder; everything it starts is always stopped.
# It only prints figures and never fails on them.
#   bench/filmpost_bench.sh        (COUNT=1000 SERVER=mwscp BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
count=${COUNT:-1000}
server=${SERVER:-mwscp}

source "$root/bench/bench_work.sh"
need_peers storescu storescp
build_release mwstore mwscp filmpost

/usr/bin/python3 - "$work/files" "$count" <<'PY'
import os, sys
import pydicom
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
ds = pydicom.dcmread("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm")
ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.6.1"
ds.Rows, ds.Columns = 64, 128
ds.PixelData = bytes(range(256)) * 64  # 16 KiB
for i in range(count):
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f"1.2.826.0.1.3680043.99.60.{i + 1}"
    ds.save_as(f"{folder}/f{i:05d}.dcm", write_like_original=False)
PY

secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
rate() { awk -v n="$count" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }

port=$(free_port)
mkdir -p "$work/received"
if [ "$server" = storescp ]; then
  storescp --ignore -aet BENCH "$port" >/dev/null 2>&1 &
else
  "$bin/mwscp" -aet BENCH -od "$work/received" -flat "$port" >/dev/null 2>&1 &
fi
srv=$!
pids+=($srv)
wait_port "$port"
clear_received() { find "$work/received" -mindepth 1 -delete; }

echo "== $count files of 16 KiB into $server; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One sender run: "elapsed cpu server-cpu" (zeros when it failed).
timed() {
  local s0 e m c
  clear_received
  s0=$(cpu_of "$srv")
  read -r e m c <<<"$(measure "$@")"
  echo "$e $c $(awk -v a="$s0" -v b="$(cpu_of "$srv")" 'BEGIN { printf "%.2f", b - a }')"
}
read -r t_mw c_mw s_mw <<<"$(timed "$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/files")"
read -r t_dc c_dc s_dc <<<"$(timed storescu -aec BENCH 127.0.0.1 "$port" "$work"/files/*.dcm)"

# filmpost: the folder is its send folder; the files have settled (older than 2 s).
clear_received
mkdir -p "$work/send" "$work/failed" "$work/run"
cp "$work"/files/*.dcm "$work/send/"
touch -d '-1 minute' "$work"/send/*.dcm
lport=$(free_port)
cat >"$work/filmpost.ini" <<INI
[Local Setting]
Port=$lport
CommLog=$work/commlog.txt
[Send Settings]
AE=BENCH
IPAddr=127.0.0.1
Port=$port
Image Path=$work/send/
Fail Path=$work/failed/
INI
s0=$(cpu_of "$srv")
start=$(now)
# filmpost itself is the background job, so that the stop signal reaches it
# (a wrapper such as time(1) would die of it and leave the spooler running).
XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  "$bin/filmpost" --headless --config "$work/filmpost.ini" >"$work/filmpost.out" 2>&1 &
fp=$!
pids+=($fp)
peak() { awk '/^VmHWM/ { print $2 }' "/proc/$fp/status" 2>/dev/null || echo "?"; }
early=
while [ -n "$(ls -A "$work/send")" ]; do
  if [ -z "$early" ] && [ "$(ls "$work/send" | wc -l)" -le $((count * 9 / 10)) ]; then early=$(peak); fi
  sleep 0.01
done
t_fp=$(secs $(( $(now) - start )))
c_fp=$(cpu_of "$fp")
s_fp=$(awk -v a="$s0" -v b="$(cpu_of "$srv")" 'BEGIN { printf "%.2f", b - a }')
mem=$(peak)
kill -TERM "$fp"; wait "$fp" || true
delivered=$(grep -c ', Success$' "$work/filmpost.out" || true)

line() { printf "%-9s %8.3f s elapsed, %6.2f s CPU (server %6.2f s), %6s files/s\n" "$1" "$2" "$3" "$4" "$(rate "$2")"; }
line mwstore "$t_mw" "$c_mw" "$s_mw"
line storescu "$t_dc" "$c_dc" "$s_dc"
line filmpost "$t_fp" "$c_fp" "$s_fp"
echo "filmpost: $delivered Success lines; peak memory ${early:-?} KiB after the first tenth, ${mem} KiB at the end"
awk -v a="$t_fp" -v b="$t_mw" -v c="$t_dc" -v ca="$c_fp" -v cb="$c_mw" -v cc="$c_dc" -v n="$count" 'BEGIN {
  printf "ratio filmpost/mwstore files per second: elapsed %.2f, CPU %.2f\n", b / a, cb / ca
  printf "ratio filmpost/storescu files per second: elapsed %.2f, CPU %.2f\n", c / a, cc / ca
  printf "spooler time per file beyond mwstore: elapsed %.2f ms, CPU %.2f ms\n", (a - b) / n * 1000, (ca - cb) / n * 1000 }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
