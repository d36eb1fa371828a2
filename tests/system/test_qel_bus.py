"""The real daemon on a CAN bus inside the box: `qel -c vcan0` with the unit's fixture files claims
an address with the NAME of its production data, defends it and gives it up by the rules of the
address claim, and follows a scripted display bridge: the bridge's service announcement (network
management sub-id 1, a PGN 126720 fast packet with the payload CRC) makes it re-sync the bus, the
bridge's status updates (message id 400001) fill the channel cache, and the bridge's silence and
return are followed with further re-syncs."""

import json
import re

import pytest

import n2k
import road
from box import BUILD_DIR, example_unit_files, run_python_in_box, sanitized_build, SANITIZER_REASON
from link_node import decode_name, proprietary_crc
from skips import environment_skip

QEL = BUILD_DIR / "daemon" / "qel"

CLAIM = 60928
BRIDGE = 0x23
NETWORK_MANAGEMENT = 400000
STATUS_UPDATE = 400001
BOOTLOADING = 200100
CHECKSUM = 0x1234ABCD

# The example unit's device information (a unit without the maker's ids), image version and
# production data.
DEVICE_INFO_FILE = "/etc/ostrel/arvelo/qel-device-info.json"
IMAGE_VERSION_FILE = "/etc/ostrel/arvelo/image-version"
PRODUCTION_DATA_FILE = "/var/lib/qel/productiondata/serialNumber.json"
UNIT_FILES = example_unit_files(DEVICE_INFO_FILE, IMAGE_VERSION_FILE, PRODUCTION_DATA_FILE)
DEVICE_INFO = json.loads(UNIT_FILES[DEVICE_INFO_FILE])
IMAGE_VERSION = UNIT_FILES[IMAGE_VERSION_FILE].strip()
SERIAL_NUMBER = int(json.loads(UNIT_FILES[PRODUCTION_DATA_FILE])["serialNr"])  # the NAME's identity number

# Channels 7 and 12 are reported by the bridge below; channel 20 never is.
SIGNAL_INFO = [
    {"signalId": 7, "description": "Deck light", "channelType": 0},
    {"signalId": 12, "description": "Cabin dimmer", "channelType": 3},
    {"signalId": 20, "description": "Bilge pump", "channelType": 0},
]

MARKER = "/var/lib/qel/graphics/web/is_not_used"

