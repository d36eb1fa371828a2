"""The display bridge on a real SocketCAN interface inside the box: a scripted bridge node
announces its service (network management sub-id 1, a PGN 126720 fast packet with the payload
CRC), and the daemon's road for it (bridge_presence_node: the real Communicator, the
service-provider tracker and the core's processors) answers on vcan0 with its re-sync requests,
sends the sync requests of its queue, and follows the bridge as it falls silent and returns."""

import re

import pytest

import n2k
import road
from box import BUILD_DIR, run_python_in_box
from link_node import log_times, proprietary_crc

NODE = BUILD_DIR / "tests" / "bridge_presence_node"

pytestmark = pytest.mark.skipif(not NODE.exists(), reason="bridge_presence_node is not built")

BRIDGE = 0x23
NETWORK_MANAGEMENT = 400000
BOOTLOADING = 200100


def manufacturer_code() -> int:
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return int(re.search(r"^QEL_NMEA_MANUFACTURER_CODE:\w+=(\d+)", cache, re.M).group(1))


def manufacturer_word() -> bytes:
    word = manufacturer_code() | (0x3 << 11) | (4 << 13)
    return word.to_bytes(2, "little")


SCENARIO = r'''
import json, os, subprocess, sys, threading, time
import n2k
from box import scaled
from link_node import LinkNode, BusWatcher, proprietary_crc
from road import is_resync_request, wait_gone

NODE = os.path.join(os.environ["QEL_BUILD_DIR"], "tests", "bridge_presence_node")
MARKER = "/tmp/graphics/web/is_not_used"
WORD = bytes.fromhex(sys.argv[1])
BRIDGE = 0x23
report = {"events": []}

class BridgeNode(LinkNode):
    """LinkNode's line collection around bridge_presence_node."""
    def __init__(self):
        self.log_file = "/tmp/bridge-node.log"
        self.proc = subprocess.Popen([NODE, "--interface", "vcan0", "--start-delay-ms", "200",
                                      "--marker", MARKER, "--log-file", self.log_file, "--trace"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.pid = int(self.wait_for("READY").split()[1])

def announcement(checksum, length=17):
    data = bytearray(WORD + b"\xFF\xFF" + (400000).to_bytes(3, "little") + bytes([0x05, 0xFF, 0, 1, 0]))
    data += checksum.to_bytes(4, "little") + bytes([0x01])
    data = data[:length]
    crc = proprietary_crc(bytes(data)) & 0xFFFF
    data[2:4] = crc.to_bytes(2, "little")
    return bytes(data)

def event(name):
    report["events"].append([time.time(), name])

def announce(checksum, length=17):
    peer.send_message(126720, announcement(checksum, length), source=BRIDGE, priority=7, fast=True)
    event(f"announce {checksum:x} {length}")

def wait_log(text, count=1, timeout=10):
    """Waits until the node's log file holds ``count`` lines with ``text`` (``timeout`` scaled)."""
    deadline = time.monotonic() + scaled(timeout)
    while node.log().count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)

def resyncs_seen():
    """How many re-syncs the watcher has seen whole (their last request)."""
    return len([payload for _, ident, payload in n2k.recorded_messages(watcher.frames(), 0)
                if is_resync_request(ident, payload)])

os.makedirs(os.path.dirname(MARKER), exist_ok=True)
open(MARKER, "w").close()
node = BridgeNode()
node.wait_for("CLAIMED 0")
watcher = BusWatcher("vcan0")
peer = n2k.CanSocket("vcan0")
time.sleep(0.2)

# A frame too short for an announcement: logged, nothing else.
announce(0x12345678, length=16)
wait_log("Malformed MFD network management from address 35")
time.sleep(1.0)                                   # what else it caused would show by now
report["after_short"] = node.report()
report["marker_after_short"] = os.path.exists(MARKER)

# The first announcement, then heartbeats with the same checksum every 2 s.
mark = node.mark()
announce(0x12345678)
node.wait_for("BUS SYNC", after=mark)
wait_gone(MARKER)
report["marker_after_first"] = os.path.exists(MARKER)
for _ in range(3):
    time.sleep(2.0)
    announce(0x12345678)

# Two modules waiting for a sync request.
time.sleep(0.5)
event("sync queued")
node.command("sync 53\nsync 54")                 # one write: both queued before the next run

# Silence until the bridge is declared gone, then back with the same checksum, then a new one.
node.wait_for("CORE AllUnavailable", timeout=20)
event("gone reported")
time.sleep(1.0)
mark = node.mark()
announce(0x12345678)
node.wait_for("BUS SYNC", after=mark)
time.sleep(1.0)
mark = node.mark()
announce(0x0BADCAFE)
node.wait_for("BUS SYNC", after=mark)
time.sleep(0.5)

# Minute ticks: the fifth asks the bus for a re-sync. A heartbeat first, so that the bridge stays
# present through them however slowly they go.
mark = node.mark()
announce(0x0BADCAFE)
node.wait_for("CORE ServiceProvider available=1 checksum=badcafe", after=mark)
mark = node.mark()
ticks = node.log().count("Increase counter!")     # the node's own minute ticks count as well
while ticks < 4:
    node.command("minute")
    wait_log("Increase counter!", ticks + 1)
    ticks = node.log().count("Increase counter!")
report["after_four_minutes"] = node.report()[mark:]
node.command("minute")
node.wait_for("BUS SYNC", after=mark)
# The four re-syncs whole on the bus: the first announcement, the return, the new checksum, the tick.
watcher.wait_until(lambda frames: resyncs_seen() >= 4, timeout=20)

report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
report["rc"] = node.stop()
report["lines"] = node.report()
report["log"] = node.log()
print("REPORT " + json.dumps(report))
'''


