"""The relay of several connections over one line (host_line.PortRelay and the box's serve_ports), on
the host alone: the box's end runs in a thread over a socket pair instead of the box's serial line,
and joins the connections to servers on the host's loopback. Many connections at once keep their
bytes and their half closes; a port with nothing behind it closes the client's connection; a
server that does not read holds up its own connection and no other, and the relay does not take
more of that connection's bytes than its window; stop_box ends the box's end. Then the same
through the box's real serial line: megabytes each way, one connection after the other."""

import os
import socket
import threading
import time

import pytest

import host_line
from box import run_python_in_box, scaled


class Servers:
    """An echo server, and a server that accepts and never reads; on the host's loopback."""

    def __init__(self):
        self.echo = self._listen(self._echo)
        self.silent = self._listen(lambda connection: self.held.append(connection))
        self.held = []

    def _listen(self, handle):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)

        def accept():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=handle, args=(connection,), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()
        return listener.getsockname()[1]

    @staticmethod
    def _echo(connection):
        with connection:
            while data := connection.recv(65536):
                connection.sendall(data)
            connection.shutdown(socket.SHUT_WR)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def relay():
    servers = Servers()
    with socket.socket() as s:  # a port with nothing behind it
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    ports = {"echo": free_port(), "silent": free_port(), "closed": free_port()}
    relay = host_line.PortRelay({ports["echo"]: servers.echo, ports["silent"]: servers.silent,
                                 ports["closed"]: closed})
    box = threading.Thread(target=host_line._serve, args=(relay.box_end, lambda: True, "127.0.0.1"), daemon=True)
    box.start()
    assert relay.wait_ready(scaled(5))
    yield relay, ports, box
    relay.stop_box()
    box.join(scaled(5))
    relay.close()


def echo_through(port, data, result, index):
    """Sends data, half-closes, and stores what came back up to the end of the stream (None when
    the end did not come)."""
    with socket.create_connection(("127.0.0.1", port), scaled(30)) as client:
        got, ended = bytearray(), threading.Event()

        def read():
            try:
                while chunk := client.recv(65536):
                    got.extend(chunk)
                ended.set()
            except OSError:  # a time-out
                pass
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        client.sendall(data)
        client.shutdown(socket.SHUT_WR)
        reader.join(scaled(40))
        result[index] = bytes(got) if ended.is_set() else None


def test_connections_at_once_keep_their_bytes_and_half_closes(relay):
    _, ports, _ = relay
    data = [os.urandom(2_000_000 + i) for i in range(8)]
    result = [None] * len(data)
    threads = [threading.Thread(target=echo_through, args=(ports["echo"], d, result, i)) for i, d in enumerate(data)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(scaled(60))
    assert [r == d for r, d in zip(result, data)] == [True] * len(data)


def test_a_port_with_nothing_behind_it_closes_the_clients_connection(relay):
    _, ports, _ = relay
    with socket.create_connection(("127.0.0.1", ports["closed"]), scaled(10)) as client:
        client.settimeout(scaled(10))
        assert client.recv(1) == b""


def test_a_server_that_does_not_read_holds_up_only_its_own_connection(relay):
    _, ports, _ = relay
    with socket.create_connection(("127.0.0.1", ports["silent"]), scaled(10)) as stuck:
        stuck.setblocking(False)
        taken, block, idle_since = 0, b"x" * 65536, time.monotonic()
        # Write until the relay has taken nothing for a second (or far more than it may hold).
        while time.monotonic() - idle_since < 1 and taken < 64 << 20:
            try:
                taken += stuck.send(block)
                idle_since = time.monotonic()
            except BlockingIOError:
                time.sleep(0.01)
        # The window, and the kernel's buffers of the four sockets on the way.
        assert taken < 24 << 20, f"the relay took {taken} bytes for a server that reads nothing"
        result = [None]
        echo_through(ports["echo"], b"still moving", result, 0)
        assert result[0] == b"still moving"


def test_stop_box_ends_the_boxs_end(relay):
    host, _, box = relay
    host.stop_box()
    box.join(scaled(5))
    assert not box.is_alive()


BOX_SERVERS = r'''
import socket, threading
from host_line import serve_ports

def serve(port, handle):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    def accept():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=handle, args=(connection,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()

def count(connection):  # reads to the end, answers with the number of bytes
    total = 0
    while data := connection.recv(65536):
        total += len(data)
    connection.sendall(str(total).encode())
    connection.close()

def send(connection):  # sends as many bytes as asked for
    connection.sendall(b"y" * int(connection.recv(100)))
    connection.close()

serve(3000, count)
serve(3001, send)
serve_ports()
'''


def test_in_the_box_megabytes_go_both_ways_and_the_line_keeps_going():
    size = 4 << 20
    ports = {free_port(): 3000, free_port(): 3001}
    count_port, send_port = ports
    relay = host_line.PortRelay(ports)
    result = {}
    box = threading.Thread(target=lambda: result.setdefault(
        "box", run_python_in_box(BOX_SERVERS, host_line=relay.box_end, timeout=90)), daemon=True)
    box.start()
    try:
        assert relay.wait_ready(scaled(60)), "the box's end did not start"
        answers = []
        for _ in range(2):  # into the box, twice: the line still takes bytes after a full load
            with socket.create_connection(("127.0.0.1", count_port), scaled(30)) as client:
                client.sendall(os.urandom(size))
                client.shutdown(socket.SHUT_WR)
                answers.append(client.recv(100))
        with socket.create_connection(("127.0.0.1", send_port), scaled(30)) as client:
            client.sendall(str(size).encode())
            got = 0
            while data := client.recv(65536):
                got += len(data)
    finally:
        relay.stop_box()
        box.join(scaled(60) + 60)
        relay.close()
    assert answers == [str(size).encode()] * 2
    assert got == size
    assert result["box"].rc == 0, result["box"].stderr[-2000:]
