"""What one peer, or many, may make the WebSocket layer hold: unfinished messages, unread output,
connections and sockets; and the keep-alive while the server's own loop is held. Driven through the
ws_echo_server test program with raw clients; memory is read from the program's /proc status."""
import os
import socket
import struct
import time

import pytest

from test_ws_layer import EchoServer, masked_frame, raw_handshake, read_frames
from tool_process import scaled

MIB = 1024 * 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def server():
    started = []

    def start(*args):
        instance = EchoServer(*args)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.assert_clean_exit()


def fragment_header(opcode, length, final):
    """The header of a masked client frame (the mask key follows it)."""
    first = (0x80 if final else 0x00) | opcode
    if length < 126:
        return struct.pack("!BB", first, 0x80 | length)
    if length < 65536:
        return struct.pack("!BBH", first, 0x80 | 126, length)
    return struct.pack("!BBQ", first, 0x80 | 127, length)


def send_unfinished(sock, size):
    """Sends the first fragment of a binary message, `size` bytes, and never its end. A zero mask
    leaves the payload as it is."""
    sock.sendall(fragment_header(0x2, size, final=False) + b"\0\0\0\0")
    chunk = b"u" * MIB
    sent = 0
    try:
        while sent < size:
            sock.sendall(chunk[:min(MIB, size - sent)])
            sent += min(MIB, size - sent)
    except OSError:
        pass  # closed by the server on the way
    return sent


def close_code_of(sock, data=b"", timeout=30):
    """Reads until the server's close frame (its code) or the end of the stream (None)."""
    sock.settimeout(scaled(timeout))
    while True:
        frames, _ = read_frames(data)
        for opcode, payload in frames:
            if opcode == 0x8:
                return int.from_bytes(payload[:2], "big")
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        data += chunk


def wait_for(predicate, timeout=30, step=0.1):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class TestMemoryBounds:
    def test_unfinished_messages_stay_within_the_budget_and_memory_returns(self, server):
        srv = server("--ping-ms", "0")
        base = rss_kib(srv.proc.pid)
        socks = []
        for _ in range(20):
            sock, _ = raw_handshake(srv.port)
            socks.append(sock)
        srv.wait_line(lambda line: line.startswith("CONNECTED ") and len(
            [l for l in srv.seen if l.startswith("CONNECTED ")]) == 20)
        for sock in socks:
            send_unfinished(sock, 15 * MIB)
        # Those that do not fit into the 64 MiB of all unfinished messages are closed with 1009.
        refused = srv.wait_line(lambda line: len([l for l in srv.seen if l.endswith(" 1009")]) >= 15, timeout=60)
        assert refused
        peak = rss_kib(srv.proc.pid)
        assert peak - base < (64 + 40) * 1024, f"RSS grew by {(peak - base) // 1024} MiB"
        codes = [l.split()[-1] for l in srv.seen if l.startswith("DISCONNECTED ")]
        assert codes.count("1009") >= 15 and len(codes) <= 20
        for sock in socks:
            sock.close()
        assert srv.wait_line(lambda line: len([l for l in srv.seen if l.startswith("DISCONNECTED ")]) == 20)
        # Given back once they have gone.
        assert wait_for(lambda: rss_kib(srv.proc.pid) - base < 24 * 1024), \
            f"RSS still {(rss_kib(srv.proc.pid) - base) // 1024} MiB above the start"

    def test_peers_that_do_not_read_are_closed_with_1008_and_memory_returns(self, server):
        srv = server("--ping-ms", "500")
        base = rss_kib(srv.proc.pid)
        socks = []
        for _ in range(10):
            sock, _ = raw_handshake(srv.port)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            socks.append(sock)
        # Each asks for 40 MB and reads nothing; it keeps sending, so the keep-alive does not drop it.
        for sock in socks:
            sock.sendall(masked_frame(0x1, b"!send 400 100000"))
        peak = base
        deadline = time.monotonic() + scaled(60)
        while time.monotonic() < deadline:
            for sock in socks:
                try:
                    sock.sendall(masked_frame(0xA, b"qel"))  # a pong: still there
                except OSError:
                    pass
            peak = max(peak, rss_kib(srv.proc.pid))
            srv.drain(settle=0.2)
            if len([l for l in srv.seen if l.startswith("DISCONNECTED ")]) == 10:
                break
        codes = [l.split()[-1] for l in srv.seen if l.startswith("DISCONNECTED ")]
        assert codes == ["1008"] * 10, codes
        assert peak - base < 64 * 1024, f"RSS grew by {(peak - base) // 1024} MiB"
        for sock in socks:
            sock.close()
        assert wait_for(lambda: rss_kib(srv.proc.pid) - base < 16 * 1024), \
            f"RSS still {(rss_kib(srv.proc.pid) - base) // 1024} MiB above the start"


