#!/usr/bin/env python3
"""Round trip through mwdump, judged by DCMTK's dcmdump.

For each FILE: mwdump must read it (unless dcmdump refuses it too, or it is
listed with --may-refuse). A readable file with native pixel data (or none) is
written back with mwdump -o in each native transfer syntax (implicit VR little
endian, explicit VR little endian, explicit VR big endian); one with
compressed pixel data is written back in its own syntax, the only one mwdump
can give it without a pixel codec. dcmdump prints the original and each copy;
the two must hold the same elements (by nesting and tag; group lengths, the
meta information and item/delimiter lines aside) with the same VRs and values:

- the VR a copy gives an element is the one DCMTK reads in the original, so
  the choices the standard leaves to the data (US or SS, "xs", OB or OW) are
  checked; an OB/OW pair is compared as bytes;
- a value that one side holds as UN is compared as bytes with the other;
- dcmdump cuts long values with "...": only the part both show is compared.

    dcmdump_compare.py --mwdump PATH [--may-refuse NAME]... FILE...
    dcmdump_compare.py --mwdump PATH --sweep DIR    (every file below DIR)
    [--known-difference NAME[@UID][:TAG]=REASON]...  an understood difference
        of file NAME (a shell pattern) (in its copy in UID, when given): with TAG "gggg,eeee" that
        element and what it holds are passed over and the rest is compared;
        without, any failure of the file (copy) is reported but tolerated
    [--syntax UID]...   native syntaxes to write (default: all three)
    [--jobs N]          files checked at once (default 2)
    dcmdump_compare.py --self-test   checks these rules on a table of lines
"""
import argparse
import concurrent.futures
import fnmatch
import os
import re
import struct
import subprocess
import sys
import tempfile

LINE = re.compile(r"^(\s*)\(([0-9a-fA-F]{4}),([0-9a-fA-F]{4})\) (\w\w|\?\?) (.*)$")
IMPLICIT, EXPLICIT, BIG = "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"
DEFLATED = "1.2.840.10008.1.2.1.99"
NATIVE = (IMPLICIT, EXPLICIT, BIG)
SHORT = {IMPLICIT: "implicit", EXPLICIT: "explicit", BIG: "big", DEFLATED: "deflated"}
TEXT_VRS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"}
NUMBER_FORMATS = {"US": "<H", "SS": "<h", "UL": "<I", "SL": "<i", "UV": "<Q", "SV": "<q"}
FLOAT_FORMATS = {"FL": "<f", "FD": "<d", "OF": "<f", "OD": "<d"}
BYTE_VRS = {"OB", "UN", "??"}


def dcmdump(path, convert_un=True):
    """dcmdump's exit code and text; with convert_un, UN values of tags DCMTK
    knows are shown in their VR (DCMTK's reading), else VRs as written."""
    options = ["-q", "+uc"] if convert_un else ["-q"]
    run = subprocess.run(["dcmdump"] + options + [path], capture_output=True, text=True, errors="replace")
    return run.returncode, run.stdout


