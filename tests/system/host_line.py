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
"""

import os
import select
import socket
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


def relay_to_port(port: int, host: str = "127.0.0.1") -> None:
    """In the box: connects to `port`, tells the host it is ready, and carries bytes between the
    line and that connection until the connection ends."""
    line = os.open(LINE, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(line)
        with socket.create_connection((host, port)) as connection:
            os.write(line, READY)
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
