"""HTTP/2 floods on a gRPC server, written by hand over raw sockets, for the load script
load_http2_floods.py and the system test test_qel_api_http2_floods.py (both run them inside the
box against the real daemon). One process keeps a number of flooding connections open for a
given time and connects again at once whenever the server closes one:

- continuation-slow: a call's HEADERS frame without END_HEADERS, then CONTINUATION frames of 226
  one-byte indexed header fields (the field the HEADERS frame entered in the header table),
  SLOW_RATE bytes a second per connection, in a header block that never ends;
- continuation-fast: the same frames as fast as the socket takes them;
- rapid-reset: HEADERS of a complete call and at once RST_STREAM (CANCEL) of that stream, pair
  after pair: every call is made and cancelled in the same breath;
- ping, settings, window-update: PING frames, SETTINGS frames (one setting each, that asks for an
  acknowledgement) and WINDOW_UPDATE frames of the connection (increment 1), as fast as the
  socket takes them.

Besides, the kinds that make the server hold what a client sends (HOLDING_KINDS, not in KINDS):

- held-unacknowledged: HELD_STREAMS calls of headers alone (their requests never end), the server's
  SETTINGS never acknowledged, then the connection is held open and read;
- server-reset-churn: the same unacknowledged connection, each stream a call's headers and 64 KiB
  of a request that never ends, CHURN_STREAMS of them at first and one more for each stream the
  server resets;
- reconnect-acknowledged: each connection acknowledges the server's SETTINGS as soon as they come,
  then makes the rapid reset's RECONNECT_STREAMS calls (a new connection's burst of new streams) and
  is closed by the flooder as soon as the server has taken them (then opened again at once);
- reconnect-unacknowledged: HELD_STREAMS calls of headers alone, and the connection closed by the
  flooder as soon as the server has taken them (then opened again at once).

Every connection sends the client preface and its SETTINGS first and then floods at once. What
the server sends is read and dropped (a flooder that stops reading would be held off by the
server's own back-pressure); a GOAWAY's text is noted.

The flood's strength is what the server's kernel took from it: the bytes it acknowledged over
each connection (TCP_INFO's bytes_acked, read before the socket is closed), which leaves out what
only sat in the flooder's own send buffer. ``frames`` counts the whole flood frames within them.

    python3 -m http2_floods KIND PORT CONNECTIONS SECONDS [SOURCE_ADDRESS [NICE]]

With NICE, the flooder floods at that niceness (its start and its report at the normal one): beside
the server in one box, it stands for another device with a CPU of its own, and takes what the
server leaves.

It prints one line of JSON: {"kind", "connections" (opened), "refused" (connects that failed),
"bytes_sent" (taken by send()), "bytes_acked", "frames", "goaways" (distinct texts),
"closed_by_server", "opened_and_closed" (connections the server closed after it had taken their
opening: the preface, SETTINGS and the first HEADERS frame if any, and that had said something: a
connection the server refuses as soon as it has accepted it hears nothing), "seconds" (how long it
flooded), "cpu_s" (the CPU time it took), "held_s"}. "held_s" is the time the flooder had bytes to
send and waited for the server to take them (a wait on the sockets that ended with none of them
ready): the flood of a flooder that gets the CPU is held up by nothing but the server, so a large
figure means the server (or the box) stopped reading.
"""

import errno
import json
import os
import resource
import selectors
import socket
import struct
import sys
import time

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
CANCEL = 8
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
METHOD = "/protocol.qel.api.v1.ChannelApi/GetApiKey"
KINDS = ("continuation-slow", "continuation-fast", "rapid-reset", "ping", "settings", "window-update")
HOLDING_KINDS = ("held-unacknowledged", "server-reset-churn", "reconnect-acknowledged", "reconnect-unacknowledged")
# Streams a holding flood opens before the server's settings would stop it (the gate's grace
# allows 128 before they are acknowledged).
HELD_STREAMS = 127
# The calls a reconnecting connection makes and cancels before it closes: the new streams a fresh
# connection may open at once.
RECONNECT_STREAMS = 64
CHURN_STREAMS = 2
CHURN_REQUEST = 64 * 1024
# What one slow connection sends a second: 7 to 10 KB/s were enough to grow the daemon by 1 MiB/s.
SLOW_RATE = 8192
# One-byte indexed fields per CONTINUATION frame: what an 8 KiB header list allows per frame when
# each field counts 36 bytes (RFC 7541: its name, its value and 32).
FIELDS_PER_FRAME = 8192 // 36 - 1
# Bytes handed to send() at once by a fast flood.
CHUNK = 32 * 1024
TCP_INFO_BYTES_ACKED = 120  # offset of tcpi_bytes_acked in struct tcp_info (Linux 4.1 and later)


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


