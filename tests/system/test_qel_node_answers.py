"""The real daemon answers the bus as an NMEA 2000 node: `qel -c vcan0` with the unit's fixture
files claims its address, and a peer on vcan0 asks it with ISO requests and group functions for
its product information, configuration information and PGN lists, asks for a PGN it does not
offer, tries to change its heartbeat interval and changes its device instance. Every answer is
checked byte for byte as it appeared on the bus, and the heartbeat that follows still carries its
60 s interval."""

import json

import pytest

import n2k
from box import scaled
from link_node import proprietary_crc
# The example unit of the bus test (examples/unit-root): product code 4321, load equivalency 2,
# image version 2.5.7, serial number 1193046 without the maker's ids.
from test_qel_bus import (DEVICE_INFO, IMAGE_VERSION, SERIAL_NUMBER, manufacturer_code, require_qel,
                          scenario_report, unit_files)

CLAIM = 60928
PEER = 0x23

# (event name, PGN, payload, answers) the peer sends to the daemon's address, in this order, each
# once the daemon has sent as many messages as the one before is answered with, and half a second
# more. 59904 goes as a single frame, 126208 as a fast packet.
REQUESTS = [
    ("iso_product", 59904, "14f001", 1),
    ("iso_configuration", 59904, "16f001", 1),
    ("iso_lists", 59904, "00ee01", 2),
    ("iso_proprietary", 59904, "00ef01", 1),
    ("iso_unknown", 59904, "06fd01", 1),
    # Request group function for the product information whose certification level is 2.
    ("gf_product", 126208, "0014f001ffffffffffff010702", 1),
    # ... whose NMEA 2000 version is 2000: refused with code 3.
    ("gf_product_mismatch", 126208, "0014f001ffffffffffff0101d007", 1),
    # Command group function: heartbeat interval 10000 ms.
    ("gf_heartbeat_interval", 126208, "0111f001ff01011027", 1),
    # Command group function: device instance lower 5.
    ("gf_instance", 126208, "0100ee00ff010305", 2),
]