class TestConnectionBounds:
    def test_connections_past_the_bound_are_told_to_try_again_later(self, server):
        srv = server("--max-connections", "3")
        kept = [raw_handshake(srv.port) for _ in range(3)]
        srv.wait_line(lambda line: len([l for l in srv.seen if l.startswith("CONNECTED ")]) == 3)
        sock, rest = raw_handshake(srv.port)
        assert close_code_of(sock, rest) == 1013
        sock.close()
        srv.drain()
        assert len([l for l in srv.seen if l.startswith("CONNECTED ")]) == 3
        kept[0][0].close()
        srv.wait_line(lambda line: line.startswith("DISCONNECTED "))
        again, _ = raw_handshake(srv.port)
        again.sendall(masked_frame(0x1, b"!id"))
        again.settimeout(scaled(10))
        frames, _ = read_frames(again.recv(4096))
        assert frames and frames[0][1].startswith(b"id ")
        for sock, _ in kept[1:]:
            sock.close()
        again.close()

    def test_at_the_socket_bound_one_addresss_newcomers_are_closed_with_one_log_line(self, server):
        # Sockets without a handshake are closed after the handshake deadline; here it is far off, so
        # that only their own close can free them.
        srv = server("--max-sockets", "20", "--handshake-ms", "600000")
        idle = []
        for _ in range(60):  # connect, never send a handshake
            idle.append(socket.create_connection(("127.0.0.1", srv.port), timeout=scaled(10)))
        # The address holds every socket the server takes: its newcomers are accepted and closed at
        # once, the first 20 are held.
        ended = 0
        for sock in idle[20:]:
            sock.settimeout(scaled(10))
            try:
                ended += sock.recv(1) == b""
            except ConnectionResetError:
                ended += 1
        assert ended == 40
        for sock in idle[:20]:
            sock.setblocking(False)
            with pytest.raises(BlockingIOError):
                sock.recv(1)
        # Served again once they are gone: as soon as the server has seen them close (a newcomer that
        # comes before, on a busy host, still finds the address holding them all and is closed at
        # once, and connects again as a page does). A second, scaled: the library's own idle timer
        # would free sockets the server forgot to let go after 10 s.
        for sock in idle:
            sock.close()
        served = []

        def handshake():
            try:
                served.append(raw_handshake(srv.port))
            except (ConnectionError, AssertionError):
                return False
            return True

        assert wait_for(handshake, timeout=1, step=0.05), "no handshake served once the idle sockets closed"
        sock, _ = served[0]
        sock.sendall(masked_frame(0x1, b"!id"))
        sock.settimeout(scaled(10))
        frames, _ = read_frames(sock.recv(4096))
        assert frames and frames[0][1].startswith(b"id ")
        sock.close()
        srv.stop()
        # One line when the bound is reached, one for the sockets closed at once: never a line per
        # peer.
        assert srv.stderr.count("its limit; from now on") == 1, srv.stderr[-2000:]
        assert srv.stderr.count("at once (its address holds the most") == 1, srv.stderr[-2000:]
        assert "accept:" not in srv.stderr


class TestKeepAlive:
    def test_a_page_answering_pings_survives_the_servers_own_stall(self, server):
        # Page A answers every ping. Right after a ping has reached it, page B makes the server hold
        # its loop for five ping periods (as a daemon's long callback does), and A's answer arrives
        # while the loop is held. The first tick after the hold must not take A for silent.
        srv = server("--ping-ms", "300")
        a, a_data = raw_handshake(srv.port)
        a_id = srv.wait_line(lambda l: l.startswith("CONNECTED ")).split()[1]
        b, b_data = raw_handshake(srv.port)
        b_id = srv.wait_line(lambda l: l.startswith("CONNECTED ") and l.split()[1] != a_id).split()[1]
        a.settimeout(0.02)
        b.settimeout(0.02)
        held, holding = 0, False
        deadline = time.monotonic() + scaled(40)
        while held < 3 and time.monotonic() < deadline:
            for sock in (a, b):
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                assert chunk, "connection ended"
                if sock is a:
                    a_data += chunk
                    frames, a_data = read_frames(a_data)
                else:
                    b_data += chunk
                    frames, b_data = read_frames(b_data)
                for opcode, payload in frames:
                    if opcode == 0x9 and sock is a and not holding:
                        b.sendall(masked_frame(0x1, b"!hold 1500"))
                        holding = True
                        time.sleep(0.2)  # the server is inside the hold when the answer arrives
                    if opcode == 0x9:
                        sock.sendall(masked_frame(0xA, payload))
                    elif opcode == 0x1 and payload.startswith(b"held"):
                        held, holding = held + 1, False
            assert not srv.disconnections(a_id), "dropped for the server's own stall"
        assert held == 3
        a.close()
        b.close()
        # A peer that stays silent is still dropped.
        silent, _ = raw_handshake(srv.port)
        line = srv.wait_line(lambda l: l.startswith("CONNECTED ") and l.split()[1] not in (a_id, b_id))
        assert srv.wait_line(lambda l: l.startswith(f"DISCONNECTED {line.split()[1]} "), timeout=10).endswith(" 1006")
        silent.close()
