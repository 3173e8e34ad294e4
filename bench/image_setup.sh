# Shared set-up of the image benchmarks, sourced after `target` names the tool to build
# and `files` lists the files to make (NAME=FRAMES, see image_files.py): checks DCMTK's
# tools named in `peers`, builds a release of the tool, makes the work folder (removed at
# exit) and the files, and gives `pair` to run ours and the peer on the same work.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}

source "$root/bench/bench_work.sh"
# shellcheck disable=SC2086
need_peers $peers
build_release "$target"
# shellcheck disable=SC2086
/usr/bin/python3 "$root/bench/image_files.py" "$work" $files

# pair LABEL FRAMES OURS... -- PEER...: runs both, prints elapsed and CPU seconds, peak
# memory, frames per second (when FRAMES is above 0) and the ratio of CPU time (peer /
# ours: on a shared machine elapsed time says more about the neighbours).
pair() {
  local label=$1 frames=$2; shift 2
  local ours=() theirs=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done; shift
  theirs=("$@")
  read -r t1 m1 c1 <<<"$(measure "${ours[@]}")"
  read -r t2 m2 c2 <<<"$(measure "${theirs[@]}")"
  /usr/bin/python3 - "$label" "$frames" "$t1" "$m1" "$c1" "$t2" "$m2" "$c2" <<'PY'
import sys
label, frames = sys.argv[1], int(sys.argv[2])
t1, m1, c1, t2, m2, c2 = map(float, sys.argv[3:])
def side(t, m, c):
    fps = f", {frames / max(t, 0.001):6.1f} fps" if frames > 0 else ""
    return f"{t:6.2f}s (cpu {c:6.2f}s{fps}) {m / 1024:6.0f} MiB"
print(f"{label:<28} ours {side(t1, m1, c1)}   DCMTK {side(t2, m2, c2)}   cpu ratio {c2 / max(c1, 0.001):.2f}")
PY
}