SCENARIO = r'''
import json, signal, subprocess, sys, time, os
import n2k
from box import scaled
from link_node import BusWatcher
from road import claimed_address, wait_for_claims

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
LOG = "/var/log/qel.log"
REQUESTS = json.loads(sys.argv[1])
PEER = 0x23
report = {"events": {}}

watcher = BusWatcher("vcan0")
out = open("/tmp/qel.out", "w")
report["events"]["start"] = time.time()
proc = subprocess.Popen([QEL, "-c", "vcan0", "-t"], stdout=out, stderr=subprocess.STDOUT)
try:
    report["address"] = address = claimed_address(watcher, 30)
    if address is not None:
        # The second claim, 250 ms after the first, makes the address the node's own.
        wait_for_claims(watcher, 2, 30)
        # Opened only once the daemon has claimed its address and its link runs.
        peer = n2k.CanSocket("vcan0")
        time.sleep(0.5)
        for name, pgn, payload, count in REQUESTS:
            report["events"][name] = time.time()
            peer.send_message(pgn, bytes.fromhex(payload), source=PEER, priority=6, destination=address,
                              fast=pgn == 126208)
            # Its answers (heartbeats aside), however slowly they come; then room for any more.
            answer_by = time.time() + scaled(10)
            while time.time() < answer_by and len([m for m in n2k.recorded_messages(
                    watcher.frames(), address, report["events"][name]) if m[1].pgn != 126993]) < count:
                time.sleep(0.05)
            time.sleep(0.5)
        report["events"]["requests_done"] = time.time()
        # The first heartbeat is built 100 ms after start, before the claim, and is discarded; the
        # second follows 60 s later.
        deadline = report["events"]["start"] + scaled(90)
        while time.time() < deadline and not any(
                f[1] >= 0 and n2k.decode_id(f[1]).pgn == 126993 for f in watcher.frames()):
            time.sleep(0.2)
    report["events"]["end"] = time.time()
finally:
    proc.send_signal(signal.SIGINT)
    try:
        report["rc"] = proc.wait(scaled(10))
    except subprocess.TimeoutExpired:
        proc.kill()
        report["rc"] = "hung"
report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    require_qel()
    return scenario_report(SCENARIO, args=[json.dumps(REQUESTS)], files=unit_files(), timeout=150)


def node_messages(report: dict, start: str, end: str) -> list:
    """What the daemon sent between two events, fast packets joined:
    (time, pgn, destination, priority, payload)."""
    assembler = n2k.FastPacketAssembler()
    own = report["address"]
    first, last = report["events"][start], report["events"][end]
    messages = []
    for stamp, can_id, data in report["frames"]:
        if can_id < 0:
            continue
        ident = n2k.decode_id(can_id)
        if ident.source != own:
            continue
        payload = bytes.fromhex(data)
        if ident.pgn in n2k.DEFAULT_FAST_PGNS:
            payload = assembler.add((ident.pgn, ident.destination), payload)
            if payload is None:
                continue
        if first <= stamp < last:
            messages.append((stamp, ident.pgn, ident.destination, ident.priority, payload))
    return messages


def answers(report: dict, name: str) -> list:
    """(pgn, destination, priority, payload) of what answered one request: until the next one."""
    names = [request[0] for request in REQUESTS] + ["requests_done"]
    following = names[names.index(name) + 1]
    return [(pgn, destination, priority, payload)
            for _, pgn, destination, priority, payload in node_messages(report, name, following) if pgn != 126993]


def text32(text: str) -> bytes:
    return text.encode() + b"\x00" + b"\xff" * (31 - len(text))


def own_name(device_instance: int = 0) -> bytes:
    maker = manufacturer_code()
    identity = SERIAL_NUMBER
    return bytes([identity & 0xFF, (identity >> 8) & 0xFF, ((identity >> 16) & 0x1F) | ((maker & 0x7) << 5),
                  maker >> 3, device_instance, 130, 25 << 1, 0x80 | 4 << 4])


PRODUCT_INFORMATION = (bytes([0x34, 0x08, 0xE1, 0x10]) + text32(DEVICE_INFO["name"])
                       + text32("Ver:" + IMAGE_VERSION) + text32("100") + text32(str(SERIAL_NUMBER)) + bytes([2, 2]))
CONFIGURATION_INFORMATION = b"\x0b\x01WebServer\x0b\x01         \x0b\x01QUARNDELL"
TRANSMIT_LIST = bytes.fromhex("00" "00ee00" "00ea00" "00e800" "00ee01" "14f001" "16f001" "00ed01" "00ef01"
                              "00ec00" "00eb00" "11f001" "08f001")
RECEIVE_LIST = bytes.fromhex("01" "00ee00" "00ea00" "14f001" "d8fe00" "00ed01" "00ef01" "00eb00" "00ec00"
                             "07f001" "09f001" "0af001" "11f201" "14f201")


def test_iso_requests_are_answered_from_the_real_daemon(report):
    assert report["rc"] == 0
    assert report["address"] is not None, "no address claim within 30 s"
    assert answers(report, "iso_product") == [(126996, 255, 6, PRODUCT_INFORMATION)]
    assert answers(report, "iso_configuration") == [(126998, 255, 6, CONFIGURATION_INFORMATION)]
    assert answers(report, "iso_lists") == [(126464, PEER, 6, TRANSMIT_LIST), (126464, PEER, 6, RECEIVE_LIST)]
    assert answers(report, "iso_unknown") == [(59392, PEER, 6, bytes.fromhex("01ffffffff06fd01"))]

    [(pgn, destination, priority, payload)] = answers(report, "iso_proprietary")
    assert (pgn, destination, priority) == (126720, 255, 7)
    word = (manufacturer_code() | 0x3 << 11 | 4 << 13).to_bytes(2, "little")
    assert payload[:2] == word and payload[4:] == bytes.fromhex("00ef010fff0000")
    assert int.from_bytes(payload[2:4], "little") == proprietary_crc(payload) & 0xFFFF


def test_group_functions_are_answered_and_the_heartbeat_keeps_its_interval(report):
    assert report["address"] is not None
    assert answers(report, "gf_product") == [(126996, 255, 6, PRODUCT_INFORMATION)]
    # Addressed and not matching: acknowledged with parameter code 3, nothing else.
    assert answers(report, "gf_product_mismatch") == [(126208, PEER, 3, bytes.fromhex("0214f001000103"))]
    # The heartbeat interval cannot be commanded: PGN error 4, parameter error 5.
    assert answers(report, "gf_heartbeat_interval") == [(126208, PEER, 3, bytes.fromhex("0211f001040105"))]
    # The device instance can: acknowledged, then claimed with the new NAME.
    assert answers(report, "gf_instance") == [(126208, PEER, 3, bytes.fromhex("0200ee00000100")),
                                              (CLAIM, 255, 6, own_name(device_instance=5))]

    heartbeats = [(stamp, priority, payload) for stamp, pgn, _, priority, payload
                  in node_messages(report, "start", "end") if pgn == 126993]
    assert heartbeats, "no heartbeat on the bus within 90 s (times the time scale) of the start"
    stamp, priority, payload = heartbeats[0]
    assert stamp > report["events"]["gf_heartbeat_interval"]
    # 60 s after the daemon's start, which lies between the test's start stamp and the node's
    # first claim; a loaded box may deliver it late, but not by minutes.
    first_claim = min(t for t, can_id, _ in report["frames"]
                      if can_id >= 0 and n2k.decode_id(can_id).pgn == CLAIM)
    assert stamp - report["events"]["start"] >= 59.5
    assert stamp - first_claim <= 60 + scaled(15)
    assert priority == 7
    # Interval 60000 ms; counter 1, as the first heartbeat went before the claim; controller 2
    # state 3 and equipment status 0 around the CAN controller's state.
    assert payload[:3] == bytes([0x60, 0xEA, 0x01])
    assert payload[3] & 0xFC == 0xCC
    assert payload[4:] == b"\xff" * 4
