"""The WebSocket layer of the base library, driven through the ws_echo_server test program with real
clients: Debian's python3-websockets and raw sockets."""
import asyncio
import base64
import os
import signal
import socket
import subprocess
import time

import pytest
import websockets

from tool_process import SANITIZER_MARKS, ToolProcess, scaled

BUILD_DIR = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD_DIR, "tests", "ws_echo_server")
MAX_MESSAGE = 16 * 1024 * 1024


class EchoServer(ToolProcess):
    """One ws_echo_server process."""

    def __init__(self, *args, port=0):
        super().__init__([TOOL, str(port), *args], name="server")

    def disconnections(self, connection_id):
        return [line for line in self.drain() if line.startswith(f"DISCONNECTED {connection_id} ")]

    def assert_clean_exit(self, how="stdin"):
        super().assert_clean_exit(how)
        assert "STOPPED" in self.seen


@pytest.fixture
def server():
    started = []

    def start(*args, port=0):
        instance = EchoServer(*args, port=port)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.assert_clean_exit()


def run(coroutine):
    return asyncio.run(coroutine)


def connect(url, **options):
    """A client without its own pings and without a size limit; use with `async with` or `await`."""
    options.setdefault("max_size", None)
    options.setdefault("ping_interval", None)
    options.setdefault("compression", None)
    return websockets.connect(url, **options)


async def connection_id(ws):
    await ws.send("!id")
    return int((await ws.recv()).split()[1])


