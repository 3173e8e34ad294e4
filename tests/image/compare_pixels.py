#!/usr/bin/python3
"""Compares the decoded pixel arrays of two native DICOM files.

  compare_pixels.py A B [TOLERANCE]

Exits 0 when both have the same shape and every value differs by at most
TOLERANCE (default 0); prints the largest difference either way."""
import sys

import numpy

from peer_common import pixels


def main():
    a, dsa = pixels(sys.argv[1])
    b, dsb = pixels(sys.argv[2])
    tolerance = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if a.shape != b.shape:
        print(f"shape {a.shape} != {b.shape}")
        return 1
    worst = int(numpy.abs(a - b).max()) if a.size else 0
    print(f"shape {a.shape} largest difference {worst}")
    return 0 if worst <= tolerance else 1


sys.exit(main())
