# Shared set-up of the storage benchmarks, sourced after `target` names the tool to build:
# checks DCMTK's tools, builds a release of the tool, makes the work folder and the files
# (small CT images and one large multi-frame image), and stops the providers in `pids` at exit.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
count=${COUNT:-1000}
mib=${MIB:-1024}

for tool in storescu storescp; do
  command -v "$tool" >/dev/null || { echo "DCMTK's $tool is needed"; exit 0; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 --target "$target" >/dev/null
bin=$build/bin

source "$root/bench/bench_work.sh"

/usr/bin/python3 "$root/bench/storage_files.py" "$work" "$count" "$mib" "$uid_root"
large_bytes=$(stat -c %s "$work/large.dcm")