SCENARIO = r'''
import json, os, signal, subprocess, sys, time
import n2k
from box import scaled
from link_node import BusWatcher, proprietary_crc
from road import QEL_LOG as LOG, is_resync_request, wait_for_log, wait_gone

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
MARKER = "/var/lib/qel/graphics/web/is_not_used"
WORD = bytes.fromhex(sys.argv[1])
BRIDGE = 0x23
CLAIM = 60928
report = {"events": {}}

def event(name):
    report["events"][name] = time.time()

def proprietary(message_id, sub_id, payload):
    data = bytearray(WORD + b"\xFF\xFF" + message_id.to_bytes(3, "little") + bytes([0x05, 0xFF, 0, sub_id]))
    data += payload
    data[2:4] = (proprietary_crc(bytes(data)) & 0xFFFF).to_bytes(2, "little")
    return bytes(data)

def announce():
    payload = bytes([0]) + (0x1234ABCD).to_bytes(4, "little") + bytes([1])
    peer.send_message(126720, proprietary(400000, 1, payload), source=BRIDGE, priority=7, fast=True)

def wait_frame(predicate, after, timeout):
    deadline = time.time() + scaled(timeout)
    while time.time() < deadline:
        for stamp, can_id, data in watcher.frames():
            if stamp >= after and can_id >= 0 and predicate(n2k.decode_id(can_id), data):
                return stamp, can_id, data
        time.sleep(0.05)
    return None

def wait_resync(source, after, timeout=10):
    """Whether the last request of a re-sync (network management sub-id 18 to everyone) came since
    ``after`` within ``timeout`` seconds (scaled)."""
    deadline = time.time() + scaled(timeout)
    while time.time() < deadline:
        for _, ident, payload in n2k.recorded_messages(watcher.frames(), source, after):
            if is_resync_request(ident, payload):
                return True
        time.sleep(0.05)
    return False

watcher = BusWatcher("vcan0")
out = open("/tmp/qel.out", "w")
event("start")
proc = subprocess.Popen([QEL, "-c", "vcan0", "-d"], stdout=out, stderr=subprocess.STDOUT)
try:
    first = wait_frame(lambda ident, data: ident.pgn == CLAIM, report["events"]["start"], 30)
    report["claimed"] = first is not None
    if first is not None:
        name = first[2]
        address = n2k.decode_id(first[1]).source
        report["name"], report["address"] = name.hex(), address
        # Opened only once the daemon has claimed its address and its link runs.
        peer = n2k.CanSocket("vcan0")
        time.sleep(1.0)
        # A node with a higher NAME claims the address: the daemon defends it.
        event("higher")
        peer.send(n2k.encode_id(CLAIM, address), bytes([0xFF] * 8))
        wait_frame(lambda ident, data: ident.pgn == CLAIM and data == name and ident.source == address,
                   report["events"]["higher"], 5)
        time.sleep(0.5)
        # A node with a lower NAME claims it: the daemon moves on to another address.
        event("lower")
        peer.send(n2k.encode_id(CLAIM, address), bytes(8))
        moved = wait_frame(lambda ident, data: ident.pgn == CLAIM and data == name and ident.source != address,
                           report["events"]["lower"], 5)
        report["moved"] = None if moved is None else n2k.decode_id(moved[1]).source
        time.sleep(1.0)
        report["marker_before"] = os.path.exists(MARKER)

        # The bridge announces its service: re-sync.
        event("announce")
        announce()
        wait_resync(report["moved"], report["events"]["announce"])
        wait_gone(MARKER)
        report["marker_after"] = os.path.exists(MARKER)

        # The bridge reports channels 7 (on) and 12 (dimmer on at 40 %), then falls silent.
        event("status")
        peer.send_message(126720, proprietary(400001, 1, bytes([0x5A, 2, 5, 7, 0, 0, 0x01, 6, 12, 0, 3, 0x01, 40])),
                          source=BRIDGE, priority=7, fast=True)
        report["silence_noticed"] = wait_for_log("Channel in config missing status update. ReSync!", 30)
        wait_resync(report["moved"], report["events"]["status"])
        event("noticed")
        time.sleep(1.0)

        # The bridge returns with the same configuration: re-sync again.
        event("back")
        announce()
        wait_resync(report["moved"], report["events"]["back"])
        time.sleep(0.5)
    event("end")
finally:
    proc.send_signal(signal.SIGINT)
    try:
        report["rc"] = proc.wait(scaled(10))
    except subprocess.TimeoutExpired:
        proc.kill()
        report["rc"] = "hung"
report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
report["log"] = open(LOG, errors="replace").read() if os.path.exists(LOG) else ""
print("REPORT " + json.dumps(report))
'''


def manufacturer_code() -> int:
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return int(re.search(r"^QEL_NMEA_MANUFACTURER_CODE:\w+=(\d+)", cache, re.M).group(1))


def manufacturer_word() -> bytes:
    return (manufacturer_code() | (0x3 << 11) | (4 << 13)).to_bytes(2, "little")


@pytest.fixture(scope="module")
def report():
    require_qel()
    files = unit_files()
    files.update({"/var/lib/qel/graphics/web/signal-info.json": json.dumps(SIGNAL_INFO), MARKER: ""})
    return scenario_report(SCENARIO, args=[manufacturer_word().hex()], files=files, timeout=100)


def require_qel() -> None:
    """Skips a test of the daemon that cannot run here."""
    if sanitized_build():
        environment_skip(SANITIZER_REASON)
    if not QEL.exists():
        pytest.skip("qel is not built")


def unit_files() -> dict:
    """The unit's fixture files: its device information, image version and production data."""
    return dict(UNIT_FILES)


def scenario_report(scenario: str, **kwargs) -> dict:
    """Runs a scenario in the box and returns the JSON of its "REPORT " line."""
    return road.report_of(run_python_in_box(scenario, **kwargs))


def messages_of(frames: list, source: int, start: float, end: float) -> list:
    """The messages one node sent between two times, fast packets joined, address claims and
    heartbeats left out: (time, pgn, destination, priority, payload)."""
    return [(stamp, ident.pgn, ident.destination, ident.priority, payload)
            for stamp, ident, payload in n2k.recorded_messages(frames, source, start, end)
            if ident.pgn not in (CLAIM, 126993)]


def claims_of(frames: list, address: int, name: str, start: float, end: float) -> list:
    """The claims of one NAME for one address between two times."""
    claims = []
    for stamp, can_id, data in frames:
        if can_id < 0 or not start <= stamp < end or data != name:
            continue
        ident = n2k.decode_id(can_id)
        if ident.pgn == CLAIM and ident.source == address:
            claims.append(stamp)
    return claims


