"""The handshake deadline of both daemons' WebSocket servers: a socket that connects and sends nothing
is closed 5 s after it was accepted. Port 3000's server is qel's own Websocket, built as qel builds
it, in the web_server_node test program; port 3001's is the real qel-supervisor.

The lower bound needs no allowance for a slow machine: the clock starts before the connection is
made, so the server's deadline cannot end before 5 s on it, and a late reader only sees the close
later. The upper bound waits for the machine (QEL_TEST_TIME_SCALE). The library itself drops such a
socket after about 10 s, within a stretched wait; the server's own line names its deadline in
milliseconds, so that a longer one fails there too."""
import signal
import socket
import time

from test_supervisor import Supervisor, root  # noqa: F401  (fixture)
from test_web_server import Node
from tool_process import scaled

DEADLINE = 5.0
# Beyond the scaled deadline: the server's timer, its loop, and the close reaching this reader.
MARGIN = 2.0
LATE_LINE = f"that has not completed a handshake within {int(DEADLINE * 1000)} ms"


def silent_socket_lifetime(port):
    """Seconds from just before connecting until the server closes a socket that sends nothing, or
    None when it is still open at the scaled deadline plus the margin."""
    start = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(DEADLINE) + MARGIN)
    try:
        while True:
            left = start + scaled(DEADLINE) + MARGIN - time.monotonic()
            if left <= 0:
                return None
            sock.settimeout(left)
            try:
                if sock.recv(4096) == b"":
                    return time.monotonic() - start
            except (ConnectionResetError, BrokenPipeError):
                return time.monotonic() - start
            except socket.timeout:
                return None
    finally:
        sock.close()


def check_lifetime(lifetime):
    assert lifetime is not None, f"a socket without a handshake is still open after {scaled(DEADLINE) + MARGIN} s"
    assert lifetime >= DEADLINE - 0.01, f"closed after {lifetime:.2f} s, before the {DEADLINE} s deadline"


def test_qel_page_server_closes_a_silent_socket_after_5_s():
    node = Node()
    try:
        lifetime = silent_socket_lifetime(node.port)
    finally:
        assert node.stop() == 0, node.stderr
    check_lifetime(lifetime)
    assert LATE_LINE in node.stderr, node.stderr


def test_supervisor_closes_a_silent_socket_after_5_s(root):  # noqa: F811
    daemon = Supervisor(root)
    try:
        lifetime = silent_socket_lifetime(daemon.port)
        check_lifetime(lifetime)
        daemon.wait_line(lambda line: LATE_LINE in line)
    finally:
        assert daemon.stop(how=signal.SIGINT) == 0, daemon.stderr
