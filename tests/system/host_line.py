"""One TCP connection from the host into the box, over the box's serial line.

The box's network has no way out, and some clients are too heavy to run inside it: a browser
takes minutes to start in the user-mode kernel on a busy machine. `HostLine` gives such a client
a port on the host's loopback; its one connection is carried over the box's serial line
(box-run.sh -L) to `relay_to_port` inside the box, which joins it to a port there.

The line is a byte stream without an end: the box says when it is ready by sending one byte
(before that, bytes from the host could sit unnoticed), and the host closes the client's
connection when the box's relay has ended or the box is gone.

    line = HostLine()                        # host
    run_in_box(..., host_line=line.box_end)  # in a thread; the box calls relay_to_port(3000)
    line.wait_ready(timeout)                 # then point the client at line.port

`PortRelay` carries any number of connections at once, to several ports of the box, over the same
kind of line: each host port listens on the host's loopback, and every connection made to it is
joined to the box's port by `serve_ports` inside the box (see _Mux for how the line is shared).

    relay = PortRelay({3000: 3000, 50051: 50051})   # host port: box port
    run_in_box(..., host_line=relay.box_end)         # the box calls serve_ports(...)
    relay.wait_ready(timeout)                        # clients connect to 127.0.0.1:3000, ...
    relay.stop_box()                                 # serve_ports returns in the box
"""

import os
import select
import socket
import struct
import threading
import tty

READY = b"R"
LINE = "/dev/ttyS1"


class HostLine:
    def __init__(self):
        self._line, self._box = socket.socketpair()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._ready = threading.Event()
        self._closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def box_end(self) -> int:
        """The descriptor to pass to run_in_box(host_line=...)."""
        return self._box.fileno()

    def wait_ready(self, timeout: float) -> None:
        if not self._ready.wait(timeout):
            raise AssertionError(f"the box's end of the line was not ready in {timeout:.0f} s")

    def close(self) -> None:
        """Ends the relay (the box has ended): the client sees its connection close."""
        self._closed = True
        for s in (self._line, self._box, self._listener):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self._thread.join(10)

    def _run(self) -> None:
        try:
            if self._line.recv(1) != READY:
                return
            self._ready.set()
            client, _ = self._listener.accept()
        except OSError:
            return
        with client:
            _pump(client.fileno(), self._line.fileno(), lambda: self._closed)