def run_scenario() -> dict:
    result = run_python_in_box(SCENARIO, args=[manufacturer_word().hex()], timeout=120)
    return road.report_of(result)


def node_messages(frames: list) -> list:
    """The node's messages (source 0, address claims left out), fast packets joined:
    (time, pgn, destination, priority, payload)."""
    assembler = n2k.FastPacketAssembler()
    messages = []
    for stamp, can_id, data in frames:
        if can_id < 0:
            continue
        ident = n2k.decode_id(can_id)
        if ident.source != 0 or ident.pgn == 60928:
            continue
        payload = bytes.fromhex(data)
        if ident.pgn == 126720:
            payload = assembler.add((ident.pgn, ident.destination), payload)
            if payload is None:
                continue
        messages.append((stamp, ident.pgn, ident.destination, ident.priority, payload))
    return messages


def header(message_id: int, sub_id: int) -> bytes:
    return manufacturer_word() + b"\xFF\xFF" + message_id.to_bytes(3, "little") + bytes([0xF0, 0xFF, 0, sub_id])


def with_crc(payload: bytes) -> bytes:
    crc = proprietary_crc(payload) & 0xFFFF
    return payload[:2] + crc.to_bytes(2, "little") + payload[4:]


def resync_requests() -> list:
    """The four requests of one re-sync: (pgn, destination, priority, payload)."""
    return [
        (59904, 255, None, bytes([0x00, 0xEE, 0x00])),  # ISO request for the address claims
        (126720, 255, 7, with_crc(header(BOOTLOADING, 176) + b"\xFF")),
        (126720, 255, 7, with_crc(header(NETWORK_MANAGEMENT, 2))),
        (126720, 255, 7, with_crc(header(NETWORK_MANAGEMENT, 18))),
    ]


