#!/usr/bin/env bash
# Print benchmark against DCMTK, on 127.0.0.1 only, to dcmprscp: one 2x2 film of
# four 1024x1024 12-bit images, RUNS times. mwprint (composition and the whole
# exchange) against DCMTK's dcmpsprt (composition into a stored print and its
# hardcopy images) plus dcmprscu (the exchange): elapsed and CPU seconds of each
# per film, the printer's CPU seconds per film, and the ratio of CPU time (DCMTK /
# ours: on a shared machine elapsed time says more about the neighbours). Then the
# peak memory of mwprint for one film and for PAGES films of distinct images in
# one job (it follows one film, not the number of images).
# Builds a release into its own folder; the printer it starts is always stopped.
# It only prints figures and never fails on them.
#   bench/print_bench.sh            (RUNS=5 PAGES=4 BENCH_BUILD=build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
pages=${PAGES:-4}
runs=${RUNS:-5}

source "$root/bench/bench_work.sh"
need_peers dcmprscp dcmpsprt dcmprscu
build_release mwprint

/usr/bin/python3 - "$work" <<'EOF'
import sys
from array import array
import pydicom
folder = sys.argv[1]
ds = pydicom.dcmread("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm")
ds.Rows = ds.Columns = 1024
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
ds.RescaleIntercept, ds.RescaleSlope = 0, 1
ds.WindowCenter, ds.WindowWidth = 2048, 4096
for i in range(4):
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = f"1.2.826.0.1.3680043.99.60.{i + 1}"
    pixels = array("H")
    for y in range(1024):
        pixels.extend((x * 4 + y + i * 500) % 4096 for x in range(1024))
    if sys.byteorder == "big":
        pixels.byteswap()
    ds.PixelData = pixels.tobytes()
    ds.save_as(f"{folder}/i{i}.dcm", write_like_original=False)
EOF

port=$(free_port)
config=$("$root/scripts/dcmprscp_config.sh" "$work" "$port")
# DCMTK's requestor side prints to the same printer, named as a print target,
# and keeps its composed jobs in a database of its own.
mkdir -p "$work/scudb"
{
  sed "s#^Directory = $work/db\$#Directory = $work/scudb#" "$config"
  cat <<EOF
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
} >"$work/scu.cfg"
(cd "$work" && exec dcmprscp -c "$config" -p PRINTER >"$work/dcmprscp.log" 2>&1) &
scp=$!
pids+=("$scp")
wait_port "$port"

images=("$work"/i0.dcm "$work"/i1.dcm "$work"/i2.dcm "$work"/i3.dcm)
# The hardcopy images the printer stored (dcmprscp names them HG_...), and what the
# newest of them holds.
hardcopies() { find "$work/db" -name 'HG_*' | wc -l; }
newest() {
  dcmdump +P 0028,0010 +P 0028,0011 +P 0028,0101 "$(ls -t "$work"/db/HG_* | head -n 1)" 2>/dev/null |
    awk '{ v[NR] = $3 } END { printf "%sx%s, %s bits stored", v[1], v[2], v[3] }'
}
# add NAME COMMAND...: measures one command and the printer's CPU seconds meanwhile,
# adding them to NAME_e, NAME_c and NAME_p (elapsed, CPU, printer CPU seconds);
# NAME_m is the largest peak KiB.
add() {
  local name=$1 before after e m c
  shift
  before=$(cpu_of "$scp")
  read -r e m c <<<"$(measure "$@")"
  after=$(cpu_of "$scp")
  [ "$e" = 0 ] && echo "  (failed: $* ; $(tail -n 3 "$work/out" | tr '\n' ' '))"
  local -n te=${name}_e tm=${name}_m tc=${name}_c tp=${name}_p
  te=$(awk -v a="${te:-0}" -v b="$e" 'BEGIN { printf "%.2f", a + b }')
  tc=$(awk -v a="${tc:-0}" -v b="$c" 'BEGIN { printf "%.2f", a + b }')
  tp=$(awk -v a="${tp:-0}" -v b="$after" -v c="$before" 'BEGIN { printf "%.2f", a + b - c }')
  tm=$((m > ${tm:-0} ? m : ${tm:-0}))
}

echo "== one 2x2 film of four 1024x1024 12-bit images to dcmprscp, $runs times each (load: $(uptime | sed 's/.*load average: //'))"
stored=$(hardcopies)
for _ in $(seq "$runs"); do
  add mw "$bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' -film 14INX17IN 127.0.0.1 "$port" "${images[@]}"
  grep -q '^printed' "$work/out" || echo "  (mwprint did not print: $(tail -n 3 "$work/out" | tr '\n' ' '))"
done
echo "  mwprint:  $(($(hardcopies) - stored)) hardcopy images stored, the last $(newest)"
for _ in $(seq "$runs"); do
  add render dcmpsprt -c "$work/scu.cfg" -p TARGET --layout 2 2 --filmsize 14INX17IN "${images[@]}"
done
stored=$(hardcopies)
jobs=$(find "$work/scudb" -name 'SP_*')
[ -n "$jobs" ] || echo "  (dcmpsprt wrote no stored print)"
for job in $jobs; do add send dcmprscu -c "$work/scu.cfg" -p TARGET "$job"; done
echo "  dcmprscu: $(($(hardcopies) - stored)) hardcopy images stored, the last $(newest)"
awk -v e="$mw_e" -v c="$mw_c" -v p="$mw_p" -v m="$mw_m" -v n="$runs" \
    -v re="${render_e:-0}" -v rc="${render_c:-0}" -v se="${send_e:-0}" -v sc="${send_c:-0}" -v sp="${send_p:-0}" 'BEGIN {
  printf "per film:\n"
  printf "mwprint              %6.3f s (cpu %6.3f s)                    printer cpu %6.3f s, peak %4.0f MiB\n", e / n, c / n, p / n, m / 1024
  printf "dcmpsprt + dcmprscu  %6.3f s (cpu %6.3f s = %.3f + %.3f)  printer cpu %6.3f s\n", (re + se) / n, (rc + sc) / n, rc / n, sc / n, sp / n
  printf "ratio DCMTK / ours: cpu %.2f, elapsed %.2f\n", (rc + sc) / (c > 0 ? c : 0.01), (re + se) / (e > 0 ? e : 0.01) }'

# Distinct files, so that the job holds 4 x PAGES images.
many=()
for k in $(seq 0 $((4 * pages - 1))); do
  cp "${images[k % 4]}" "$work/m$k.dcm"
  many+=("$work/m$k.dcm")
done
add many "$bin/mwprint" -aec PRINTSCP -format 'STANDARD\2,2' 127.0.0.1 "$port" "${many[@]}"
awk -v one="$mw_m" -v n="$many_m" -v pages="$pages" -v e="$many_e" -v c="$many_c" 'BEGIN {
  printf "mwprint peak memory: one film %.0f MiB, %d films of distinct images in one job %.0f MiB (%.2f s, cpu %.2f s)\n", one / 1024, pages, n / 1024, e, c }'
