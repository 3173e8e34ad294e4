#!/usr/bin/env python3
"""mwdump against DCMTK's dcmdump on the same files, in one run.

Inputs: every DICOM file of the pydicom test corpus, plus a generated
multi-frame file (500 frames of 640x480 RGB, 460 MB of native pixel data).
Each tool prints all of them REPEAT times; the script prints the times, the
ratio, and the peak memory of each tool on a small file and on the large one
(native frames stay in the file, so mwdump's memory must not grow with them).

    bench/mwdump_vs_dcmdump.py MWDUMP [--repeat N] [--work DIR]

Build mwdump as a release first: cmake -B build-rel -DCMAKE_BUILD_TYPE=Release
-DMW_TESTS=OFF && cmake --build build-rel
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

CORPUS = "/usr/lib/python3/dist-packages/pydicom/data/test_files"


def element(group, elem, vr, value):
    if len(value) % 2:
        value += b"\0" if vr == b"UI" else b" "
    if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
        return struct.pack("<HH2sHI", group, elem, vr, 0, len(value)) + value
    return struct.pack("<HH2sH", group, elem, vr, len(value)) + value


def make_multiframe(path, frames=500, rows=480, columns=640):
    """A Part 10 file, explicit VR little endian, with native RGB frames."""
    if os.path.exists(path) and os.path.getsize(path) > frames * rows * columns * 3:
        return
    meta = element(2, 1, b"OB", b"\0\1") + element(2, 2, b"UI", b"1.2.840.10008.5.1.4.1.1.7.4")
    meta += element(2, 3, b"UI", b"1.2.840.999999.77.1") + element(2, 0x10, b"UI", b"1.2.840.10008.1.2.1")
    meta += element(2, 0x12, b"UI", b"1.2.840.999999.77")
    head = b"\0" * 128 + b"DICM" + element(2, 0, b"UL", struct.pack("<I", len(meta))) + meta
    ds = element(8, 0x16, b"UI", b"1.2.840.10008.5.1.4.1.1.7.4") + element(8, 0x18, b"UI", b"1.2.840.999999.77.1")
    ds += element(8, 0x60, b"CS", b"OT") + element(0x10, 0x10, b"PN", b"BENCH^MULTIFRAME")
    ds += element(0x28, 2, b"US", struct.pack("<H", 3)) + element(0x28, 4, b"CS", b"RGB")
    ds += element(0x28, 6, b"US", struct.pack("<H", 0)) + element(0x28, 8, b"IS", str(frames).encode())
    ds += element(0x28, 0x10, b"US", struct.pack("<H", rows)) + element(0x28, 0x11, b"US", struct.pack("<H", columns))
    ds += element(0x28, 0x100, b"US", struct.pack("<H", 8)) + element(0x28, 0x101, b"US", struct.pack("<H", 8))
    ds += element(0x28, 0x102, b"US", struct.pack("<H", 7)) + element(0x28, 0x103, b"US", struct.pack("<H", 0))
    frame = bytes(range(256)) * (rows * columns * 3 // 256)
    with open(path, "wb") as f:
        f.write(head + ds + struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OB", 0, frames * len(frame)))
        for _ in range(frames):
            f.write(frame)


def run(command):
    """Wall time of one run and its exit status; output discarded."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = proc.wait()
    return time.perf_counter() - start, status


def peak_kib(command):
    """Peak resident memory of the program itself (GNU time; a forked Python
    child would count the interpreter's own pages)."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr.strip().splitlines()
    return int(out[-1]) if out and out[-1].isdigit() else -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mwdump")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--work", default=tempfile.gettempdir())
    args = parser.parse_args()

    big = os.path.join(args.work, "mw_bench_500x640x480_rgb.dcm")
    make_multiframe(big)
    corpus = sorted(os.path.join(CORPUS, n) for n in os.listdir(CORPUS) if n.endswith(".dcm"))
    files = corpus + [big]
    print("files: %d from the pydicom corpus + %s (%d MB)" % (len(corpus), big, os.path.getsize(big) >> 20))

    tools = {"mwdump": [args.mwdump], "dcmdump": ["dcmdump", "-q"]}
    totals = {}
    for name, command in tools.items():
        best = None
        for _ in range(args.repeat):
            # One process per file, as a user runs it; the cache is warm after the first round.
            elapsed = sum(run(command + [f])[0] for f in files)
            best = elapsed if best is None else min(best, elapsed)
        totals[name] = best
        print("%-8s best of %d: %.3f s" % (name, args.repeat, best))
    print("ratio dcmdump / mwdump: %.2fx (goal: at least 2x)" % (totals["dcmdump"] / totals["mwdump"]))

    small = os.path.join(CORPUS, "CT_small.dcm")
    for name, command in tools.items():
        small_kib, big_kib = peak_kib(command + [small]), peak_kib(command + [big])
        print("%-8s peak memory: %6d KiB on CT_small.dcm, %6d KiB on the %d MB multi-frame file"
              % (name, small_kib, big_kib, os.path.getsize(big) >> 20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
