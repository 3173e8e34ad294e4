#!/usr/bin/env python3
"""The ceiling of a transfer: the bytes of FILE through one loopback TCP connection,
read and dropped; prints the seconds it took.
    raw_copy.py FILE"""
import socket
import sys
import threading
import time

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)


def drain():
    conn, _ = server.accept()
    while conn.recv(1 << 20):
        pass
    conn.close()


reader = threading.Thread(target=drain)
reader.start()
start = time.time()
with socket.create_connection(server.getsockname()) as out, open(sys.argv[1], "rb") as f:
    out.sendfile(f)
reader.join()
print(f"{time.time() - start:.3f}")
