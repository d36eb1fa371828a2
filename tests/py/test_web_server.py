"""The main daemon's web server for the graphics package's pages, driven through the web_server_node
test program (the real server with its parsers, commands and filters; the core replaced by a printing
adapter) with real clients: Debian's python3-websockets and raw sockets."""
import asyncio
import json
import os
import socket
import time

import pytest
import websockets

from skips import environment_skip
from test_ws_layer import masked_frame, raw_handshake, read_frames
from tool_process import ToolProcess, scaled

BUILD_DIR = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD_DIR, "tests", "web_server_node")

ORIENTATION = ('{"data":[],"messagecmd":6,"messagetype":48,"size":0,"extradata":{"applicationSWVersion":"1.4.18",'
               '"baseImageVersion":"%s","protocolVersion":"1.3.0","targetPlatformVersion":"2",'
               '"targetPlatformVersionMax":"2.999.999","targetPlatformVersionMin":"0.0.0"}}')
# The node's data-item collection: item 5 fed by address 0x21, and the device at 0x21.
MATCH_TABLE = '{"data":[5,0,0,0,33,0,0,0,0,0,0,0,0,0],"messagecmd":2,"messagetype":82,"size":14}'
DEVICE_LIST = ('{"data":[33,239,205,171,137,103,69,35,1,52,8' + ",0" * 132 +
               '],"messagecmd":3,"messagetype":82,"size":143}')
KEEP_ALIVE = '{"data":[],"messagecmd":5,"messagetype":48,"size":0}'


def image_version():
    """The unit's image version as the daemon reads it: 0.0.0 off the unit."""
    for path in ("/etc/ostrel/arvelo/image-version", "/etc/version-meta-qel"):
        if os.path.exists(path):
            environment_skip("an image version file is present; the greeting's text depends on it")
    return "0.0.0"


class Node(ToolProcess):
    """One web_server_node process."""

    def __init__(self, *args):
        super().__init__([TOOL, *args], name="node")

    def core_lines(self):
        return [line[5:] for line in self.drain() if line.startswith("CORE ")]

    def count(self):
        self.seen = [line for line in self.seen if not line.startswith("COUNT ")]
        self.command("count")
        line = self.wait_line(lambda l: l.startswith("COUNT "))
        return dict(item.split("=") for item in line.split()[1:])


@pytest.fixture
def node():
    started = []

    def start(*args):
        instance = Node(*args)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.assert_clean_exit()


def run(coroutine):
    return asyncio.run(coroutine)


def connect(url):
    # The library's own pings are answered by the client; it sends none of its own.
    return websockets.connect(url, ping_interval=None, compression=None, max_size=None)


def frame(messagetype, messagecmd, data):
    return json.dumps({"messagetype": messagetype, "messagecmd": messagecmd, "size": len(data), "data": data})


def subscription(kind, ids):
    data = [len(ids) & 0xFF, len(ids) >> 8]
    for i in ids:
        data += [i & 0xFF, i >> 8]
    return frame(0x60, kind, data)


ACK = frame(0x80, 0, [])


async def recv(ws, timeout=5):
    return await asyncio.wait_for(ws.recv(), scaled(timeout))


async def recv_until_keep_alive(ws):
    """The frames before the next keep-alive (the test sends one as a marker)."""
    frames = []
    while True:
        text = await recv(ws)
        if text == KEEP_ALIVE:
            return frames
        frames.append(text)


async def client_id(srv, ws):
    """The page's client id, as the server uses it towards the core: subscribe to nothing, read the
    request id of the status request."""
    before = len(srv.core_lines())
    await ws.send(subscription(0, []))
    await asyncio.sleep(0.3)
    lines = srv.core_lines()[before:]
    request = [l for l in lines if l.startswith("MfdStatusUpdateRequest ")]
    assert request, lines
    return request[-1].split()[1]


