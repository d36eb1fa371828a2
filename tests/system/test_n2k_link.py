"""The NMEA 2000 link on a real SocketCAN interface inside the box: the link test program
(n2k_link_node) runs the daemon's Communicator, while raw CAN sockets play the other nodes."""

import re

import pytest

import road
from box import BUILD_DIR, run_python_in_box, scaled
from link_node import decode_name, log_times, proprietary_crc

NODE = BUILD_DIR / "tests" / "n2k_link_node"

pytestmark = pytest.mark.skipif(not NODE.exists(), reason="n2k_link_node is not built")

PRELUDE = r'''
import json, os, subprocess, sys, time
import n2k
from box import scaled
from link_node import LinkNode, BusWatcher
report = {}
def frames_of(watcher):
    return [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
def wait_frames(watcher, predicate, timeout=10):
    """The frames once ``predicate(frames)`` holds, or as they are after ``timeout`` (scaled): the
    checks of the report tell what was missing."""
    try:
        watcher.wait_until(predicate, timeout)
    except TimeoutError:
        pass
    return frames_of(watcher)
def finish(node):
    report["lines"] = node.report()
    report["rc"] = node.stop()
    report["lines_after_stop"] = node.report()
    report["log"] = node.log()
'''

EPILOGUE = r'''
print("REPORT " + json.dumps(report))
'''

CLAIM_ID = 0x18EEFF00  # PGN 60928, priority 6, to 255; the source is added


def manufacturer_code() -> int:
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return int(re.search(r"^QEL_NMEA_MANUFACTURER_CODE:\w+=(\d+)", cache, re.M).group(1))


def run_scenario(body: str, timeout: int = 90, **kwargs) -> dict:
    result = run_python_in_box(PRELUDE + body + EPILOGUE, timeout=timeout, **kwargs)
    return road.report_of(result)


def test_claims_address_zero_and_sends_nothing_else_before_the_claim():
    report = run_scenario(r'''
watcher = BusWatcher("vcan0")
node = LinkNode(identity=0x1ABCDE, trace=True)    # the real start delay of 5 s
node.command("counters")                          # answered while the start waits
node.send(126993, 7, 255, 0, bytes(range(8)))     # before the claim: must never reach the bus
node.wait_for("CLAIMED", timeout=30)
time.sleep(0.5)
node.send(126993, 7, 255, 0, bytes(range(8, 16)))
watcher.wait_until(lambda frames: any(f[1] == 0x1DF01100 for f in frames))
time.sleep(0.5)                                   # anything that should not come would by now
report["frames"] = frames_of(watcher)
finish(node)
''')
    lines = report["lines"]
    assert report["rc"] == 0 and report["lines_after_stop"][-1] == "STOPPED"
    # The loop kept serving while the start waited for its delay.
    counters = next(i for i, line in enumerate(lines) if line.startswith("COUNTERS"))
    assert counters < lines.index("LINK UP")
    assert "CLAIMED 0" in lines

    frames = report["frames"]
    claims = [f for f in frames if f[1] == CLAIM_ID]
    assert len(claims) == 2
    # 250 ms from the moment the first claim left the send queue, as the node's log tells (on the
    # wire, the first claim may leave late on a loaded box and shorten the gap seen there).
    claimed = log_times(report["log"], "Sending address claim: 0")
    assert len(claimed) == 2, claimed
    assert claimed[1] - claimed[0] >= 0.249, claimed
    # Nothing but the two claims before the claim succeeded; afterwards the second heartbeat only.
    assert [f[1] for f in frames] == [CLAIM_ID, CLAIM_ID, 0x1DF01100]
    assert frames[2][2] == bytes(range(8, 16)).hex()
    for _, _, data in claims:
        assert decode_name(bytes.fromhex(data)) == {
            "identity": 0x1ABCDE, "manufacturer": manufacturer_code(), "instance": 0,
            "function": 130, "reserved": 0, "class": 25, "system": 0, "industry": 4, "arbitrary": 1,
        }