def elements(text):
    """(depth, tag, vr, value, length) of every data set element dcmdump printed."""
    result = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        indent, group, element, vr, rest = m.groups()
        group, element = group.upper(), element.upper()
        # Group 0000 is the command group, 0002 the meta information; group lengths are recomputed.
        if group in ("0000", "0002", "FFFE") or element == "0000":
            continue
        value, _, comment = rest.rpartition("#") if "#" in rest else (rest, "", "")
        value = re.sub(r"^\(Sequence with (explicit|undefined) length", "(Sequence", value.strip())
        length = re.match(r"\s*(\d+),", comment)
        result.append((len(indent) // 2, group + "," + element, vr, value, int(length.group(1)) if length else None))
    return result


def parts(value):
    """The values of a dcmdump value text, and whether dcmdump cut it short."""
    cut = value.endswith("...")
    if cut:
        value = value[:-3]
    return value.split("\\"), cut


def as_bytes(vr, value):
    """A value as the bytes it holds (little endian), and whether dcmdump cut it
    short; None when the text cannot be taken as bytes."""
    if value == "(no value available)":
        return b"", False
    if vr in TEXT_VRS:
        if value.startswith("[") and value.endswith("]"):
            return value[1:-1].encode("latin-1", "replace"), False
        if value.startswith("[") and value.endswith("..."):
            return value[1:-3].encode("latin-1", "replace"), True
        return None
    items, cut = parts(value)
    out = bytearray()
    try:
        for part in items:
            part = part.strip()
            if vr in BYTE_VRS:
                if len(part) != 2:
                    return None
                out += bytes.fromhex(part)
            elif vr == "OW":
                if len(part) != 4:
                    return None
                out += struct.pack("<H", int(part, 16))
            elif vr == "OL":
                out += struct.pack("<I", int(part, 16))
            elif vr == "OV":
                out += struct.pack("<Q", int(part, 16))
            elif vr in NUMBER_FORMATS:
                out += struct.pack(NUMBER_FORMATS[vr], int(part))
            elif vr == "AT":
                g, e = part.strip("()").split(",")
                out += struct.pack("<HH", int(g, 16), int(e, 16))
            else:
                return None
    except (ValueError, struct.error):
        return None
    return bytes(out), cut


def same_bytes(x, y):
    """Two byte views of one value: equal where both show it; the rest of the
    longer one (when neither was cut) is only padding."""
    (a, a_cut), (b, b_cut) = x, y
    n = min(len(a), len(b))
    if a[:n] != b[:n]:
        return False
    if a_cut or b_cut:
        return n > 0 or len(a) == len(b)
    return all(c in (0, 0x20) for c in (a[n:] + b[n:]))


def same_floats(vr, value, un_value):
    """A float value against the bytes of an UN value."""
    raw = as_bytes("UN", un_value)
    if raw is None:
        return False
    data, cut = raw
    size = struct.calcsize(FLOAT_FORMATS[vr])
    shown, shown_cut = parts(value)
    numbers = [struct.unpack(FLOAT_FORMATS[vr], data[i:i + size])[0] for i in range(0, len(data) - size + 1, size)]
    n = min(len(numbers), len(shown))
    if n == 0 or (not cut and not shown_cut and len(numbers) != len(shown)):
        return False
    try:
        return all(abs(float(s) - v) <= 1e-6 * max(1.0, abs(v)) for s, v in zip(shown[:n], numbers[:n]))
    except ValueError:
        return False


def same_element(a, b):
    """Why two dumped elements differ, or None when they hold the same."""
    (_, _, va, xa, _), (_, _, vb, xb, _) = a, b
    if va == vb:
        if xa == xb:
            return None
        if va in BYTE_VRS | {"OW", "OL", "OV"}:
            ba, bb = as_bytes(va, xa), as_bytes(vb, xb)
            if ba is not None and bb is not None and same_bytes(ba, bb):
                return None
        return "value differs"
    kinds = {va, vb}
    if kinds == {"OB", "OW"} or "ox" in kinds and kinds & {"OB", "OW"}:
        ba, bb = as_bytes(va.replace("ox", "OB"), xa), as_bytes(vb.replace("ox", "OB"), xb)
        return None if ba is not None and bb is not None and same_bytes(ba, bb) else "value differs"
    if "xs" in kinds and kinds & {"US", "SS"}:
        return None if xa == xb else "value differs"
    if kinds & {"UN", "??"}:
        other, mine, un = (va, xa, xb) if vb in ("UN", "??") else (vb, xb, xa)
        if other in FLOAT_FORMATS:
            return None if same_floats(other, mine, un) else "value differs (compared as bytes)"
        bm, bu = as_bytes(other, mine), as_bytes("UN", un)
        if bm is not None and bu is not None and same_bytes(bm, bu):
            return None
        return "value differs (compared as bytes)"
    return "VR %s became %s" % (va, vb)


def subtree_end(dump, i):
    """The index after element i and everything nested in it."""
    j = i + 1
    while j < len(dump) and dump[j][0] > dump[i][0]:
        j += 1
    return j


def lost_vr(x, y, written_un):
    """Why a copy that writes UN for the original's VR loses it, or None.
    `written_un` is (tags the original writes as UN, tags the copy writes as
    UN). A copy may write UN where the original did, for private tags (whose
    VR an implicit original does not tell) and for values too long for a
    2-byte length."""
    if written_un is None or x[1] not in written_un[1] or x[1] in written_un[0] or x[2] in ("UN", "??"):
        return None
    if int(x[1][:4], 16) & 1 or (y[4] or 0) > 0xFFFF:
        return None
    return "VR %s written as UN" % x[2]


def compare_dumps(original, copied, skip=(), hit=None, written_un=None):
    """None, or (tag, why) of the first difference. Elements whose tag is in
    `skip` (known to differ) are passed over with whatever they hold, and
    added to the set `hit`. With `written_un` (see lost_vr) a copy that
    writes UN for a VR the original gives is a difference."""
    a, b = elements(original), elements(copied)
    hit = set() if hit is None else hit
    i = j = 0
    while i < len(a) and j < len(b):
        x, y = a[i], b[j]
        if x[:2] != y[:2]:
            if x[1] in skip:  # known to be lost
                hit.add(x[1])
                i = subtree_end(a, i)
                continue
            if y[1] in skip:  # known to be added
                hit.add(y[1])
                j = subtree_end(b, j)
                continue
            return x[1], "element %d: original %s, copy %s" % (i, x[:2], y[:2])
        if x[1] in skip:
            if same_element(x, y) is not None or subtree_end(a, i) - i != subtree_end(b, j) - j:
                hit.add(x[1])
            i, j = subtree_end(a, i), subtree_end(b, j)
            continue
        why = same_element(x, y) or lost_vr(x, y, written_un)
        if why is not None:
            return x[1], "%s:\n    original %s\n    copy     %s" % (why, x, y)
        i, j = i + 1, j + 1
    if i < len(a) and a[i][1] in skip:
        hit.add(a[i][1])
        i = subtree_end(a, i)
    if i < len(a) or j < len(b):
        extra = a[i] if i < len(a) else b[j]
        return extra[1], "%d elements left in the original, %d in the copy" % (len(a) - i, len(b) - j)
    return None


# The rules above on dumped lines: (original, copy, same?).
RULES = [
    ("(0028,0106) SS -2000", "(0028,0106) SS -2000", True),
    ("(0028,0106) SS 0", "(0028,0106) US 0", False),                     # US/SS choice
    ("(0028,0120) xs 63536", "(0028,0120) US 63536", True),
    ("(7fe0,0010) OB 01\\02\\03\\04", "(7fe0,0010) OW 0201\\0403", True),  # OB/OW as bytes
    ("(7fe0,0010) OB 01\\02\\03\\04", "(7fe0,0010) OW 0102\\0304", False),  # swapped pairs
    ("(7fe0,0010) OW 0201\\0403\\0605...", "(7fe0,0010) OW 0201\\0403...", True),
    ("(0009,1010) UN 41\\42\\43\\20", "(0009,1010) LO [ABC]", True),  # UN as bytes
    ("(0009,1010) UN 41\\42\\43\\20", "(0009,1010) LO [ABD]", False),
    ("(0019,1010) LO [A=1\\B=2\\...", "(0019,1010) ?? 41\\3d\\31\\5c\\42...", True),
    ("(0009,1012) UN 02\\01\\04\\03", "(0009,1012) US 258\\772", True),
    ("(0009,1012) UN 02\\01\\04\\03", "(0009,1012) US 258\\773", False),
    ("(0009,1013) FD 0.5", "(0009,1013) UN 00\\00\\00\\00\\00\\00\\e0\\3f", True),
    ("(0009,1013) FD 0.5", "(0009,1013) UN 00\\00\\00\\00\\00\\00\\f0\\3f", False),
    ("(0010,0010) PN [Doe^John]", "(0010,0010) LO [Doe^John]", False),   # any other VR change
    ("(0010,0010) PN [Doe^John]", "(0010,0010) PN [Doe^Jane]", False),
]


def self_test():
    failures = 0
    for original, copy, same in RULES:
        got = compare_dumps(original, copy) is None
        if got != same:
            failures += 1
            print("FAIL %s / %s: judged %s" % (original, copy, "same" if got else "different"))
    un = ("(0010,0020) LO [ID]  # 2, 1 PatientID", "(0010,0020) LO [ID]  # 2, 1 PatientID")
    if (compare_dumps(*un, written_un=(set(), {"0010,0020"})) is None or
            compare_dumps(*un, written_un=({"0010,0020"}, {"0010,0020"})) is not None):
        failures += 1
        print("FAIL a known VR written as UN is not reported, or one the original wrote so is")
    lost = compare_dumps("(0001,0001) UL 1\n(0010,0010) PN [A]", "(0010,0010) PN [A]")
    if lost is None or compare_dumps("(0001,0001) UL 1\n(0010,0010) PN [A]", "(0010,0010) PN [A]", {"0001,0001"}):
        failures += 1
        print("FAIL a lost element is not reported, or a known lost element is")
    print("%d rules, %d failures" % (len(RULES) + 2, failures))
    return 1 if failures else 0


def source_syntax(mwdump, path):
    """mwdump's exit code and the transfer syntax it read the file in."""
    run = subprocess.run([mwdump, path], capture_output=True, text=True, errors="replace")
    m = re.search(r"^# Transfer syntax: ([0-9.]+)", run.stdout, re.M)
    reason = (run.stderr.strip().splitlines() or ["no reason given"])[-1]
    return run.returncode, m.group(1) if m else None, reason


def check_file(mwdump, path, may_refuse, syntaxes, known):
    """[(ok, syntax, tag, detail)...] for one file."""
    name = os.path.basename(path)
    rc, source, reason = source_syntax(mwdump, path)
    original_rc, original = dcmdump(path)
    if rc != 0:
        if original_rc != 0 or name in may_refuse:
            return [(True, None, None, "refused (as expected): " + reason)]
        return [(False, None, None, "refused a file dcmdump reads: " + reason)]
    if original_rc != 0:
        return [(True, None, None, "read (dcmdump refuses it)")]
    native = source in NATIVE or source == DEFLATED or source is None
    targets = syntaxes if native else [source]
    results = []
    original_un = None
    with tempfile.TemporaryDirectory() as tmp:
        for uid in targets:
            copy = os.path.join(tmp, "copy-%s.dcm" % SHORT.get(uid, "own"))
            run = subprocess.run([mwdump, "-o", copy, "-t", uid, path], capture_output=True, text=True,
                                 errors="replace")
            if run.returncode != 0:
                why = (run.stderr.strip().splitlines() or ["no reason given"])[-1]
                results.append((False, uid, None, "cannot write it: " + why))
                continue
            copy_rc, copied = dcmdump(copy, convert_un=False)
            if copy_rc != 0:
                results.append((False, uid, None, "dcmdump cannot read our copy"))
                continue
            # Where the copy writes UN, its values are compared as DCMTK reads
            # them, and the UN itself must be one the original has or allows.
            copy_un = {e[1] for e in elements(copied) if e[2] == "UN"}
            un_check = None
            if copy_un:
                if original_un is None:
                    original_un = {e[1] for e in elements(dcmdump(path, convert_un=False)[1]) if e[2] == "UN"}
                copied = dcmdump(copy)[1]
                un_check = (original_un, copy_un)
            skip, hit = known_tags(known, name, uid), set()
            diff = compare_dumps(original, copied, skip, hit, un_check)
            if diff is None:
                note = " (differs as known at %s)" % ", ".join(sorted(hit)) if hit else ""
                results.append((True, uid, None, "same %d elements%s" % (len(elements(original)), note)))
            else:
                results.append((False, uid, diff[0], diff[1]))
    return results


def known_entries(known, name, uid):
    """(tag or None, reason) of the known differences of file `name` in `uid`."""
    for key, reason in known:
        m = re.fullmatch(r"([^@:]+)(?:@([0-9.]+))?(?::([0-9A-Fa-f]{4},[0-9A-Fa-f]{4}))?", key)
        if not m:
            raise SystemExit("bad --known-difference: " + key)
        if fnmatch.fnmatchcase(name, m.group(1)) and (not m.group(2) or m.group(2) == uid):
            yield (m.group(3).upper() if m.group(3) else None), reason


def known_tags(known, name, uid):
    """Elements known to differ: compared no further, the rest of the file is."""
    return {tag for tag, _ in known_entries(known, name, uid) if tag is not None}


def known_reason(known, name, uid):
    """The reason a whole file (or its copy in `uid`) is known to differ."""
    for tag, reason in known_entries(known, name, uid):
        if tag is None:
            return reason
    return None


def main():
    parser = argparse.ArgumentParser()
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    parser.add_argument("--mwdump", required=True)
    parser.add_argument("--may-refuse", action="append", default=[])
    parser.add_argument("--known-difference", action="append", default=[],
                        help="NAME[@UID][:TAG]=REASON: an understood difference")
    parser.add_argument("--syntax", action="append", choices=NATIVE)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--sweep")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    files = list(args.files)
    if args.sweep:
        for root, dirs, names in os.walk(args.sweep):
            dirs.sort()
            files += [os.path.join(root, n) for n in sorted(names)]
    known = [tuple(k.split("=", 1)) for k in args.known_difference]
    syntaxes = args.syntax or list(NATIVE)
    failures = known_failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        checks = [pool.submit(check_file, args.mwdump, p, set(args.may_refuse), syntaxes, known) for p in files]
        for path, check in zip(files, checks):
            for ok, uid, tag, detail in check.result():
                if not ok:
                    reason = known_reason(known, os.path.basename(path), uid)
                    if reason is not None:
                        ok, detail = True, "differs as known (%s): %s" % (reason, detail.splitlines()[0])
                        known_failures += 1
                failures += not ok
                known_failures += ok and "differs as known" in detail
                where = " [%s]" % SHORT.get(uid, uid) if uid else ""
                print("%s %s%s: %s" % ("ok  " if ok else "FAIL", path, where, detail), flush=True)
    print("%d files, %d failures, %d copies with known differences" % (len(files), failures, known_failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
