#!/usr/bin/env bash
# Print benchmark against DCMTK, on 127.0.0.1 only, to dcmprscp: one 2x2 film of
# four 1024x1024 12-bit images. mwprint (composition and the whole exchange)
# against DCMTK's dcmpsprt (composition into a spooled job) plus dcmprscu (the
# exchange), the ratio, and the peak memory of mwprint. With PAGES=N the same
# film is also printed with 4N images (N films, one job) to show that memory
# follows one film, not the number of images.
# Builds a release into its own folder; the printer it starts is always stopped.
# It only prints figures and never fails on them.
#   bench/print_bench.sh            (PAGES=4 BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
pages=${PAGES:-4}

for tool in dcmprscp dcmpsprt dcmprscu; do
  command -v "$tool" >/dev/null || { echo "DCMTK's $tool is needed"; exit 0; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target mwprint >/dev/null
bin=$build/bin

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 - "$work" <<'EOF'
import sys
import pydicom
folder = sys.argv[1]
ds = pydicom.dcmread("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm")
ds.Rows = ds.Columns = 1024
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
ds.RescaleIntercept, ds.RescaleSlope = 0, 1
ds.WindowCenter, ds.WindowWidth = 2048, 4096
for i in range(4):
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f"1.2.826.0.1.3680043.99.60.{i + 1}"
    ds.PixelData = b"".join(((x * 4 + y + i * 500) % 4096).to_bytes(2, "little") for y in range(1024) for x in range(1024))
    ds.save_as(f"{folder}/i{i}.dcm", write_like_original=False)
EOF

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
config=$("$root/scripts/dcmprscp_config.sh" "$work" "$port")
# DCMTK's requestor side prints to the same printer, named as a print target.
cat >>"$config" <<EOF
[TARGET]
Aetitle = PRINTSCP
Description = the same printer, as a print target
Hostname = localhost
Port = $port
Type = PRINTER
DisplayFormat = 1,1\\2,2
FilmSizeID = 14INX17IN
MagnificationType = REPLICATE\\BILINEAR\\CUBIC\\NONE
ImplicitOnly = true
MaxPDU = 16384
Supports12Bit = true
SupportsPresentationLUT = true
EOF
# DCMTK's requestor side keeps its composed jobs in a database of its own.
mkdir -p "$work/scudb"
sed "s#^Directory = $work/db\$#Directory = $work/scudb#" "$config" >"$work/scu.cfg"
(cd "$work" && exec dcmprscp -c "$config" -p PRINTER >"$work/dcmprscp.log" 2>&1) &
pid=$!
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.05; done

now() { date +%s%N; }
seconds() {
  local start end
  start=$(now)
  "$@" >"$work/out" 2>&1 || echo "  (failed: $* ; $(tail -n 2 "$work/out" | tr '\n' ' '))" >&2
  end=$(now)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}
images=("$work"/i0.dcm "$work"/i1.dcm "$work"/i2.dcm "$work"/i3.dcm)

echo "== one 2x2 film of four 1024x1024 12-bit images to dcmprscp"
t_mw=$(seconds "$bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' -film 14INX17IN 127.0.0.1 "$port" "${images[@]}")
grep -q '^printed' "$work/out" || echo "  (mwprint did not print: $(tail -n 3 "$work/out" | tr '\n' ' '))"
t_render=$(seconds dcmpsprt -c "$work/scu.cfg" -p TARGET --layout 2 2 --filmsize 14INX17IN "${images[@]}")
job=$(ls "$work"/scudb/SP_* 2>/dev/null | head -n 1 || true)
if [ -n "$job" ]; then
  t_send=$(seconds dcmprscu -c "$work/scu.cfg" -p TARGET "$job")
else
  echo "  (dcmpsprt wrote no stored print)"
  t_send=0
fi
awk -v a="$t_mw" -v r="$t_render" -v s="$t_send" 'BEGIN {
  printf "mwprint             %.2f s\ndcmpsprt + dcmprscu %.2f s (%.2f + %.2f)\nratio (dcmpsprt + dcmprscu)/mwprint %.2f\n", a, r + s, r, s, (r + s) / a }'

/usr/bin/time -f "%M" -o "$work/rss1" "$bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' 127.0.0.1 "$port" "${images[@]}" >/dev/null 2>&1 || true
many=()
for _ in $(seq "$pages"); do many+=("${images[@]}"); done
/usr/bin/time -f "%M" -o "$work/rssn" "$bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' 127.0.0.1 "$port" "${many[@]}" >/dev/null 2>&1 || true
echo "mwprint peak memory: one film $(($(cat "$work/rss1") / 1024)) MiB, $pages films in one job $(($(cat "$work/rssn") / 1024)) MiB (maximum resident set)"
