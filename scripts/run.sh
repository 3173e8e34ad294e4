#!/usr/bin/env bash
# The main job: builds the toolkit (release) and shows what it does so far.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MW_BUILD:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bin=$build/bin

echo "== Data dictionary: tags, folded repeating groups, private tags"
"$bin/mwtag" 0010,0010 0028,0010 6002,3000 50FE,3000 0020,3150 FFFE,E000 0009,0010

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
printf '(0010,0010) "Nom du patient"\n(0008,0020) "Date de l'"'"'etude"\n' > "$build/lib/dcmdict.fr"
echo "== Localized names from dcmdict.fr beside libtaglex.so"
"$bin/mwtag" -l fr 0010,0010 0008,0020 0008,0060
rm -f "$build/lib/dcmdict.fr"

samples=/usr/lib/python3/dist-packages/pydicom/data/test_files
echo "== mwdump: a CT image from another toolkit (first lines)"
"$bin/mwdump" "$samples/CT_small.dcm" | head -n 16
echo "== mwdump -o: written back big endian, then read by mwdump and by DCMTK's dcmdump"
"$bin/mwdump" -o "$demo/ct_big.dcm" -t 1.2.840.10008.1.2.2 "$samples/CT_small.dcm"
"$bin/mwdump" "$demo/ct_big.dcm" | grep -E "Transfer syntax|\(0010,0010\)|\(0028,0010\)|\(7FE0,0010\)"
dcmdump -q +P 0010,0010 +P 0028,0010 "$demo/ct_big.dcm"
echo "== mwdump on a truncated file: a clear refusal and exit status 1"
"$bin/mwdump" "$samples/MR_truncated.dcm" || echo "(exit status $?)"

echo "== mwconv: RLE decoded, recompressed as JPEG lossless, decoded by DCMTK's dcmdjpeg"
"$bin/mwconv" "$samples/MR_small_RLE.dcm" "$demo/mr_native.dcm"
"$bin/mwconv" -lossless "$demo/mr_native.dcm" "$demo/mr_jpeg.dcm"
dcmdump -q +P 0002,0010 "$demo/mr_jpeg.dcm"
dcmdjpeg "$demo/mr_jpeg.dcm" "$demo/mr_dcmtk.dcm"
dcmdrle "$samples/MR_small_RLE.dcm" "$demo/mr_dcmtk_rle.dcm"
/usr/bin/python3 "$root/tests/image/compare_pixels.py" "$demo/mr_dcmtk.dcm" "$demo/mr_dcmtk_rle.dcm"
echo "== mwconv: an RGB image as JPEG baseline at quality 90, decoded by dcmdjpeg"
"$bin/mwconv" "$samples/SC_rgb_rle.dcm" "$demo/rgb.dcm"
"$bin/mwconv" -q 90 "$demo/rgb.dcm" "$demo/rgb_jpeg.dcm"
dcmdjpeg "$demo/rgb_jpeg.dcm" "$demo/rgb_dcmtk.dcm"
/usr/bin/python3 "$root/tests/image/compare_pixels.py" "$demo/rgb.dcm" "$demo/rgb_dcmtk.dcm" 8
echo "== mwconv refuses to make lossy JPEG lossy again (exit status 1, no output)"
"$bin/mwconv" -q 50 "$demo/rgb_jpeg.dcm" "$demo/again.dcm" || echo "(exit status $?)"
echo "== mwrender: CT with window 40/400 as PNG, and against DCMTK's dcmj2pnm with the same window"
"$bin/mwrender" -w 40,400 "$samples/CT_small.dcm" "$demo/ct.png" && file "$demo/ct.png"
"$bin/mwrender" -w 40,400 "$samples/CT_small.dcm" "$demo/ct.bmp"
dcmj2pnm +Ww 40 400 +op "$samples/CT_small.dcm" "$demo/ct.pgm"
/usr/bin/python3 - "$demo/ct.bmp" "$demo/ct.pgm" <<'PY'
import sys, numpy
bmp = open(sys.argv[1], "rb").read()
ours = numpy.frombuffer(bmp, numpy.uint8, 128 * 128, int.from_bytes(bmp[10:14], "little")).reshape(128, 128)[::-1]
pgm = open(sys.argv[2], "rb").read()
theirs = numpy.frombuffer(pgm, numpy.uint8, 128 * 128, len(pgm) - 128 * 128).reshape(128, 128)
d = numpy.abs(ours.astype(int) - theirs.astype(int))
print(f"pixels within 1 grey level of dcmj2pnm: {(d <= 1).mean() * 100:.1f}%, largest difference {d.max()}")
PY


