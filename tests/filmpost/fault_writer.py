#!/usr/bin/env python3
"""Writes images into a folder the way devices do: each file in small pieces,
some slowly over seconds while the others go on arriving, and now and then a
file that is not DICOM.

fault_writer.py TEMPLATE FOLDER COUNT
TEMPLATE holds the instance UID ending in "000000"; file n gets n there.
Prints one line per file written: "dicom NAME COUNTER" or "junk NAME".
"""
import os
import sys
import threading
import time

template_path, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
template = open(template_path, "rb").read()
marker = b"99.90.000000"
assert template.count(marker) >= 1
printing = threading.Lock()


def write(n, slow):
    if n % 97 == 0:
        name, data, kind = "junk%05d.txt" % n, b"not an image %d\n" % n * 20, "junk"
    else:
        name, data, kind = "img%05d.dcm" % n, template.replace(marker, b"99.90.%06d" % n), "dicom"
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    pieces = 6 if slow else 3
    step = (len(data) + pieces - 1) // pieces
    for i in range(0, len(data), step):
        os.write(fd, data[i:i + step])
        if slow:
            time.sleep(0.7)
    os.close(fd)
    with printing:
        print(kind, name, n, flush=True)


# A slow file is written beside the others, as a second device would.
slow_ones = []
for n in range(1, count + 1):
    if n % 2500 == 1250:
        slow_ones.append(threading.Thread(target=write, args=(n, True)))
        slow_ones[-1].start()
    else:
        write(n, False)
    if n % 50 == 0:
        time.sleep(0.01)
for t in slow_ones:
    t.join()