def header(message_id: int, sub_id: int) -> bytes:
    return manufacturer_word() + b"\xFF\xFF" + message_id.to_bytes(3, "little") + bytes([0xF0, 0xFF, 0, sub_id])


def with_crc(payload: bytes) -> bytes:
    return payload[:2] + (proprietary_crc(payload) & 0xFFFF).to_bytes(2, "little") + payload[4:]


RESYNC = [
    (59904, 255, bytes([0x00, 0xEE, 0x00])),  # every node: your address claim
    (126720, 255, with_crc(header(BOOTLOADING, 176) + b"\xFF")),  # every module: bootloader information
    (126720, 255, with_crc(header(NETWORK_MANAGEMENT, 2))),  # the bridge: service request
    (126720, 255, with_crc(header(NETWORK_MANAGEMENT, 18))),  # the bridge: every channel status again
]
# Asked of every alert source on a new configuration: alert configurations (126986), then the alerts
# themselves (126983); paced, so they may leave after the re-sync's window.
ALERT_REQUESTS = [
    (126208, 255, bytes([0x00]) + (pgn).to_bytes(3, "little") + b"\xFF" * 6 + b"\x00") for pgn in (126986, 126983)
]
# The module-status service asks the same two questions of the modules when the checksum changes.
MODULE_QUESTIONS = [RESYNC[1], RESYNC[3]]


def check_resync(messages: list) -> None:
    """The core's re-sync, in order, among the window's frames; anything else is one of the other
    questions a new configuration raises."""
    got = resync_of(messages)
    rest, position = list(got), 0
    for expected in RESYNC:
        assert expected in rest[position:], (expected, got)
        position = rest.index(expected, position)
        del rest[position]
    assert all(extra in MODULE_QUESTIONS + ALERT_REQUESTS for extra in rest), got


def resync_of(messages: list) -> list:
    return [(pgn, destination, payload) for _, pgn, destination, _, payload in messages]


def test_claims_with_the_production_identity_and_follows_competing_claims(report):
    assert report["rc"] == 0
    assert report["claimed"], "no address claim within 30 s"
    assert decode_name(bytes.fromhex(report["name"])) == {
        "identity": SERIAL_NUMBER, "manufacturer": manufacturer_code(), "instance": 0, "function": 130,
        "reserved": 0, "class": 25, "system": 0, "industry": 4, "arbitrary": 1,
    }
    frames, events, name, address = report["frames"], report["events"], report["name"], report["address"]
    # Defended against the higher NAME: claimed again, on the same address.
    assert claims_of(frames, address, name, events["higher"], events["lower"])
    # Yielded to the lower NAME: claimed another address and stayed off the first one.
    assert report["moved"] is not None and report["moved"] != address
    assert not claims_of(frames, address, name, events["lower"] + 0.1, events["end"])


def test_bridge_announcement_status_silence_and_return(report):
    frames, events = report["frames"], report["events"]
    own = report["moved"]
    assert own is not None
    log = report["log"]

    # The announcement: one re-sync, and the graphics package counts as used.
    announced = messages_of(frames, own, events["announce"], events["status"])
    check_resync(announced)
    after_announcement = resync_of(messages_of(frames, own, events["announce"], events["end"]))
    assert all(request in after_announcement for request in ALERT_REQUESTS), after_announcement
    assert all(priority == 7 for _, pgn, _, priority, _ in announced if pgn == 126720)
    assert report["marker_before"] is True and report["marker_after"] is False

    # Silence: the bridge is declared gone after its 10 s heartbeat time-out, the channels it
    # reported (and only those) miss their status, and the bus is re-synced.
    assert report["silence_noticed"], log[-3000:]
    assert "No heartbeat from Service Provider. Resetting cache and informing consumers!" in log
    silent = messages_of(frames, own, events["status"], events["back"])
    check_resync(silent)
    first_request = next(m for m in silent if resync_of([m]) == RESYNC[:1])
    assert first_request[0] - events["announce"] >= 9.0
    assert "Channel in config missing status update 7\n" in log
    assert "Channel in config missing status update 12\n" in log
    assert "Channel in config missing status update 20\n" not in log

    # The return: re-synced once more, without the cache being reset (same checksum).
    assert "Service provider was gone and came back. Force re-sync!" in log
    returned = messages_of(frames, own, events["back"], events["end"])
    check_resync(returned)