class Pattern:
    """What one kind of flood sends: `opening` once after the preface, then `units` (bytes of whole
    flood units, each `frames_per_unit` frames) again and again. `unit(stream)` makes units that
    differ by stream (rapid reset); the others repeat one chunk."""

    def __init__(self, kind):
        self.kind, self.frames_per_unit, self.paced = kind, 1, kind == "continuation-slow"
        self.opening = PREFACE + frame(SETTINGS, 0, 0)
        # finite: the connection sends its opening and then only what `owed` asks for;
        # acknowledges: the server's SETTINGS are acknowledged; closes: the flooder closes the
        # connection once the server has taken all it sent.
        self.finite, self.acknowledges, self.closes = kind in HOLDING_KINDS, False, False
        if kind in ("held-unacknowledged", "reconnect-unacknowledged"):
            block = request_headers()
            self.opening += b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * n, block) for n in range(HELD_STREAMS))
            self.unit = frame(HEADERS, END_HEADERS, 1, block)
            self.closes = kind == "reconnect-unacknowledged"
            self._chunk = b""
            return
        if kind == "server-reset-churn":
            self._block = request_headers()
            self.unit = self._churn(1)
            self.opening += b"".join(self._churn(1 + 2 * n) for n in range(CHURN_STREAMS))
            self._chunk = b""
            return
        if kind == "reconnect-acknowledged":
            self.acknowledges, self.closes = True, True
            kind = "rapid-reset"
        if kind.startswith("continuation"):
            # The HEADERS frame enters "x-f: 1" in the header table (index 62); every CONTINUATION
            # frame repeats it by its one-byte index.
            self.opening += frame(HEADERS, 0, 1, request_headers() + b"\x40" + _text(b"x-f") + _text(b"1"))
            self.unit = frame(CONTINUATION, 0, 1, bytes([0x80 | 62]) * FIELDS_PER_FRAME)
        elif kind == "rapid-reset":
            self.frames_per_unit = 2
            block = request_headers()
            self.unit = frame(HEADERS, END_HEADERS, 1, block) + frame(RST_STREAM, 0, 1, struct.pack(">I", CANCEL))
            self._head = frame(HEADERS, END_HEADERS, 1, block)[:5]
            self._block = block
        elif kind == "ping":
            self.unit = frame(PING, 0, 0, b"floodxx!")
        elif kind == "settings":
            self.unit = frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 65535))  # SETTINGS_INITIAL_WINDOW_SIZE
        elif kind == "window-update":
            self.unit = frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1))
        else:
            raise ValueError(f"unknown flood {kind}")
        self._chunk = self.unit * max(1, CHUNK // len(self.unit))

    def _churn(self, stream):
        data = b"".join(frame(DATA, 0, stream, b"\x00" * 16384) for _ in range(CHURN_REQUEST // 16384))
        return frame(HEADERS, END_HEADERS, stream, self._block) + data

    def next_chunk(self, connection):
        """The next bytes of a connection's flood: whole units."""
        if self.kind == "server-reset-churn":
            owed, connection.owed = connection.owed, 0
            parts = []
            for _ in range(owed):
                connection.stream = max(connection.stream, 1 + 2 * CHURN_STREAMS)
                parts.append(self._churn(connection.stream))
                connection.stream += 2
            return b"".join(parts)
        if self.kind == "reconnect-acknowledged":
            # Its calls once the settings are acknowledged, and nothing after them.
            if not connection.acknowledged or connection.stream > 1:
                return b""
            count = RECONNECT_STREAMS
        elif self.finite:
            return b""
        elif self.kind != "rapid-reset":
            return self._chunk
        else:
            count = CHUNK // len(self.unit)
        parts = []
        for _ in range(count):
            stream = struct.pack(">I", connection.stream)
            parts += [self._head, stream, self._block, b"\x00\x00\x04\x03\x00", stream, b"\x00\x00\x00\x08"]
            connection.stream += 2
        return b"".join(parts)


class Connection:
    def __init__(self, sock, now):
        self.sock, self.started, self.out = sock, now, bytearray()
        self.sent, self.stream, self.opened, self.inbox = 0, 1, False, bytearray()
        self.owed = 0  # new streams the flood owes the server's resets (server-reset-churn)
        self.heard = False  # the server said something (a connection refused at once hears nothing)
        self.ack_due = False
        self.acknowledged = False  # the server's SETTINGS were acknowledged
        self.closing = False  # all sent: closed by the flooder once the server has taken it


def bytes_acked(sock):
    """The bytes of this connection's stream that its peer's kernel has acknowledged."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    except OSError:
        return 0
    if len(info) < TCP_INFO_BYTES_ACKED + 8:
        return 0
    return int.from_bytes(info[TCP_INFO_BYTES_ACKED:TCP_INFO_BYTES_ACKED + 8], "little")


class Flood:
    """`count` flooding connections to 127.0.0.1:`port` from `source` for `seconds`."""

    def __init__(self, kind, port, count, seconds, source=None, nice=0):
        self.pattern, self.port, self.count, self.seconds, self.source = Pattern(kind), port, count, seconds, source
        self.nice = nice
        self.selector = selectors.DefaultSelector()
        self.connections = {}
        self.figures = {"kind": kind, "connections": 0, "refused": 0, "bytes_sent": 0, "bytes_acked": 0,
                        "frames": 0, "goaways": [], "closed_by_server": 0, "opened_and_closed": 0, "held_s": 0.0}

    def _connect(self, now):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if self.source:
            sock.bind((self.source, 0))
        error = sock.connect_ex(("127.0.0.1", self.port))
        if error not in (0, errno.EINPROGRESS):
            self.figures["refused"] += 1
            sock.close()
            return False
        connection = Connection(sock, now)
        connection.out += self.pattern.opening
        self.connections[sock.fileno()] = connection
        self.selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, connection)
        return True

    def _end(self, connection, by_server):
        acked = bytes_acked(connection.sock)
        self.selector.unregister(connection.sock)
        del self.connections[connection.sock.fileno()]
        connection.sock.close()
        figures = self.figures
        if connection.opened:
            figures["connections"] += 1
        else:
            figures["refused"] += 1
        figures["bytes_sent"] += connection.sent
        figures["bytes_acked"] += acked
        flood_bytes = max(0, min(acked, connection.sent) - len(self.pattern.opening))
        figures["frames"] += flood_bytes // len(self.pattern.unit) * self.pattern.frames_per_unit
        figures["closed_by_server"] += by_server
        figures["opened_and_closed"] += by_server and connection.heard and acked >= len(self.pattern.opening)

    def _read(self, connection):
        try:
            data = connection.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not data:
            return False
        connection.opened = connection.heard = True
        inbox = connection.inbox
        inbox += data
        # Only the frames' heads are looked at: a GOAWAY's text is noted, the rest dropped.
        position = 0
        while len(inbox) - position >= 9:
            length = int.from_bytes(inbox[position:position + 3], "big")
            if len(inbox) - position < 9 + length:
                break
            if inbox[position + 3] == SETTINGS and inbox[position + 4] & 1 == 0 and self.pattern.acknowledges:
                connection.ack_due = True  # sent at the next frame boundary
            if inbox[position + 3] == RST_STREAM:
                connection.owed += 1
                self.figures["server_resets"] = self.figures.get("server_resets", 0) + 1
            if inbox[position + 3] == GOAWAY:
                text = bytes(inbox[position + 17:position + 9 + length]).decode(errors="replace") or "GOAWAY"
                if text not in self.figures["goaways"] and len(self.figures["goaways"]) < 10:
                    self.figures["goaways"].append(text)
            position += 9 + length
        del inbox[:position]
        return True

    def _write(self, connection, now):
        if not connection.out and connection.ack_due:
            connection.out += frame(SETTINGS, 1, 0)
            connection.ack_due, connection.acknowledged = False, True
        if not connection.out:
            if self.pattern.paced:
                # SLOW_RATE a second from the connection's start, a frame at a time.
                if connection.sent + len(self.pattern.unit) > SLOW_RATE * (now - connection.started) + len(self.pattern.opening):
                    return True
                connection.out += self.pattern.unit
            else:
                connection.out += self.pattern.next_chunk(connection)
        try:
            taken = connection.sock.send(connection.out)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            return False
        connection.opened = True
        connection.sent += taken
        del connection.out[:taken]
        if self.pattern.finite:
            # Nothing more to send until the server resets a stream: the socket is watched for
            # reading alone meanwhile.
            wanted = connection.out or connection.owed or connection.ack_due or (
                self.pattern.closes and not connection.closing
                and (connection.acknowledged or not self.pattern.acknowledges))
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if wanted else 0)
            if self.selector.get_key(connection.sock).events != events:
                self.selector.modify(connection.sock, events, connection)
        if self.pattern.paced:
            # A paced connection asks to be told when its socket takes more only while it has
            # something left to send: its next frames are due by the clock.
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if connection.out else 0)
            if self.selector.get_key(connection.sock).events != events:
                self.selector.modify(connection.sock, events, connection)
        return True

    def _pending(self):
        """Whether a connection has bytes to send now (a fast flood's always have)."""
        return any(c.out for c in self.connections.values()) or (
            bool(self.connections) and not self.pattern.paced and not self.pattern.finite)

    def run(self):
        os.setpriority(os.PRIO_PROCESS, 0, self.nice)
        started = time.monotonic()
        end = started + self.seconds
        while True:
            now = time.monotonic()
            if now >= end:
                break
            while len(self.connections) < self.count:
                if not self._connect(now):
                    time.sleep(0.01)
                    break
            # A paced flood wakes for its next frame; a fast one whenever a socket takes more.
            timeout = min(end - now, 1.0 / (SLOW_RATE / len(self.pattern.unit)) if self.pattern.paced else 0.2)
            if any(c.closing for c in self.connections.values()):
                timeout = min(timeout, 0.002)  # the kernel tells no event when the server has taken the bytes
            pending, waited = self._pending(), time.monotonic()
            ready = self.selector.select(timeout)
            if not ready and pending:
                self.figures["held_s"] += time.monotonic() - waited
            for key, events in ready:
                connection = key.data
                if connection.sock.fileno() not in self.connections:
                    continue
                alive = True
                if events & selectors.EVENT_READ:
                    alive = self._read(connection)
                if alive and events & selectors.EVENT_WRITE:
                    alive = self._write(connection, time.monotonic())
                if not alive:
                    self._end(connection, by_server=True)
                    continue
                if self.pattern.finite and (connection.owed or connection.ack_due) and not connection.out:
                    self.selector.modify(connection.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, connection)
                if (self.pattern.closes and not connection.out and connection.sent > 0 and not connection.closing
                        and (not self.pattern.acknowledges or connection.stream > 1)):
                    # Read on (what the server says is drained, so that the close is no reset) but
                    # no longer woken to write: the close waits only for the server to take it all.
                    connection.closing = True
                    self.selector.modify(connection.sock, selectors.EVENT_READ, connection)
            for connection in [c for c in self.connections.values() if c.closing]:
                if bytes_acked(connection.sock) >= connection.sent:
                    self.figures["closed_by_flooder"] = self.figures.get("closed_by_flooder", 0) + 1
                    self._end(connection, by_server=False)
            if self.pattern.paced:
                now = time.monotonic()
                for connection in list(self.connections.values()):
                    if not connection.out and not self._write(connection, now):
                        self._end(connection, by_server=True)
        try:
            os.setpriority(os.PRIO_PROCESS, 0, 0)  # root's: the report comes at once
        except OSError:
            pass
        for connection in list(self.connections.values()):
            self._end(connection, by_server=False)
        usage = resource.getrusage(resource.RUSAGE_SELF)
        self.figures.update(seconds=round(time.monotonic() - started, 2), cpu_s=round(usage.ru_utime + usage.ru_stime, 2),
                            held_s=round(self.figures["held_s"], 2))
        return self.figures


def main(argv):
    kind, port, count, seconds = argv[0], int(argv[1]), int(argv[2]), float(argv[3])
    source = argv[4] if len(argv) > 4 else None
    nice = int(argv[5]) if len(argv) > 5 else 0
    print(json.dumps(Flood(kind, port, count, seconds, source, nice).run()), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