def test_bridge_announcement_silence_and_return_on_the_bus():
    report = run_scenario()
    lines = report["lines"]
    assert report["rc"] == 0 and lines[-1] == "STOPPED"
    events = {name: stamp for stamp, name in report["events"]}

    # The short frame was refused with a log line and changed nothing.
    assert not any(line.startswith(("CORE", "BUS")) for line in report["after_short"])
    assert "Malformed MFD network management from address 35 (16 bytes)" in report["log"]
    assert report["marker_after_short"] is True
    # The first announcement removed the graphics package's first-use marker.
    assert report["marker_after_first"] is False

    core_lines = [line for line in lines if line.startswith(("CORE", "BUS"))]
    present = f"CORE ServiceProvider available=1 checksum=12345678 address={BRIDGE} unit=5 service=1"
    assert core_lines == [
        # First announcement: the cache is reset and the bus re-synced.
        present, "CORE ResetCache", "BUS SYNC",
        # Heartbeats: passed on, nothing else.
        present, present, present,
        # Silence: declared gone once.
        f"CORE ServiceProvider available=0 checksum=12345678 address={BRIDGE} unit=5 service=1",
        "CORE AllUnavailable",
        # Back with the same checksum: one re-sync.
        present, "BUS SYNC",
        # A new checksum: cache reset and re-sync.
        f"CORE ServiceProvider available=1 checksum=badcafe address={BRIDGE} unit=5 service=1",
        "CORE ResetCache", "BUS SYNC",
        # A heartbeat, then the fifth minute tick (the bridge is still present).
        f"CORE ServiceProvider available=1 checksum=badcafe address={BRIDGE} unit=5 service=1",
        "BUS SYNC",
    ]
    assert "BUS SYNC" not in report["after_four_minutes"]
    counter = [line.split(" ", 3)[3] for line in report["log"].splitlines()
               if "Increase counter!" in line or "it's time to re-sync!" in line]
    assert counter[:6] == ["Increase counter! "] * 5 + ["Re-sync counter is 5 it's time to re-sync!"], counter

    # Gone at the first one-second tick 10 s or more after the last announcement, as the node's log
    # tells: the core's time of the last heartbeat, of each tick and of the loss. A loaded box may
    # run the ticks late; whenever they run, the tick before the one that found the bridge gone
    # was posted less than 10 s after the heartbeat (it found the bridge still there).
    log = report["log"]
    gone = log_times(log, "No heartbeat from Service Provider")
    assert len(gone) == 1, gone
    last_heartbeat = max(t for t in log_times(log, "service available received") if t < gone[0])
    silence = gone[0] - last_heartbeat
    assert silence >= 9.999, silence
    before_gone = log[:log.index("No heartbeat from Service Provider")]
    ticks = [t - last_heartbeat for t in log_times(before_gone, "Second tick ") if t >= last_heartbeat]
    print("ticks after the last heartbeat: %s; gone after %.3f s" % (["%.3f" % t for t in ticks], silence))
    assert ticks, "no tick between the last heartbeat and the loss"
    # The heartbeat's line comes just before the core reads its clock for it: a few milliseconds.
    assert len(ticks) < 2 or ticks[-2] < 10.0 + 0.05, ticks

    messages = node_messages(report["frames"])
    expected = []
    for _ in range(4):  # first announcement, return, new checksum, fifth minute tick
        expected += resync_requests()
    syncs = [(pgn, destination, payload) for _, pgn, destination, _, payload in messages
             if pgn == 126720 and destination in (53, 54)]
    others = [m for m in messages if m[1] in (59904, 126720) and m[2] == 255]
    assert len(others) == len(expected)
    for got, want in zip(others, expected):
        _, pgn, destination, priority, payload = got
        assert (pgn, destination, payload) == (want[0], want[1], want[3])
        if want[2] is not None:
            assert priority == want[2]

    # The sync queue: one sub-id 18 request to each queued address, in queue order, one a run.
    sync_request = with_crc(header(NETWORK_MANAGEMENT, 18))
    assert syncs == [(126720, 53, sync_request), (126720, 54, sync_request)]
    sync_times = [m[0] for m in messages if m[1] == 126720 and m[2] in (53, 54)]
    assert sync_times[0] >= events["sync queued"] - 0.05
    # The next periodic run, 20 ms later, as the node's log tells (each request is logged with what
    # is left in the queue as it goes; on the wire, a late first request can close up the gap). Two
    # requests of one run are logged within the same millisecond or the next.
    assert [line.split("DEBUG ", 1)[1] for line in report["log"].splitlines()
            if "Size on sync queue" in line] == [" Size on sync queue 1", " Size on sync queue 0"]
    queued = log_times(report["log"], "Size on sync queue")
    assert queued[1] - queued[0] >= 0.005, queued
