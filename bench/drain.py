#!/usr/bin/env python3
"""A client that only drains: plays a stream and throws the bytes away, to show
how fast the server itself can push. It parses nothing but the end status.

usage: drain.py HOST PORT APP STREAM BUFFER_MS
Prints the bytes received."""

import os
import socket
import struct
import sys

END_MARKERS = (b"NetStream.Play.Stop", b"NetStream.Play.Complete")
RECV_SIZE = 1 << 20


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(x):
    return b"\x00" + struct.pack(">d", x)


def amf_object(props):
    out = b"\x03"
    for k, v in props:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def message(csid, msg_type, stream_id, body):
    """One message behind a 12-byte header, cut into 128-byte chunks."""
    head = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + \
        bytes([msg_type]) + struct.pack("<I", stream_id)
    out = head + body[:128]
    for i in range(128, len(body), 128):
        out += bytes([0xC0 | csid]) + body[i:i + 128]
    return out


def main():
    host, port, app, stream, buffer_ms = sys.argv[1], int(sys.argv[2]), sys.argv[3], \
        sys.argv[4], int(sys.argv[5])
    s = socket.create_connection((host, port))
    s.sendall(b"\x03" + b"\x00" * 8 + os.urandom(1528))
    need = 1 + 1536 + 1536
    got = b""
    while len(got) < need:
        part = s.recv(need - len(got))
        if not part:
            sys.exit("drain: closed in handshake")
        got += part
    s.sendall(got[1:1537])
    tc_url = f"rtmp://{host}:{port}/{app}"
    connect = amf_string("connect") + amf_number(1) + amf_object(
        [("app", amf_string(app)), ("tcUrl", amf_string(tc_url))])
    create = amf_string("createStream") + amf_number(2) + b"\x05"
    play = amf_string("play") + amf_number(0) + b"\x05" + amf_string(stream)
    buflen = struct.pack(">HII", 3, 1, buffer_ms)
    # The server answers in order and gives the first stream id 1, so nothing
    # needs to wait for its replies.
    s.sendall(message(3, 0x14, 0, connect) + message(3, 0x14, 0, create) +
              message(8, 0x14, 1, play) + message(2, 0x04, 0, buflen))
    buf = bytearray(RECV_SIZE)
    view = memoryview(buf)
    total = 0
    tail = b""
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        total += n
        # The overlap with the previous read catches a marker cut in two.
        if any(buf.find(m, 0, n) >= 0 or m in tail + bytes(view[:64]) for m in END_MARKERS):
            break
        tail = bytes(view[max(0, n - 64):n])
    s.close()
    print(total)


if __name__ == "__main__":
    main()