class TestGreeting:
    def test_a_new_page_gets_the_greeting_byte_exact(self, node):
        version = image_version()
        srv = node("--heartbeat-ms", "0")

        async def scenario():
            async with connect(srv.url) as first:
                assert [await recv(first) for _ in range(3)] == [ORIENTATION % version, MATCH_TABLE, DEVICE_LIST]
                # With the service provider available its heartbeat comes first. Only the new
                # page is greeted: up to the keep-alive sent as a marker, the first gets nothing.
                srv.command("provider 18 2712847316")
                await asyncio.sleep(0.2)
                async with connect(srv.url) as second:
                    expected = ['{"data":[18,212,195,178,161],"messagecmd":0,"messagetype":48,"size":5}',
                                ORIENTATION % version, MATCH_TABLE, DEVICE_LIST]
                    assert [await recv(second) for _ in range(4)] == expected
                    srv.command("heartbeat")
                    assert await recv_until_keep_alive(first) == []
                    assert await recv_until_keep_alive(second) == []
                    assert srv.count()["subscribers"] == "2"

        run(scenario())


class TestSubscriptions:
    def test_status_and_statistics_reach_only_subscribed_pages(self, node):
        srv = node("--heartbeat-ms", "0")

        async def scenario():
            async with connect(srv.url) as channels, connect(srv.url) as items:
                await channels.send(subscription(0, [7, 9]))
                await items.send(subscription(1, [5]))
                await asyncio.sleep(0.3)
                for command in ("status 7 0 1", "status 8 0 1", "status 9 3 1", "stats 5 42", "stats 6 1",
                                "heartbeat"):
                    srv.command(command)
                got_channels = await recv_until_keep_alive(channels)
                got_items = await recv_until_keep_alive(items)
                statuses = [f for f in got_channels if json.loads(f)["messagetype"] == 0x10]
                assert statuses[0] == '{"data":[7,0,1],"messagecmd":0,"messagetype":16,"size":3}'
                assert [json.loads(f)["data"][:2] for f in statuses] == [[7, 0], [9, 0]]
                assert not any(json.loads(f)["messagetype"] == 0x52 and json.loads(f)["messagecmd"] == 1
                               for f in got_channels)
                stats = [json.loads(f) for f in got_items if json.loads(f)["messagetype"] == 0x52
                         and json.loads(f)["messagecmd"] == 1]
                assert [s["data"][:2] for s in stats] == [[5, 0]]
                assert not any(json.loads(f)["messagetype"] == 0x10 for f in got_items)

                # A new channel subscription replaces the old one.
                await channels.send(subscription(0, [8]))
                await asyncio.sleep(0.3)
                for command in ("status 7 0 1", "status 8 1 0", "heartbeat"):
                    srv.command(command)
                assert await recv_until_keep_alive(channels) == [
                    '{"data":[8,0,0],"messagecmd":1,"messagetype":16,"size":3}']

        run(scenario())
        requests = [l for l in srv.core_lines() if l.startswith("MfdStatusUpdateRequest ")]
        assert [r.split()[2] for r in requests] == ["channels=7,9", "channels=8"]

    def test_page_operations_reach_the_core_in_its_name(self, node):
        srv = node("--heartbeat-ms", "0")

        async def scenario():
            async with connect(srv.url) as ws:
                page = await client_id(srv, ws)
                await ws.send(frame(0x11, 1, [7, 0, 1, 0, 0]))        # momentary press
                await ws.send(frame(0x11, 3, [9, 0, 0, 0xE8, 0x03]))  # dimmer to 100.0 %
                await asyncio.sleep(0.3)
                return page

        page = run(scenario())
        lines = srv.core_lines()
        assert f"MfdControlMessage {page} releaseAll=0 entries=1:7:1:0" in lines
        assert f"MfdControlMessage {page} releaseAll=0 entries=3:9:0:100" in lines
        # Leaving releases whatever the page still holds.
        assert lines[-1] == f"MfdControlMessage {page} releaseAll=1 entries="