def test_competing_claims_and_a_commanded_address():
    report = run_scenario(r'''
node = LinkNode(identity=0x1ABCDE, start_delay_ms=200, trace=True)
node.wait_for("CLAIMED 0")
watcher = BusWatcher("vcan0")
peer = n2k.CanSocket("vcan0")
# A lower NAME takes address 0: the node moves to address 1 (two claims of it).
peer.send(n2k.encode_id(60928, 0), bytes(8))
node.wait_for("CLAIMED 1")
def claims_of_1(frames):
    return [f for f in frames if f[1] == 0x18EEFF01 and f[2] != bytes([0xFF] * 8)]
report["after_lower"] = wait_frames(watcher, lambda frames: len(claims_of_1(frames)) >= 2)
# A higher NAME claims address 1: the node defends it (a third claim of it).
mark = node.mark()
peer.send(n2k.encode_id(60928, 1), bytes([0xFF] * 8))
report["after_higher"] = wait_frames(watcher, lambda frames: len(claims_of_1(frames)) >= 3)
time.sleep(0.5)                                   # a node that gave the address up would say so by now
report["lines_after_higher"] = node.report()[mark:]
report["name"] = next(f[2] for f in report["after_lower"] if f[1] == 0x18EEFF01)
name = bytes.fromhex(report["name"])
# Commanded addresses: another NAME, an address out of range, then the node's own NAME.
other = bytes([name[0] ^ 1]) + name[1:]
peer.send_message(65240, other + bytes([50]), source=35, priority=6, fast=True)
peer.send_message(65240, name + bytes([253]), source=35, priority=6, fast=True)
time.sleep(0.5)
report["lines_before_command"] = node.report()
peer.send_message(65240, name + bytes([42]), source=35, priority=6, fast=True)
node.wait_for("CLAIMED 42")
report["frames"] = wait_frames(watcher, lambda frames: len([f for f in frames if f[1] == 0x18EEFF2A]) >= 3)
finish(node)
''')
    name = report["name"]

    def claims_of(frames, address):
        # The node's claims only: the peer's own claims are on the bus too.
        return [f for f in frames if f[1] == CLAIM_ID | address and f[2] == name]

    after_lower = report["after_lower"]
    assert len(claims_of(after_lower, 1)) == 2
    # 250 ms between them, from the moment the first left the send queue (the node's log).
    claimed = log_times(report["log"], "Sending address claim: 1")
    assert len(claimed) >= 2 and claimed[1] - claimed[0] >= 0.249, claimed
    # Defended: one more claim of address 1, and the node keeps it.
    assert len(claims_of(report["after_higher"], 1)) == 3
    assert not any(line.startswith("UNCLAIMED") for line in report["lines_after_higher"])
    # Commands for another NAME or for address 253 change nothing.
    assert not any(line in ("CLAIMED 50", "CLAIMED 253") for line in report["lines_before_command"])
    assert not claims_of(report["frames"], 50) and not claims_of(report["frames"], 253)
    # Obeyed: claimed at once, again by the next step, and once more after the wait.
    assert len(claims_of(report["frames"], 42)) == 3
    assert "CLAIMED 42" in report["lines"]
    assert "Commanded source address from 35" in report["log"]


def test_link_follows_the_interface_without_leaking_descriptors():
    report = run_scenario(r'''
def ip(*args):
    subprocess.run(["ip", "link", *args], check=True)

node = LinkNode(start_delay_ms=int(1000 * scaled(1)))  # long enough to be cancelled on a slow box
node.wait_for("CLAIMED 0")

def starts():
    return node.log().count("Starting CAN on interface vcan0")

def settled_fd_count(expected=0):
    # The least count over a second (scaled), or the first at most ``expected``: a descriptor the
    # link holds for a moment (a query in flight) is not a leak; a leaked descriptor stays in every
    # reading.
    counts = []
    for _ in range(int(10 * scaled(1))):
        counts.append(node.fd_count())
        if counts[-1] <= expected:
            break
        time.sleep(0.1)
    return min(counts)

report["fds"] = [settled_fd_count()]
report["down_after"] = []
report["late_removals"] = 0
for cycle in range(4):
    mark = node.mark()
    removed = time.monotonic()
    ip("del", "vcan0")
    node.wait_for("LINK DOWN", after=mark, timeout=10)
    report["down_after"].append(time.monotonic() - removed)
    mark = node.mark()
    begun = starts()
    ip("add", "vcan0", "type", "vcan")            # comes back down; the node brings it up
    if cycle == 2:
        # Gone again while the delayed start waits: remove it as soon as the start has begun. A
        # removal that a busy box made too late finds the link up and takes it down: then again.
        for attempt in range(5):
            deadline = time.monotonic() + scaled(10)
            while starts() == begun and time.monotonic() < deadline:
                time.sleep(0.02)
            cancelled = node.log().count("vcan0: start cancelled")
            ip("del", "vcan0")
            deadline = time.monotonic() + scaled(10)
            while (node.log().count("vcan0: start cancelled") == cancelled
                   and "LINK DOWN" not in node.report()[mark:] and time.monotonic() < deadline):
                time.sleep(0.02)
            late = "LINK DOWN" in node.report()[mark:]
            mark = node.mark()
            begun = starts()
            ip("add", "vcan0", "type", "vcan")
            if not late:
                break
            report["late_removals"] += 1
    node.wait_for("LINK UP", after=mark, timeout=10)
    time.sleep(0.3)
    report["fds"].append(settled_fd_count(report["fds"][0]))
peer = n2k.CanSocket("vcan0")
peer.send(n2k.encode_id(126993, 35, priority=7), bytes(range(8)))
node.wait_for("RX 126993 35 255")
finish(node)
''', timeout=120)
    assert report["rc"] == 0
    # The link stops within the supervision period (50 ms), seen here with a generous margin: the
    # box's one CPU may be starved for seconds on a loaded host.
    assert all(delay < scaled(5.0) for delay in report["down_after"]), report["down_after"]
    # Every start opens one socket and every stop closes it again.
    assert len(set(report["fds"])) == 1, report["fds"]
    assert "vcan0: start cancelled" in report["log"]
    # The claim survives the outages: no new claim, no loss of the address.
    assert not any(line.startswith("UNCLAIMED") for line in report["lines"])
    assert report["lines"].count("LINK UP") == 5 + report["late_removals"]


