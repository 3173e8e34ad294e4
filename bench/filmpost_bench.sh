#!/usr/bin/env bash
# Spooler benchmark, on 127.0.0.1 only, into one `storescp --ignore`:
# COUNT small ultrasound files (16 KiB of pixel data each) drained from a folder
# by `filmpost --headless` (from its start until the folder is empty), against
# `mwstore` sending the same folder in one go (the ceiling) and DCMTK's
# `storescu` on the folder; files per second, the ratios, the spooler's time per
# file beyond mwstore's, and its peak memory (after the first tenth of the
# folder and at the end: it does not grow with the files handled).
# Builds a release into its own folder; everything it starts is always stopped.
# It only prints figures and never fails on them.
#   bench/filmpost_bench.sh        (COUNT=1000 BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
count=${COUNT:-1000}

for tool in storescu storescp; do
  command -v "$tool" >/dev/null || { echo "DCMTK's $tool is needed"; exit 0; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target mwstore filmpost >/dev/null
bin=$build/bin

source "$root/bench/bench_work.sh"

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

port=$(free_port)
storescp --ignore -aet BENCH "$port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$port"
secs() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

echo "== $count files of 16 KiB into storescp --ignore"
start=$(now)
"$bin/mwstore" -aec BENCH 127.0.0.1 "$port" "$work/files" >"$work/mwstore.out" 2>&1 || true
t_mw=$(( $(now) - start ))
start=$(now)
storescu -aec BENCH 127.0.0.1 "$port" "$work"/files/*.dcm >"$work/storescu.out" 2>&1 || true
t_dc=$(( $(now) - start ))

# filmpost: the folder is its send folder; the files have settled (older than 2 s).
mkdir -p "$work/send" "$work/failed" "$work/cfg" "$work/run"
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
t_fp=$(( $(now) - start ))
mem=$(peak)
kill -TERM "$fp"; wait "$fp" || true
delivered=$(grep -c ', Success$' "$work/filmpost.out" || true)

echo "mwstore:  $(secs $t_mw) s, $(awk -v n="$count" -v ns="$t_mw" 'BEGIN { printf "%.0f", n / (ns / 1e9) }') files/s (one association: the ceiling)"
echo "storescu: $(secs $t_dc) s, $(awk -v n="$count" -v ns="$t_dc" 'BEGIN { printf "%.0f", n / (ns / 1e9) }') files/s"
echo "filmpost: $(secs $t_fp) s, $(awk -v n="$count" -v ns="$t_fp" 'BEGIN { printf "%.0f", n / (ns / 1e9) }') files/s ($delivered Success lines), peak memory ${early:-?} KiB after the first tenth, ${mem} KiB at the end"
awk -v a="$t_fp" -v b="$t_mw" -v c="$t_dc" -v n="$count" 'BEGIN {
  printf "ratio filmpost/mwstore files per second: %.2f\n", b / a
  printf "ratio filmpost/storescu files per second: %.2f\n", c / a
  printf "spooler time per file beyond mwstore: %.2f ms\n", (a - b) / n / 1e6 }'