def raw_handshake(port, source=None):
    """A raw client after its handshake (from the loopback address `source` when given): the socket and
    what came after the response."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10),
                                    source_address=(source, 0) if source else None)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        assert chunk, "handshake refused"
        response += chunk
    assert response.startswith(b"HTTP/1.1 101"), response
    return sock, response.split(b"\r\n\r\n", 1)[1]


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


def read_frames(data):
    """Splits unmasked server frames: [(opcode, payload)], rest."""
    frames = []
    while len(data) >= 2:
        opcode, length, offset = data[0] & 0x0F, data[1] & 0x7F, 2
        if length == 126:
            if len(data) < 4:
                break
            length, offset = int.from_bytes(data[2:4], "big"), 4
        elif length == 127:
            if len(data) < 10:
                break
            length, offset = int.from_bytes(data[2:10], "big"), 10
        if len(data) < offset + length:
            break
        frames.append((opcode, data[offset:offset + length]))
        data = data[offset + length:]
    return frames, data


class TestFrames:
    def test_text_and_binary_frames_are_echoed_with_their_kind_and_order(self, server):
        srv = server()

        async def scenario():
            async with connect(srv.url) as ws:
                sent = ["hello", "", "ünïcødé ✓", "x" * 70000]
                for text in sent:
                    await ws.send(text)
                assert [await ws.recv() for _ in sent] == sent
                blob = bytes(range(256)) * 300
                await ws.send(blob)
                echoed = await ws.recv()
                assert isinstance(echoed, bytes) and echoed == blob
                await ws.send("!send 500 40")
                frames = [await ws.recv() for _ in range(500)]
                assert all(isinstance(f, str) and len(f) == 40 for f in frames)
                assert [f.rstrip(".") for f in frames] == [f"frame {i}" for i in range(500)]
                await ws.send("!binary 100000")
                data = await ws.recv()
                assert data == bytes(i % 256 for i in range(100000))

        run(scenario())

    def test_no_extension_is_negotiated_even_when_the_client_offers_deflate(self, server):
        srv = server()

        async def scenario():
            async with connect(srv.url, compression="deflate") as ws:
                assert ws.response_headers.get("Sec-WebSocket-Extensions") is None
                assert ws.extensions == []
                await ws.send("plain")
                assert await ws.recv() == "plain"

        run(scenario())

    def test_invalid_utf8_text_is_refused_with_1007(self, server):
        srv = server()
        sock, rest = raw_handshake(srv.port)
        sock.sendall(masked_frame(0x1, b"\xff\xfe"))
        data = rest
        while True:
            frames, _ = read_frames(data)
            if any(opcode == 0x8 for opcode, _ in frames):
                break
            chunk = sock.recv(4096)
            assert chunk, "closed without a close frame"
            data += chunk
        close = [payload for opcode, payload in frames if opcode == 0x8][0]
        assert int.from_bytes(close[:2], "big") == 1007
        sock.close()

    def test_message_of_16_mib_is_accepted_and_a_larger_one_closes_with_1009(self, server):
        # No pings: the client masks each 16 MiB message in one piece before it sends a byte, which on
        # a loaded machine keeps it silent for longer than a ping interval.
        srv = server("--ping-ms", "0")

        async def scenario():
            async with connect(srv.url) as ws:
                big = "a" * MAX_MESSAGE
                await ws.send(big)
                echoed = await ws.recv()
                assert len(echoed) == MAX_MESSAGE and echoed == big
            async with connect(srv.url) as ws:
                ident = await connection_id(ws)
                await ws.send(b"b" * (MAX_MESSAGE + 1))
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), scaled(30))
                assert closed.value.rcvd is not None and closed.value.rcvd.code == 1009
                return ident

        ident = run(scenario())
        srv.wait_line(lambda line: line == f"DISCONNECTED {ident} 1009")
        assert srv.disconnections(ident) == [f"DISCONNECTED {ident} 1009"]


class TestConnections:
    def test_connection_handler_sees_peer_address_and_ids_are_unique(self, server):
        srv = server()

        async def scenario():
            seen = []
            for _ in range(3):
                async with connect(srv.url) as ws:
                    ident = await connection_id(ws)
                    local_port = ws.local_address[1]
                    line = srv.wait_line(lambda l, i=ident: l.startswith(f"CONNECTED {i} "))
                    assert line == f"CONNECTED {ident} 127.0.0.1 {local_port}"
                    seen.append(ident)
            return seen

        ids = run(scenario())
        assert len(set(ids)) == 3 and ids == sorted(ids)

    def test_server_close_sends_the_code_and_runs_the_handler_once_inside_close(self, server):
        srv = server()

        async def scenario():
            results = []
            for command, code, reason in (("!close 4001 going now", 4001, "going now"), ("!close 1000", 1000, "")):
                async with connect(srv.url) as ws:
                    ident = await connection_id(ws)
                    await ws.send(command)
                    with pytest.raises(websockets.ConnectionClosed) as closed:
                        # "sent after close" must never arrive: the first thing received is the close.
                        await asyncio.wait_for(ws.recv(), scaled(10))
                    assert closed.value.rcvd is not None
                    assert (closed.value.rcvd.code, closed.value.rcvd.reason) == (code, reason)
                    results.append((ident, code))
            return results

        for ident, code in run(scenario()):
            srv.wait_line(lambda line, i=ident: line.startswith(f"CLOSE-SYNC {i} "))
            assert f"CLOSE-SYNC {ident} yes" in srv.seen
            assert srv.disconnections(ident) == [f"DISCONNECTED {ident} {code}"]
        assert not [line for line in srv.seen if line.startswith("DOUBLE-DISCONNECT")]

    def test_client_close_code_reaches_the_disconnection_handler(self, server):
        srv = server()

        async def scenario():
            ws = await connect(srv.url)
            ident = await connection_id(ws)
            await ws.close(code=4002, reason="client leaves")
            assert ws.close_code == 4002
            return ident

        ident = run(scenario())
        srv.wait_line(lambda line: line.startswith(f"DISCONNECTED {ident} "))
        assert srv.disconnections(ident) == [f"DISCONNECTED {ident} 4002"]

    def test_terminate_drops_the_connection_without_a_close_frame(self, server):
        srv = server()

        async def scenario():
            async with connect(srv.url) as ws:
                ident = await connection_id(ws)
                await ws.send("!terminate")
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), scaled(10))
                assert closed.value.rcvd is None
                return ident

        ident = run(scenario())
        srv.wait_line(lambda line: line.startswith(f"DISCONNECTED {ident} "))
        assert srv.disconnections(ident) == [f"DISCONNECTED {ident} 1006"]

    def test_closing_several_connections_in_a_row_runs_each_handler_inside_close(self, server):
        srv = server()

        async def scenario():
            others = [await connect(srv.url) for _ in range(4)]
            other_ids = [await connection_id(ws) for ws in others]
            async with connect(srv.url) as ws:
                await ws.send("!closeothers 1000")
                assert await asyncio.wait_for(ws.recv(), scaled(10)) == "closedothers 4 sync=yes"
                for other in others:
                    with pytest.raises(websockets.ConnectionClosed) as closed:
                        await asyncio.wait_for(other.recv(), scaled(10))
                    assert closed.value.rcvd is not None and closed.value.rcvd.code == 1000
                await ws.send("!count")
                assert await ws.recv() == "count open=1 connected=5 disconnected=4"
            return other_ids

        for ident in run(scenario()):
            assert srv.disconnections(ident) == [f"DISCONNECTED {ident} 1000"]
        assert not [line for line in srv.seen if line.startswith("DOUBLE-DISCONNECT")]

    def test_client_that_does_not_read_is_dropped_instead_of_buffering_without_bound(self, server):
        srv = server("--ping-ms", "0", "--max-queued", str(1024 * 1024))
        sock, _ = raw_handshake(srv.port)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(masked_frame(0x1, b"!id"))
        line = srv.wait_line(lambda l: l.startswith("CONNECTED "))
        ident = int(line.split()[1])
        # About 100 MB for a peer that reads nothing: far beyond the socket buffers and the bound.
        sock.sendall(masked_frame(0x1, b"!send 1000 100000"))
        srv.wait_line(lambda l: l.startswith(f"DISCONNECTED {ident} "), timeout=30)
        assert srv.disconnections(ident) == [f"DISCONNECTED {ident} 1008"]
        sock.close()


class TestAutoPing:
    PERIOD = 1.0

    def test_client_answering_pings_stays_connected(self, server):
        srv = server("--ping-ms", str(int(self.PERIOD * 1000)))

        async def scenario():
            async with connect(srv.url) as ws:
                ident = await connection_id(ws)
                pong_waiter = await ws.ping()  # the library answers ours too
                await asyncio.wait_for(pong_waiter, scaled(5))
                await asyncio.sleep(5 * self.PERIOD)  # silent, but answering the server's pings
                await ws.send("still here")
                assert await ws.recv() == "still here"
                return ident

        ident = run(scenario())
        srv.wait_line(lambda line: line.startswith(f"DISCONNECTED {ident} "))
        assert srv.disconnections(ident) == [f"DISCONNECTED {ident} 1000"]

    def test_silent_client_is_dropped_within_two_periods_without_close_frame(self, server):
        srv = server("--ping-ms", str(int(self.PERIOD * 1000)))
        sock, data = raw_handshake(srv.port)
        connected_at = time.monotonic()
        sock.settimeout(scaled(10 * self.PERIOD))
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        elapsed = time.monotonic() - connected_at
        frames, rest = read_frames(data)
        assert rest == b""
        assert frames and all(opcode == 0x9 for opcode, _ in frames), frames  # pings only, no close frame
        assert elapsed <= 2 * self.PERIOD + 1.5
        line = srv.wait_line(lambda l: l.startswith("DISCONNECTED "))
        assert line.endswith(" 1006")
        sock.close()

    def test_client_that_keeps_sending_is_not_dropped_without_pongs(self, server):
        # A raw client that never answers pings but keeps sending data is not dropped.
        srv = server("--ping-ms", str(int(self.PERIOD * 1000)))
        sock, _ = raw_handshake(srv.port)
        sock.settimeout(0.2)
        end = time.monotonic() + 4 * self.PERIOD
        while time.monotonic() < end:
            sock.sendall(masked_frame(0x1, b"tick"))
            try:
                if sock.recv(4096) == b"":
                    pytest.fail("dropped although it kept sending")
            except socket.timeout:
                pass
        srv.drain()
        assert not [line for line in srv.seen if line.startswith("DISCONNECTED ")]
        sock.close()


class TestListenAndShutdown:
    def test_port_already_in_use_is_reported(self, server):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        try:
            proc = subprocess.run([TOOL, str(taken)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=30)
            assert proc.returncode == 2
            assert "LISTENING" not in proc.stdout
            assert f"cannot listen on port {taken}" in proc.stderr
            for mark in SANITIZER_MARKS:
                assert mark not in proc.stderr
        finally:
            holder.close()

        first = server()
        second = subprocess.run([TOOL, str(first.port)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=30)
        assert second.returncode == 2 and "LISTENING" not in second.stdout

    def test_listens_on_a_given_host(self, server):
        srv = server("--host", "127.0.0.1")

        async def scenario():
            async with connect(srv.url) as ws:
                await ws.send("local")
                assert await ws.recv() == "local"

        run(scenario())

    @pytest.mark.parametrize("how", ["stdin", signal.SIGINT])
    def test_stop_with_open_connections_exits_cleanly(self, how):
        srv = EchoServer()

        async def scenario():
            clients = [await connect(srv.url) for _ in range(3)]
            ids = [await connection_id(ws) for ws in clients]
            rc = await asyncio.get_running_loop().run_in_executor(None, srv.stop, how)
            for ws in clients:
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), scaled(10))
            return ids, rc

        ids, rc = run(scenario())
        assert rc == 0, srv.stderr
        for mark in SANITIZER_MARKS:
            assert mark not in srv.stderr
        for ident in ids:
            assert [line for line in srv.seen if line.startswith(f"DISCONNECTED {ident} ")] == \
                [f"DISCONNECTED {ident} 1001"]

    def test_stop_from_inside_a_message_handler_exits_cleanly(self):
        srv = EchoServer()

        async def scenario():
            async with connect(srv.url) as ws:
                await ws.send("!stop")
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), scaled(10))

        run(scenario())
        srv.proc.wait(timeout=scaled(20))
        srv.assert_clean_exit()