def relay_to_port(port: int, host: str = "127.0.0.1", timeout=None) -> None:
    """In the box: tells the host it is ready, connects to `port` once the client's first bytes
    come over the line, and carries bytes between the line and that connection until the
    connection ends; returns at once when no client came within `timeout` seconds. (Connected
    before, the box's server would see a connection that says nothing while the host's client
    starts, which takes a loaded host many seconds: a server that closes connections without a
    request in time would close it.)"""
    line = os.open(LINE, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(line)
        os.write(line, READY)
        if not select.select([line], [], [], timeout)[0]:
            return
        with socket.create_connection((host, port)) as connection:
            _pump(connection.fileno(), line, lambda: False)
    finally:
        os.close(line)


def _pump(a: int, b: int, stop) -> None:
    """Copies bytes both ways between descriptors a and b until either ends or `stop()`."""
    while not stop():
        try:
            readable, _, _ = select.select([a, b], [], [], 0.5)
            for source in readable:
                data = os.read(source, 65536)
                if not data:
                    return
                target = b if source == a else a
                while data:
                    data = data[os.write(target, data):]
        except OSError:
            return


# ---------------------------------------------------------------- several connections on one line

# A frame on the line: kind (1 byte), connection number (4 bytes), payload length (4 bytes), payload.
_HEADER = struct.Struct(">BII")
_READY, _OPEN, _DATA, _EOF, _CLOSE, _CREDIT, _STOP, _TAKEN = range(1, 9)
# Bytes one side may send on one connection before the other has written them to its socket: a
# client or daemon that stops reading holds up its own connection, never the line.
_WINDOW = 1 << 20
_CHUNK = 1 << 16
_LINE_BACKLOG = 4 << 20  # sockets are not read while this much waits for the line
# Bytes on their way into the box that it has not read from its line yet (it says what it read
# in TAKEN frames). Sent at full speed, a few MiB into the box, the user-mode kernel's serial line
# was seen to pass no byte more, for good; with this much at most on the way (the terminal's input
# buffer holds 4 KiB) it keeps going, at about 2 MB/s.
_BOX_LINE_WINDOW = 2048


class _Connection:
    def __init__(self, sock):
        self.sock = sock
        self.credit = _WINDOW  # what this side may still send to the other
        self.unsent = bytearray()  # from the line, not yet written to the socket
        self.written = 0  # bytes written to the socket since the last credit went out
        self.read_end = False  # the socket said end of stream (EOF sent on the line)
        self.peer_end = False  # the other side's EOF came: shut the socket's writing down once unsent is out
        self.shut = False  # ... which is done


class _Mux:
    """Both ends of the line: connections numbered by the host, their bytes in DATA frames, and a
    credit of _WINDOW bytes per connection and direction that the receiver gives back as it writes
    them out. EOF carries a half close; CLOSE a connection that ended with an error (or could not
    be made) and is dropped at once. The host's end keeps at most _BOX_LINE_WINDOW bytes on the way
    into the box."""

    def __init__(self, line_fd, line_window=None, report_taken=False):
        self.line = line_fd
        os.set_blocking(line_fd, False)
        self.connections = {}
        self.to_line = bytearray()
        self.from_line = bytearray()
        self.line_open = True
        self.line_window = line_window  # None: the other end reads all it is sent at once
        self.in_flight = 0  # sent on the line, not yet reported taken (TAKEN) by the other end
        self.report_taken = report_taken  # tell the other end what was read from the line

    def send(self, kind, number=0, payload=b""):
        self.to_line += _HEADER.pack(kind, number, len(payload)) + payload

    def drop(self, number, tell=True):
        connection = self.connections.pop(number, None)
        if connection is not None:
            connection.sock.close()
            if tell:
                self.send(_CLOSE, number)

    def add(self, number, sock):
        sock.setblocking(False)
        self.connections[number] = _Connection(sock)

    def frames(self):
        """The complete frames read from the line so far."""
        while len(self.from_line) >= _HEADER.size:
            kind, number, size = _HEADER.unpack_from(self.from_line)
            if len(self.from_line) < _HEADER.size + size:
                return
            payload = bytes(self.from_line[_HEADER.size:_HEADER.size + size])
            del self.from_line[:_HEADER.size + size]
            if kind == _TAKEN:
                self.in_flight -= struct.unpack(">I", payload)[0]
            else:
                yield kind, number, payload

    def handle(self, kind, number, payload):
        """A frame for a connection; the other kinds are the caller's."""
        connection = self.connections.get(number)
        if connection is None:
            return
        if kind == _DATA:
            connection.unsent += payload
        elif kind == _EOF:
            connection.peer_end = True
        elif kind == _CLOSE:
            self.drop(number, tell=False)
        elif kind == _CREDIT:
            connection.credit += struct.unpack(">I", payload)[0]

    def step(self, extra_read=(), timeout=0.5):
        """One round: waits for the line, the connections and `extra_read`; moves what is ready.
        Returns the ready descriptors of `extra_read`."""
        read, write = list(extra_read), []
        if self.line_open:
            read.append(self.line)
            if self.to_line and (self.line_window is None or self.in_flight < self.line_window):
                write.append(self.line)
        for connection in self.connections.values():
            if not connection.read_end and connection.credit > 0 and len(self.to_line) < _LINE_BACKLOG:
                read.append(connection.sock)
            if connection.unsent:
                write.append(connection.sock)
        readable, writable, _ = select.select(read, write, [], timeout)
        if self.line in writable:
            try:
                room = len(self.to_line) if self.line_window is None else self.line_window - self.in_flight
                written = os.write(self.line, self.to_line[:room])
                del self.to_line[:written]
                self.in_flight += written
            except BlockingIOError:
                pass
            except OSError:
                self.line_open = False
        if self.line in readable:
            try:
                data = os.read(self.line, _CHUNK)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            if data == b"":
                self.line_open = False
            elif data:
                self.from_line += data
                if self.report_taken:
                    self.send(_TAKEN, 0, struct.pack(">I", len(data)))
        for number, connection in list(self.connections.items()):
            if connection.sock in writable:
                try:
                    sent = connection.sock.send(connection.unsent)
                except BlockingIOError:
                    sent = 0
                except OSError:
                    self.drop(number)
                    continue
                del connection.unsent[:sent]
                connection.written += sent
            if connection.written and (connection.written >= _WINDOW // 4 or not connection.unsent):
                self.send(_CREDIT, number, struct.pack(">I", connection.written))
                connection.written = 0
            if connection.sock in readable:
                try:
                    data = connection.sock.recv(min(_CHUNK, connection.credit))
                except BlockingIOError:
                    data = None
                except OSError:
                    self.drop(number)
                    continue
                if data == b"":
                    connection.read_end = True
                    self.send(_EOF, number)
                elif data:
                    connection.credit -= len(data)
                    self.send(_DATA, number, data)
            if connection.peer_end and not connection.unsent:
                if not connection.shut:
                    connection.shut = True
                    try:
                        connection.sock.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                if connection.read_end:
                    self.drop(number, tell=False)
        return [fd for fd in readable if fd in extra_read]


class PortRelay:
    """The host's end: listens on 127.0.0.1 at each host port of `ports` ({host port: box port};
    OSError when one is taken) and carries every connection to its box port over the line."""

    def __init__(self, ports):
        self._line, self._box = socket.socketpair()
        self._listeners = {}
        try:
            for host_port, box_port in ports.items():
                listener = socket.socket()
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                self._listeners[listener] = box_port
                listener.bind(("127.0.0.1", host_port))
                listener.listen(64)
                listener.setblocking(False)
        except OSError:
            self._close_all()
            raise
        self._mux = _Mux(self._line.fileno(), line_window=_BOX_LINE_WINDOW)
        self._ready = threading.Event()
        self._stop = threading.Event()
        self._closed = False
        self._next = 1
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def box_end(self) -> int:
        """The descriptor to pass to run_in_box(host_line=...)."""
        return self._box.fileno()

    def wait_ready(self, timeout: float) -> bool:
        """Whether the box's serve_ports has started within `timeout` seconds."""
        return self._ready.wait(timeout)

    def stop_box(self) -> None:
        """Asks serve_ports in the box to return."""
        self._stop.set()

    def close(self) -> None:
        self._closed = True
        self._thread.join(10)
        self._close_all()

    def _close_all(self):
        for s in [self._line, self._box, *self._listeners]:
            s.close()

    def _run(self) -> None:
        mux = self._mux
        listeners = {listener.fileno(): listener for listener in self._listeners}
        stop_sent = False
        while not self._closed and mux.line_open:
            # Nothing goes to the box before it is ready: its line is not in raw mode before.
            if self._stop.is_set() and not stop_sent and self._ready.is_set():
                mux.send(_STOP)
                stop_sent = True
            ready = mux.step(listeners if self._ready.is_set() else ())
            for kind, number, payload in mux.frames():
                if kind == _READY:
                    self._ready.set()
                else:
                    mux.handle(kind, number, payload)
            for fd in ready:
                try:
                    client, _ = listeners[fd].accept()
                except OSError:
                    continue
                number, self._next = self._next, self._next + 1
                mux.add(number, client)
                mux.send(_OPEN, number, struct.pack(">H", self._listeners[listeners[fd]]))
        for number in list(mux.connections):
            mux.drop(number, tell=False)


def serve_ports(keep_going=lambda: True, host: str = "127.0.0.1") -> None:
    """In the box: tells the host it is ready, then joins each connection the host opens to its
    port here, until the host asks to stop, the line ends or `keep_going()` is false."""
    line = os.open(LINE, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(line)
        _serve(line, keep_going, host)
    finally:
        os.close(line)


def _serve(line: int, keep_going, host: str) -> None:
    mux = _Mux(line, report_taken=True)
    mux.send(_READY)
    stopping = False
    while mux.line_open and not stopping and keep_going():
        mux.step()
        for kind, number, payload in mux.frames():
            if kind == _STOP:
                stopping = True
            elif kind == _OPEN:
                try:
                    mux.add(number, socket.create_connection((host, struct.unpack(">H", payload)[0]), 5))
                except OSError:
                    mux.send(_CLOSE, number)
            else:
                mux.handle(kind, number, payload)
    for number in list(mux.connections):
        mux.drop(number, tell=False)