class TestBadFrames:
    def test_unusable_frames_are_dropped_and_the_page_stays(self, node):
        srv = node("--heartbeat-ms", "0")
        bad = [
            '{"messagetype":96,',                                               # not JSON
            '{"messagetype":96,"messagecmd":0,"data":[1,0,7,0]}',               # "size" missing
            '{"messagetype":96,"messagecmd":0,"size":4,"data":[1,0,"7",0]}',    # an element is text
            '["messagetype",96]',
            '{"messagetype":153,"messagecmd":0,"size":0,"data":[]}',             # no such type
        ]

        async def scenario():
            async with connect(srv.url) as ws:
                for _ in range(3):
                    await recv(ws)
                for text in bad:
                    await ws.send(text)
                await ws.send(subscription(0, [7]).encode())  # binary: ignored
                srv.command("status 7 0 1")
                srv.command("heartbeat")
                assert await recv_until_keep_alive(ws) == []
                # Still connected and served.
                await ws.send(subscription(0, [7]))
                await asyncio.sleep(0.3)
                srv.command("status 7 0 1")
                assert await recv(ws) == '{"data":[7,0,1],"messagecmd":0,"messagetype":16,"size":3}'
                counts = srv.count()
                assert counts["subscribers"] == "1"
                assert counts["rx"] == str(len(bad) + 2)

        run(scenario())
        srv.stop()
        errors = [l for l in srv.stderr.splitlines() if l.startswith("ERROR ")]
        assert any("Error parsing json in WsRawMessage" in l for l in errors), errors
        assert any("did not contain all json strings" in l for l in errors), errors
        assert any("doesn't only contain uint8_t" in l for l in errors), errors


class TestKeepAlive:
    def test_pages_that_stop_acknowledging_are_closed_with_1000(self, node):
        srv = node("--heartbeat-ms", "4000")

        async def silent(ws, opened):
            # Never acknowledges: the connection time counts as its acknowledgement.
            await ws.wait_closed()
            return time.monotonic() - opened, ws.close_code

        async def stops_after_three(ws):
            acks, last = 0, None
            async for text in ws:
                if text == KEEP_ALIVE and acks < 3:
                    await ws.send(ACK)
                    acks, last = acks + 1, time.monotonic()
            return time.monotonic() - last, ws.close_code, acks

        async def scenario():
            async with connect(srv.url) as quiet, connect(srv.url) as answering:
                return await asyncio.wait_for(
                    asyncio.gather(silent(quiet, time.monotonic()), stops_after_three(answering)), scaled(40))

        (quiet_age, quiet_code), (answer_age, answer_code, acks) = run(scenario())
        assert quiet_code == 1000 and answer_code == 1000
        assert acks == 3
        # Closed at the first 4-second heartbeat that finds the acknowledgement more than 10 s old.
        assert 9.5 <= quiet_age <= 14.5, quiet_age
        assert 9.5 <= answer_age <= 14.5, answer_age
        releases = [l for l in srv.core_lines() if l.startswith("MfdControlMessage ") and "releaseAll=1" in l]
        assert len(releases) == 2
        srv.stop()
        assert srv.stderr.count("No ack received in time. Client will be closed. ") == 2

    def test_client_silent_between_two_ping_ticks_is_dropped(self, node):
        srv = node("--heartbeat-ms", "0")
        sock, early = raw_handshake(srv.port)
        try:
            sock.settimeout(scaled(10))
            started = time.monotonic()
            data = early
            # Read whatever comes (greeting, pings) but never answer: the transport drops the
            # connection at the first ping tick that finds nothing received since the previous one.
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            elapsed = time.monotonic() - started
        finally:
            sock.close()
        frames, _ = read_frames(data)
        opcodes = [opcode for opcode, _ in frames]
        assert opcodes[:3] == [1, 1, 1]
        assert 9 in opcodes                    # pinged
        assert 8 not in opcodes                # dropped, not closed
        assert elapsed <= 6.5, elapsed
        assert srv.count()["subscribers"] == "0"
        assert any("releaseAll=1" in l for l in srv.core_lines())

    def test_client_that_answers_pings_stays_without_keep_alive(self, node):
        srv = node("--heartbeat-ms", "0")
        sock, _ = raw_handshake(srv.port)
        try:
            sock.settimeout(0.5)
            deadline = time.monotonic() + 7
            pending = b""
            while time.monotonic() < deadline:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                assert chunk, "dropped although it answered every ping"
                frames, pending = read_frames(pending + chunk)
                for opcode, payload in frames:
                    if opcode == 9:
                        sock.sendall(masked_frame(0xA, payload))
            assert srv.count()["subscribers"] == "1"
        finally:
            sock.close()
