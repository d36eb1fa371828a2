"""Two HTTP/2 floods on a gRPC server, written by hand over raw sockets, for the load script
load_http2_floods.py and the system test test_qel_api_http2_floods.py (both run them inside the
box against the real daemon):

- continuation: one connection opens a call with a HEADERS frame that never ends its header block
  (no END_HEADERS) and then sends CONTINUATION frames full of header fields for as long as it
  runs: the header list grows without end and the call never starts;
- rapid-reset: HEADERS of a complete call followed at once by RST_STREAM (CANCEL), pair after pair
  on one connection: every call is made and cancelled in the same breath, so the stream limit of
  the connection never applies.

Both read and drop what the server sends (a flooder that stops reading is held off by the
server's own back-pressure). Each runs in a process of its own:

    python3 -m http2_floods continuation[-static|-fields|-value] PORT SECONDS
    python3 -m http2_floods rapid-reset PORT PAIRS [SECONDS]

and prints one line of JSON with what it sent and how its connection ended.
"""

import json
import socket
import struct
import sys
import threading
import time

from box import scaled

DATA, HEADERS, RST_STREAM, SETTINGS, CONTINUATION = 0, 1, 3, 4, 9
END_STREAM, END_HEADERS = 0x1, 0x4
CANCEL = 8
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
METHOD = "/protocol.qel.api.v1.ChannelApi/GetApiKey"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def _length(value, prefix_bits=7):
    """An HPACK integer with a 7-bit prefix (string lengths), Huffman flag clear."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out, value = [limit], value - limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _text(value: bytes) -> bytes:
    return _length(len(value)) + value


def literal(name: str, value: str) -> bytes:
    """A header field as a literal without indexing, new name (no dynamic table is involved)."""
    return b"\x00" + _text(name.encode()) + _text(value.encode())


def request_headers(path=METHOD) -> bytes:
    """The header block of a gRPC call: POST, http, the path, the authority and the gRPC headers."""
    return (b"\x83\x86"  # :method POST, :scheme http (static table 3 and 6)
            + b"\x04" + _text(path.encode())  # :path, name from the static table (4)
            + b"\x01" + _text(b"127.0.0.1")  # :authority (1)
            + literal("content-type", "application/grpc") + literal("te", "trailers"))


def _read_frame(sock, buffered):
    """(kind, flags, payload, rest) of the first whole frame in `buffered`, reading more as needed."""
    while len(buffered) < 9 or len(buffered) < 9 + int.from_bytes(buffered[:3], "big"):
        data = sock.recv(65536)
        if not data:
            raise ConnectionResetError("closed by the server")
        buffered += data
    length = int.from_bytes(buffered[:3], "big")
    return buffered[3], buffered[4], buffered[9:9 + length], buffered[9 + length:]


def _connect(port):
    """A connection past the exchange of settings: the server's SETTINGS is acknowledged here, so
    that the flood is the only writer afterwards."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
    buffered = b""
    while True:
        kind, flags, _, buffered = _read_frame(sock, buffered)
        if kind == SETTINGS and not flags & 1:
            sock.sendall(frame(SETTINGS, 1, 0))
            # A server that stops taking the flood (a zero window) gets a new connection soon.
            sock.settimeout(1.0)
            return sock


class _Drain(threading.Thread):
    """Reads and drops the server's frames; notes a GOAWAY (with its text) and the server's close."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.closed, self.goaway = sock, False, None
        self.start()

    def run(self):
        buffered = b""
        try:
            while True:
                kind, _, payload, buffered = _read_frame(self.sock, buffered)
                if kind == 7:
                    self.goaway = payload[8:].decode(errors="replace") or "GOAWAY"
        except OSError:
            pass
        self.closed = True


def _connection_after_connection(port, end, flood):
    """Runs `flood(sock, drain)` on one connection after the other until it returns False (done)
    or `end` (a monotonic time) has passed; a connection ends when the server closes it or stops
    taking what is sent. Returns what the connections came to."""
    connections, goaways, ended_by = 0, [], None
    more = True
    while more and time.monotonic() < end:
        try:
            sock = _connect(port)
        except OSError as error:
            ended_by = type(error).__name__
            time.sleep(0.1)
            continue
        connections += 1
        drain = _Drain(sock)
        try:
            more = flood(sock, drain)
        except OSError as error:
            ended_by = type(error).__name__
        sock.close()
        drain.join(1)
        if drain.goaway and drain.goaway not in goaways:
            goaways.append(drain.goaway)
    return {"connections": connections, "goaways": goaways, "last_error": ended_by}


def continuation_flood(port, seconds, style="indexed"):
    """HEADERS without END_HEADERS, then CONTINUATION frames until `seconds` have passed, on a new
    connection whenever the server closes one. The header block goes on for ever, in one of three
    styles:
    - indexed: the HEADERS frame enters one short field in the header table and every CONTINUATION
      frame repeats it by its one-byte index, as often as the header list size the server allows
      for one frame (8 KiB, of which each field counts 36 bytes) lets it;
    - fields: 4 KiB of complete, new header fields per frame;
    - static: like indexed, with a field of HPACK's static table (age), which needs no entry in
      the connection's header table;
    - value: the block opens one field whose value is declared 1 GiB long, and each frame carries
      16 KiB more of it."""
    if style == "value":
        opening, block = b"\x00" + _text(b"x-flood") + _length(1 << 30), b"c" * 16384
    elif style == "static":
        opening, block = b"", bytes([0x80 | 21]) * (8192 // 35 - 1)
    elif style == "fields":
        field = literal("x-flood", "c" * 100)
        opening, block = b"", field * (4096 // len(field))
    else:
        opening, block = b"\x40" + _text(b"x-f") + _text(b"1"), bytes([0x80 | 62]) * (8192 // 36 - 1)
    chunk = frame(CONTINUATION, 0, 1, block) * 4
    end = time.monotonic() + seconds
    frames = 0

    def flood(sock, drain):
        nonlocal frames
        sock.sendall(frame(HEADERS, 0, 1, request_headers() + opening))
        while time.monotonic() < end and not drain.closed:
            sock.sendall(chunk)
            frames += 4
        return True

    result = _connection_after_connection(port, end, flood)
    return {"frames": frames, "header_bytes": frames * len(block), **result}


def rapid_reset(port, pairs, seconds=None):
    """`pairs` times HEADERS of a GetApiKey call and RST_STREAM (CANCEL) of the same stream, 100
    pairs per send, on a new connection whenever the server closes one, for at most `seconds`."""
    block = request_headers()
    end = time.monotonic() + (seconds or 3600)
    sent = 0

    def flood(sock, drain):
        nonlocal sent
        stream = 1
        while sent < pairs and not drain.closed and stream < 0x7FFF0000 and time.monotonic() < end:
            batch = []
            for _ in range(min(100, pairs - sent)):
                batch.append(frame(HEADERS, END_HEADERS, stream, block))
                batch.append(frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))
                stream += 2
            sock.sendall(b"".join(batch))
            sent += len(batch) // 2
        return sent < pairs

    result = _connection_after_connection(port, end, flood)
    return {"pairs": sent, **result}


def main(argv):
    kind, port = argv[0], int(argv[1])
    if kind.startswith("continuation"):
        result = continuation_flood(port, float(argv[2]), kind.partition("-")[2] or "indexed")
    elif kind == "rapid-reset":
        result = rapid_reset(port, int(argv[2]), float(argv[3]) if len(argv) > 3 else None)
    else:
        raise SystemExit(f"unknown flood {kind}")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