def test_fast_packets_round_trip_through_the_socket():
    report = run_scenario(r'''
node = LinkNode(start_delay_ms=int(1000 * scaled(1)))  # long enough to be cancelled on a slow box
node.wait_for("CLAIMED 0")

def starts():
    return node.log().count("Starting CAN on interface vcan0")

watcher = BusWatcher("vcan0")
peer = n2k.CanSocket("vcan0")
incoming = bytes([0xFE, 0x9F, 0xFF, 0xFF]) + bytes(range(36))
peer.send_message(126720, incoming, source=35, priority=7, destination=0, fast=True)
peer.send_message(126720, incoming, source=35, priority=7, destination=7, fast=True)   # another node's
info = bytes(range(134))
peer.send_message(126996, info, source=35, priority=6, fast=True)
node.wait_for("RX 126996")
report["rx"] = [l for l in node.report() if l.startswith("RX ")]
outgoing = bytes([0xFE, 0x9F, 0xFF, 0xFF]) + bytes(range(100, 126))
node.send(126720, 7, 35, 3, outgoing)
node.send(126720, 7, 35, 3, bytes(range(223)))
node.send(126720, 7, 35, 3, bytes(224))                 # over the fast-packet limit
node.send(126993, 7, 255, 0, bytes(8))                  # a marker after it
watcher.wait_until(lambda frames: any(f[1] == 0x1DF01100 for f in frames))
report["frames"] = frames_of(watcher)
report["outgoing"] = outgoing.hex()
finish(node)
''')
    incoming = bytes([0xFE, 0x9F, 0xFF, 0xFF]) + bytes(range(36))
    assert report["rx"] == [
        f"RX 126720 35 0 7 3 {incoming.hex().upper()}",
        f"RX 126996 35 255 6 3 {bytes(range(134)).hex().upper()}",
    ]

    import n2k
    # The node's frames from the first proprietary one on (its last claim may be seen before it).
    sent = [(can_id, bytes.fromhex(data)) for _, can_id, data in report["frames"]
            if can_id & 0xFF == 0 and can_id != CLAIM_ID]
    assert [can_id for can_id, _ in sent] == [0x1DEF2300] * (1 + 4) + [0x1DEF2300] * 32 + [0x1DF01100]
    assembler = n2k.FastPacketAssembler()
    messages = [m for m in (assembler.add("node", data) for _, data in sent[:-1]) if m is not None]
    assert len(messages) == 2
    outgoing = bytes.fromhex(report["outgoing"])
    for payload, original in zip(messages, [outgoing, bytes(range(223))]):
        crc = proprietary_crc(original)
        assert payload[:2] == original[:2] and payload[4:] == original[4:]
        assert payload[2:4] == bytes([crc & 0xFF, (crc >> 8) & 0xFF])
    assert "ERROR" in report["log"]


def test_link_drives_a_kernel_can_device_through_an_slcan_adapter():
    report = run_scenario(r'''
from slcan_adapter import SlcanAdapter

def details():
    out = subprocess.run(["ip", "-details", "-json", "link", "show", "slcan0"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)[0]

with SlcanAdapter("slcan0") as adapter:
    adapter.clear()
    node = LinkNode(interface="slcan0", start_delay_ms=200)
    node.wait_for("CLAIMED 0")
    report["running"] = details()
    adapter.inject(0x1DF01123, bytes(range(8)))
    node.wait_for("RX 126993 35 255")
    adapter.wait_until(lambda commands: len([c for c in commands if c.startswith("T18EEFF008")]) >= 2)
    report["commands"] = adapter.commands()
    adapter.clear()
    finish(node)
    adapter.wait_until(lambda commands: "C" in commands)
    report["commands_after_stop"] = adapter.commands()
    report["stopped"] = details()
''', modules=["slcan"])
    assert report["rc"] == 0
    log = report["log"]
    assert "slcan0: bitrate set to 250000" in log
    assert "slcan0: started." in log and "slcan0: stopped" in log
    assert "no CAN controller link data" not in log   # a real controller: nothing emulated
    # The bit rate reached the adapter before the channel was opened, and the claims went out.
    commands = report["commands"]
    assert "S5" in commands and "O" in commands
    assert commands.index("S5") < commands.index("O")
    claims = [c for c in commands if c.startswith("T18EEFF008")]
    assert len(claims) == 2
    info = report["running"]["linkinfo"]["info_data"]
    assert info["bittiming_bitrate"] == 250000
    assert info["state"] == "ERROR-ACTIVE"
    assert "UP" in report["running"]["flags"]
    # Stopping the link closes the channel and brings the device down.
    assert report["commands_after_stop"] == ["C"]
    assert report["stopped"]["linkinfo"]["info_data"]["state"] == "STOPPED"
    assert "UP" not in report["stopped"]["flags"]


def test_proprietary_crc_matches_the_worked_example():
    # A 7-byte payload whose bytes 4 to 6 are "abc" forms the single word 0xFF636261.
    assert proprietary_crc(b"\xFE\x9F\xFF\xFFabc") == 0x6E4026EC
