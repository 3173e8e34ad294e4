#!/usr/bin/env python3
"""Round trip through mwdump, judged by DCMTK's dcmdump.

For each FILE: mwdump -o writes it back explicit VR little endian; dcmdump
prints the original and the copy; the two must hold the same elements with the
same values (compared by nesting, tag and value; group lengths, the meta
information and item/delimiter lines aside; OB and OW values compared as bytes).
A file that mwdump refuses to read counts as refused, and is a failure unless
dcmdump refuses it too or it is listed with --may-refuse.

    dcmdump_compare.py --mwdump PATH [--may-refuse NAME]... FILE...
    dcmdump_compare.py --mwdump PATH --sweep DIR    (every file below DIR)
    [--known-difference NAME=REASON]...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"^(\s*)\(([0-9a-fA-F]{4}),([0-9a-fA-F]{4})\) (\w\w) (.*)$")


def dcmdump(path):
    run = subprocess.run(["dcmdump", "-q", "+uc", path], capture_output=True, text=True, errors="replace")
    return run.returncode, run.stdout


def as_bytes(vr, value):
    """OB/OW values as a list of bytes (OW words are little-endian pairs)."""
    out = []
    for part in value.rstrip(".").split("\\"):
        part = part.strip()
        if not re.fullmatch(r"[0-9a-fA-F]+", part or "x"):
            return None
        if vr == "OW" and len(part) == 4:
            out += [part[2:4].lower(), part[0:2].lower()]
        elif vr in ("OB", "UN") and len(part) == 2:
            out.append(part.lower())
        else:
            return None
    return out


def elements(text):
    """(depth, tag, vr, value) of every data set element dcmdump printed."""
    result = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        indent, group, element, vr, rest = m.groups()
        group, element = group.upper(), element.upper()
        # Groups 0000-0002 are command and meta groups, never written into a data set.
        if group in ("0000", "0001", "0002", "FFFE") or element == "0000":
            continue
        value = rest.rsplit("#", 1)[0].strip()
        value = re.sub(r"^\(Sequence with (explicit|undefined) length", "(Sequence", value)
        result.append((len(indent) // 2, group + "," + element, vr, value))
    return result


def same_value(a, b):
    if a[3] == b[3]:
        return True
    # Binary values: dcmdump shows OB as bytes and OW as words, both cut with "...".
    if a[2] in ("OB", "OW", "UN") and b[2] in ("OB", "OW", "UN"):
        x, y = as_bytes(a[2], a[3]), as_bytes(b[2], b[3])
        if x is not None and y is not None:
            n = min(len(x), len(y))
            return n > 0 and x[:n] == y[:n]
    # A pixel sequence is summarised by its item count.
    return a[3].startswith("(PixelSequence") and b[3].startswith("(PixelSequence") and a[3] == b[3]


def compare(mwdump, path, may_refuse):
    name = os.path.basename(path)
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "copy.dcm")
        # Compressed pixel data stays in its own syntax (its data set is explicit
        # VR little endian already); native data is written explicit VR little endian.
        syntax = "1.2.840.10008.1.2.1"
        head = subprocess.run([mwdump, path], capture_output=True, text=True, errors="replace").stdout
        m = re.search(r"^# Transfer syntax: ([0-9.]+)", head, re.M)
        if m and m.group(1) not in ("1.2.840.10008.1.2", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"):
            syntax = m.group(1)
        run = subprocess.run([mwdump, "-o", copy, "-t", syntax, path], capture_output=True, text=True,
                             errors="replace")
        original_rc, original = dcmdump(path)
        if run.returncode != 0:
            reason = (run.stderr.strip().splitlines() or ["no reason given"])[-1]
            if original_rc != 0 or name in may_refuse:
                return True, "refused (as expected): " + reason
            return False, "refused a file dcmdump reads: " + reason
        copy_rc, copied = dcmdump(copy)
        if copy_rc != 0:
            return False, "dcmdump cannot read our copy"
        a, b = elements(original), elements(copied)
        for i, (x, y) in enumerate(zip(a, b)):
            if x[:2] != y[:2] or not same_value(x, y):
                return False, "element %d differs:\n    original %s\n    copy     %s" % (i, x, y)
        if len(a) != len(b):
            return False, "%d elements in the original, %d in the copy" % (len(a), len(b))
        return True, "same %d elements" % len(a)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mwdump", required=True)
    parser.add_argument("--may-refuse", action="append", default=[])
    parser.add_argument("--known-difference", action="append", default=[],
                        help="NAME=REASON: a file whose copy differs for a stated reason")
    parser.add_argument("--sweep")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    files = list(args.files)
    if args.sweep:
        for root, _, names in os.walk(args.sweep):
            files += [os.path.join(root, n) for n in sorted(names)]
    failures = 0
    for path in files:
        ok, detail = compare(args.mwdump, path, set(args.may_refuse))
        known = dict(k.split("=", 1) for k in args.known_difference)
        if not ok and os.path.basename(path) in known:
            ok, detail = True, "differs as known: " + known[os.path.basename(path)]
        failures += not ok
        print("%s %s: %s" % ("ok  " if ok else "FAIL", path, detail))
    print("%d files, %d failures" % (len(files), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