free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
port=$(free_port)
echo "== Verification: our provider mwscp on port $port, DCMTK's echoscu and our mwecho calling it"
mkdir -p "$demo/mwscp_store"
"$bin/mwscp" -aet DEMOSCP -max 8 -od "$demo/mwscp_store" -commit "$port" > "$demo/mwscp.out" 2>&1 &
scp_pid=$!
trap 'kill $scp_pid 2>/dev/null || true; rm -rf "$demo"' EXIT
sleep 0.5
echoscu -aet DCMTKECHO -aec DEMOSCP 127.0.0.1 "$port" && echo "echoscu: success"
"$bin/mwecho" -aet DEMOECHO -aec DEMOSCP 127.0.0.1 "$port"
peer_port=$(free_port)
echo "== mwecho against DCMTK's storescp on port $peer_port"
storescp -aet DCMTKSCP "$peer_port" > /dev/null 2>&1 &
storescp_pid=$!
sleep 0.5
"$bin/mwecho" -aec DCMTKSCP 127.0.0.1 "$peer_port" || true
kill "$storescp_pid" 2>/dev/null || true
store_port=$(free_port)
echo "== mwstore: a folder of samples to DCMTK's storescp on port $store_port, which takes only implicit VR little endian (the RLE and JPEG files are decoded on the way)"
mkdir -p "$demo/store_in" "$demo/store_out"
cp "$samples/CT_small.dcm" "$samples/MR_small_RLE.dcm" "$samples/SC_rgb_jpeg_dcmtk.dcm" "$samples/rtplan.dcm" "$demo/store_in/"
storescp -aet DCMTKSCP +xi -od "$demo/store_out" "$store_port" > /dev/null 2>&1 &
storescp_pid=$!
sleep 0.5
"$bin/mwstore" -aec DCMTKSCP 127.0.0.1 "$store_port" "$demo/store_in" || true
kill "$storescp_pid" 2>/dev/null || true
echo "== what storescp received (transfer syntax of each file)"
for f in "$demo/store_out"/*; do printf '%s: ' "$(basename "$f")"; dcmdump -q +P 0002,0010 "$f"; done
echo "== mwstore and DCMTK's storescu store into our local mwscp; mwcommit asks it for commitment of what was sent and of one file it never got"
"$bin/mwstore" -aec DEMOSCP 127.0.0.1 "$port" "$demo/store_in" || true
storescu -aec DEMOSCP 127.0.0.1 "$port" "$samples/MR_small.dcm" && echo "storescu: success"
"$bin/mwcommit" -aec DEMOSCP -wait 10 127.0.0.1 "$port" "$demo/store_in" "$samples/MR_small.dcm" "$samples/waveform_ecg.dcm" || true
echo "== what mwscp stored (study/series/instance)"
(cd "$demo/mwscp_store" && find . -type f | sort)
kill -TERM "$scp_pid"
wait "$scp_pid" || true
echo "== what mwscp printed"
cat "$demo/mwscp.out"

echo "== filmpost --headless: a device writes three ultrasound images and a text file into the send folder and two images into the print folder; they go to our local mwscp store and to DCMTK's print SCP"
fp_port=$(free_port)
prn_port=$(free_port)
mkdir -p "$demo/fp/send" "$demo/fp/failed" "$demo/fp/print" "$demo/fp/printfailed" "$demo/fp/received" "$demo/fp/run" "$demo/fp/printer"
"$bin/mwscp" -aet ARCHIVE -od "$demo/fp/received" -flat "$fp_port" > "$demo/fp/mwscp.out" 2>&1 &
store_pid=$!
prn_cfg=$("$root/scripts/dcmprscp_config.sh" "$demo/fp/printer" "$prn_port")
(cd "$demo/fp/printer" && exec dcmprscp -c "$prn_cfg" -p PRINTER > "$demo/fp/dcmprscp.log" 2>&1) &
prn_pid=$!
cat > "$demo/fp/filmpost.ini" <<INI
[Local Setting]
AE=FILMPOST
Port=$(free_port)
CommLog=$demo/fp/commlog.txt
[Send Settings]
AE=ARCHIVE
IPAddr=127.0.0.1
Port=$fp_port
Image Path=$demo/fp/send/
Fail Path=$demo/fp/failed/
[Print Settings]
AE=PRINTSCP
IPAddr=127.0.0.1
Port=$prn_port
Film Size=14INX17IN
Image Path=$demo/fp/print/
Fail Path=$demo/fp/printfailed/
INI
XDG_RUNTIME_DIR="$demo/fp/run" XDG_DATA_HOME="$demo/fp/data" "$bin/filmpost" --headless --config "$demo/fp/filmpost.ini" > "$demo/fp/stdout" 2> "$demo/fp/stderr" &
fp_pid=$!
trap 'kill $scp_pid $store_pid $prn_pid $fp_pid 2>/dev/null || true; rm -rf "$demo"' EXIT
# A device writes each file beside the folder and moves it in when complete.
device_write() {  # FOLDER NAME SOP_CLASS INSTANCE
  cp "$samples/CT_small.dcm" "$demo/fp/$2.tmp"
  dcmodify -nb -m "(0008,0016)=$3" -m "(0008,0018)=$4" "$demo/fp/$2.tmp"
  mv "$demo/fp/$2.tmp" "$1/$2"
}
for i in 1 2 3; do
  device_write "$demo/fp/send" "img$i.dcm" 1.2.840.10008.5.1.4.1.1.6.1 "1.2.826.0.1.3680043.99.99.$i"
done
echo "not an image" > "$demo/fp/send/notes.txt"
for i in 1 2; do
  device_write "$demo/fp/print" "film$i.dcm" 1.2.840.10008.5.1.4.1.1.7 "1.2.826.0.1.3680043.99.98.$i"
done
for _ in $(seq 300); do
  [ -z "$(ls -A "$demo/fp/send")$(ls -A "$demo/fp/print")" ] && break
  sleep 0.1
done
kill -TERM "$fp_pid"
wait "$fp_pid" || true
kill -TERM "$store_pid" "$prn_pid" 2>/dev/null || true
wait "$store_pid" "$prn_pid" 2>/dev/null || true
echo "-- filmpost's standard output (the communications log lines):"
cat "$demo/fp/stdout"
echo "-- arrived at mwscp:"; ls "$demo/fp/received"
echo "-- in the send failed folder:"; ls "$demo/fp/failed"
echo "-- hardcopy images stored by dcmprscp (one film per printed file):"
for f in $(find "$demo/fp/printer/db" -type f | sort); do
  if dcmdump -q -Un +P 0008,0016 "$f" 2>/dev/null | grep -q "\[1.2.840.10008.5.1.1.29\]"; then basename "$f"; fi
done
