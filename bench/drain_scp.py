#!/usr/bin/env python3
"""A storage receiver that costs next to nothing, for the benchmarks: on 127.0.0.1:PORT it
accepts every association (each presentation context with its first proposed transfer
syntax, MAXPDU announced), reads the data sets of C-STORE requests into one 1 MiB buffer
and drops them (only PDU and PDV headers are looked at), and answers each request with
success; the next association follows when one ends. Not a provider: no checks, a
benchmark's counterpart only, so that the sender's own speed shows.
    drain_scp.py PORT [MAXPDU]      (MAXPDU 131072 by default)"""
import socket
import struct
import sys

port = int(sys.argv[1])
max_pdu = int(sys.argv[2]) if len(sys.argv) > 2 else 131072
BUFFER = 1 << 20


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = bytearray(BUFFER)
        self.view = memoryview(self.buf)
        self.pos = self.end = 0

    def _fill(self):
        if self.pos == self.end:
            self.pos = self.end = 0
        elif self.end == BUFFER:
            self.buf[: self.end - self.pos] = self.buf[self.pos : self.end]
            self.end -= self.pos
            self.pos = 0
        n = self.conn.recv_into(self.view[self.end :])
        if n == 0:
            raise EOFError
        self.end += n

    def exact(self, n):
        while self.end - self.pos < n:
            self._fill()
        out = bytes(self.buf[self.pos : self.pos + n])
        self.pos += n
        return out

    def skip(self, n):
        while n > 0:
            if self.pos == self.end:
                self._fill()
            k = min(n, self.end - self.pos)
            self.pos += k
            n -= k


def items(data):
    at = 0
    while at + 4 <= len(data):
        kind, length = data[at], struct.unpack(">H", data[at + 2 : at + 4])[0]
        yield kind, data[at + 4 : at + 4 + length]
        at += 4 + length


def item(kind, value):
    return struct.pack(">BBH", kind, 0, len(value)) + value


def accept(rq):
    contexts = b""
    for kind, value in items(rq[68:]):
        if kind == 0x20:
            syntaxes = [v for k, v in items(value[4:]) if k == 0x40]
            contexts += item(0x21, bytes([value[0], 0, 0, 0]) + item(0x40, syntaxes[0]))
    user = item(0x50, item(0x51, struct.pack(">I", max_pdu)) + item(0x52, b"1.2.826.0.1.3680043.99.9"))
    body = rq[:4] + rq[4:36] + bytes(32) + item(0x10, b"1.2.840.10008.3.1.1.1") + contexts + user
    return struct.pack(">BBI", 2, 0, len(body)) + body


def element(group, elem, value):
    if len(value) % 2:
        value += b"\0"
    return struct.pack("<HHI", group, elem, len(value)) + value


def command_values(command):
    values, at = {}, 0
    while at + 8 <= len(command):
        group, elem, length = struct.unpack("<HHI", command[at : at + 8])
        values[(group, elem)] = command[at + 8 : at + 8 + length]
        at += 8 + length
    return values


def store_response(values, context):
    body = (element(0, 0x0002, values.get((0, 0x0002), b"").rstrip(b"\0"))
            + element(0, 0x0100, struct.pack("<H", 0x8001))
            + element(0, 0x0120, values.get((0, 0x0110), b"\0\0"))
            + element(0, 0x0800, struct.pack("<H", 0x0101))
            + element(0, 0x0900, struct.pack("<H", 0))
            + element(0, 0x1000, values.get((0, 0x1000), b"").rstrip(b"\0")))
    message = element(0, 0, struct.pack("<I", len(body))) + body
    return struct.pack(">BBIIBB", 4, 0, len(message) + 6, len(message) + 2, context, 3) + message


def serve(conn):
    reader = Reader(conn)
    command, values = b"", {}
    while True:
        kind, _, length = struct.unpack(">BBI", reader.exact(6))
        if kind == 1:
            conn.sendall(accept(reader.exact(length)))
        elif kind == 4:
            while length > 0:
                pdv, context, control = struct.unpack(">IBB", reader.exact(6))
                length -= 4 + pdv
                if control & 1:
                    command += reader.exact(pdv - 2)
                    if control & 2:
                        values, command = command_values(command), b""
                        if values.get((0, 0x0800)) == b"\x01\x01":  # no data set follows
                            conn.sendall(store_response(values, context))
                    continue
                reader.skip(pdv - 2)
                if control & 2:
                    conn.sendall(store_response(values, context))
        elif kind == 5:
            reader.exact(length)
            conn.sendall(struct.pack(">BBII", 6, 0, 4, 0))
            return
        else:
            return


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(4)
while True:
    connection, _ = server.accept()
    try:
        serve(connection)
    except (EOFError, OSError, struct.error, IndexError):
        pass
    connection.close()
