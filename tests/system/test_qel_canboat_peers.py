"""Alerts and data items with peers whose frames come from canboatjs, an NMEA 2000 encoder and
decoder independent of the daemon's (tests/system/canboat, installed by scripts/setup.sh).

Inside the box: the real `qel -c vcan0` with a graphics package that declares a battery's voltage
and temperature, and one page on port 3000. A battery monitor claims its address and reports
battery 0 a few times with its temperature, then a few times without (the sensor gone: "not
available"). The display bridge announces its alert service, raises an alert and configures it
with the 20-byte Alert Configuration that canboatjs (and the providers built on it) send; the page
acknowledges the alert. Every frame of the peers is made by canboatjs on the host and replayed in
the box; the daemon's address claim and alert response are decoded by canboatjs on the host.

The test checks that the 20-byte configuration takes effect, that the alert response names the
daemon itself as the acknowledging node and goes out at priority 2, and that a temperature the
battery does not have never reaches the page as a value.
"""

import json
import shutil
import subprocess

import pytest

import road
from box import BUILD_DIR, HELPERS_DIR, run_python_in_box, scaled
from marks import NOT_SANITIZED
from link_node import decode_name
from n2k import decode_id

QEL = BUILD_DIR / "daemon" / "qel"
CANBOAT = HELPERS_DIR / "canboat"
NODE = shutil.which("node")

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
    pytest.mark.skipif(NODE is None, reason="node is not installed (Debian's nodejs, scripts/setup.sh)"),
    pytest.mark.skipif(not (CANBOAT / "node_modules").is_dir(),
                       reason="canboatjs is not installed: no tests/system/canboat/node_modules "
                              "(scripts/setup.sh runs npm ci there)"),
]

BRIDGE, BATTERY = 0x23, 0x31
ALERT, ALERT_RESPONSE, ALERT_CONFIGURATION, CLAIM = 126983, 126984, 126986, 60928

VOLTAGE_ITEM, TEMPERATURE_ITEM = 201, 203
DATA_ITEMS = [
    {"unique_n2k_id": str(VOLTAGE_ITEM), "primaryDataInstance": "0", "secondaryDataInstance": "255",
     "DeviceInstance": "4", "DataObject": "0", "pgn": "127508"},
    {"unique_n2k_id": str(TEMPERATURE_ITEM), "primaryDataInstance": "0", "secondaryDataInstance": "255",
     "DeviceInstance": "4", "DataObject": "2", "pgn": "127508"},
]
VOLTAGE_FORMAT, TEMPERATURE_FORMAT = 27, 22
TEMPERATURE_MK = 298150  # 298.15 K
NOT_AVAILABLE_MK = 0xFFFF * 10  # what the code would show as a value: 655.35 K

ALERT_ID = 0x1234
ALERT_SOURCE_NAME = 0x1234567890ABCDEF


def battery_status(voltage: float, current: float, temperature, sid: int) -> dict:
    fields = {"instance": 0, "voltage": voltage, "current": current, "sid": sid}
    if temperature is not None:
        fields["temperature"] = temperature  # left out: canboatjs sends "not available"
    return {"pgn": 127508, "prio": 6, "src": BATTERY, "dst": 255, "fields": fields}


def alert_head() -> dict:
    return {"alertType": "Warning", "alertCategory": "Technical", "alertSystem": 5, "alertSubSystem": 6,
            "alertId": ALERT_ID, "dataSourceNetworkIdName": str(ALERT_SOURCE_NAME), "dataSourceInstance": 7,
            "dataSourceIndexSource": 8, "alertOccurrenceNumber": 9}


PEER_MESSAGES = {
    "battery claim": [{"pgn": CLAIM, "prio": 6, "src": BATTERY, "dst": 255, "fields": {
        "uniqueNumber": 0x1BEEF, "manufacturerCode": "Victron Energy", "deviceInstanceLower": 4,
        "deviceInstanceUpper": 0, "deviceFunction": 170, "deviceClass": "Electrical Distribution",
        "systemInstance": 0, "industryGroup": "Marine", "arbitraryAddressCapable": "Yes"}}],
    "with temperature": [battery_status(12.8, -5.2, 298.15, 1)],
    "without temperature": [battery_status(12.9, -5.0, None, 2)],
    "alert": [{"pgn": ALERT, "prio": 2, "src": BRIDGE, "dst": 255, "fields": {
        **alert_head(), "temporarySilenceStatus": "No", "acknowledgeStatus": "No", "escalationStatus": "No",
        "temporarySilenceSupport": "Yes", "acknowledgeSupport": "Yes", "escalationSupport": "No",
        "triggerCondition": "Auto", "thresholdStatus": "Threshold Exceeded", "alertPriority": 3,
        "alertState": "Active"}}],
    "enable alert": [{"pgn": ALERT_CONFIGURATION, "prio": 6, "src": BRIDGE, "dst": 255, "fields": {
        **alert_head(), "alertControl": 1, "userDefinedAlertAssignment": 0, "reactivationPeriod": 10,
        "temporarySilencePeriod": 20, "escalationPeriod": 30}}],
}


def run_node(script: str, text: str) -> str:
    result = subprocess.run([NODE, str(CANBOAT / script)], input=text, capture_output=True, text=True,
                            cwd=CANBOAT, timeout=scaled(60))
    assert result.returncode == 0, result.stderr
    return result.stdout


def encode(messages: list) -> list:
    """canboatjs's encoding of each message: {"pgn", "length", "lines"}."""
    return [json.loads(line) for line in run_node("encode.js", json.dumps(messages)).splitlines()]


def decode(frames: list) -> list:
    """canboatjs's decoding of recorded frames ([time, CAN id, data in hex]), fast packets joined."""
    lines = "".join(f"({t:.6f}) vcan0 {can_id:08X}#{data.upper()}\n" for t, can_id, data in frames if can_id >= 0)
    return [json.loads(line) for line in run_node("decode.js", lines).splitlines()]


SCENARIO = r'''
import asyncio, functools, json, os, subprocess, time
import websockets
import n2k
import road
from box import scaled
from link_node import BusWatcher
from road import NETWORK_MANAGEMENT, claimed_address, proprietary, stop_daemon, wait_for_log
from road import page_command as command, read_page, subscription

PLAN = json.load(open("/tmp/plan.json"))
WORD = bytes.fromhex(PLAN["word"])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
LOG = "/var/log/qel.log"
report = {"steps": {}, "page": [], "marks": {}}

def replay(peer, name):
    """Puts canboatjs's frames of one group of messages on vcan0, as they are."""
    for line in PLAN["frames"][name]:
        can_id, data = line.split()[-1].split("#")
        peer.send(int(can_id, 16), bytes.fromhex(data))

def announce(peer):
    payload = b"\x00" + (0x0BADCAFE).to_bytes(4, "little") + b"\x01"
    peer.send_message(126720, proprietary(WORD, NETWORK_MANAGEMENT, 1, payload), source=PLAN["bridge"],
                      priority=7, fast=True)

def received(messagetype, messagecmd, after=0):
    return [d for _, x, c, d in report["page"][after:] if x == messagetype and c == messagecmd]

def stats(item, status):
    return [d for d in received(0x52, 1) if d[0] | d[1] << 8 == item and d[2] == status]

def daemon_sent(pgn):
    return any(can_id >= 0 and n2k.decode_id(can_id).pgn == pgn and n2k.decode_id(can_id).source == report["qel_address"]
               for _, can_id, _ in watcher.frames())

until = functools.partial(road.until, report["steps"])

async def keep_announcing(peer):
    while True:
        announce(peer)
        await asyncio.sleep(2.0)

async def scenario(peer):
    page = await websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None)
    reader = asyncio.create_task(read_page(page, report["page"]))
    await until("greeted", lambda: received(0x30, 6), 10)
    await page.send(subscription(PLAN["items"]))
    # The answer ends with the device list: the battery monitor.
    await until("subscribed", lambda: received(0x52, 3), 10)

    # Battery 0 with its temperature, until the page shows it; then without.
    for _ in range(3):
        replay(peer, "with temperature")
        await asyncio.sleep(0.3)
    await until("temperature shown", lambda: len(stats(PLAN["temperature_item"], 0)) >= 3, 10)
    report["marks"]["without temperature"] = len(report["page"])
    for _ in range(4):
        replay(peer, "without temperature")
        await asyncio.sleep(0.3)
    await until("voltage after", lambda: len(stats(PLAN["voltage_item"], 0)) >= 7, 10)
    report["marks"]["battery done"] = len(report["page"])

    # The alert service: announced, an alert, then its 20-byte configuration enabling it.
    announcing = asyncio.create_task(keep_announcing(peer))
    await until("announced", lambda: received(0x30, 0), 10)
    replay(peer, "alert")
    await until("alert", lambda: received(0x51, 1), 10)
    report["marks"]["configuration"] = len(report["page"])
    replay(peer, "enable alert")
    await until("configured", lambda: received(0x51, 1, report["marks"]["configuration"]), 10)

    # The page acknowledges the alert.
    alert_id = PLAN["alert_id"]
    await page.send(command(0x51, 2, [0, alert_id & 0xFF, alert_id >> 8]))
    await until("alert response", lambda: daemon_sent(PLAN["response_pgn"]), 10)
    announcing.cancel()
    await page.close()
    await asyncio.wait([reader], timeout=scaled(5))

watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-t", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
try:
    report["started"] = wait_for_log("Websocket server started.", 30)
    report["qel_address"] = claimed_address(watcher)
    if report["started"] and report.get("qel_address") is not None:
        # Opened only once the daemon has claimed its address and its link runs.
        time.sleep(1.0)
        peer = n2k.CanSocket("vcan0")
        replay(peer, "battery claim")
        asyncio.run(asyncio.wait_for(scenario(peer), scaled(90)))
finally:
    report["rc"] = stop_daemon(qel)
    report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
    report["log"] = open(LOG, errors="replace").read()[-200000:] if os.path.exists(LOG) else ""
    print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def encoded():
    return {name: encode(messages) for name, messages in PEER_MESSAGES.items()}


@pytest.fixture(scope="module")
def report(encoded):
    word = road.manufacturer_word(BUILD_DIR)
    battery_claim = bytes.fromhex(encoded["battery claim"][0]["lines"][0].split("#")[1])
    assert decode_name(battery_claim)["manufacturer"] != int.from_bytes(word, "little") & 0x7FF, \
        "the battery monitor must not look like the maker's modules"
    plan = {
        "word": word.hex(),
        "bridge": BRIDGE,
        "items": [VOLTAGE_ITEM, TEMPERATURE_ITEM],
        "voltage_item": VOLTAGE_ITEM,
        "temperature_item": TEMPERATURE_ITEM,
        "alert_id": ALERT_ID,
        "response_pgn": ALERT_RESPONSE,
        "frames": {name: [line for m in messages for line in m["lines"]] for name, messages in encoded.items()},
    }
    files = {
        "/var/lib/qel/graphics/web/dataitems.json": json.dumps(DATA_ITEMS),
        "/tmp/plan.json": json.dumps(plan),
    }
    result = run_python_in_box(SCENARIO, files=files, timeout=150)
    report = road.box_report(result.stdout)
    if report is None:
        pytest.fail(f"no report (rc {result.rc}):\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
    assert report["started"], report["log"][-3000:]
    assert report.get("qel_address") is not None, "the daemon claimed no address"
    assert report["qel_address"] not in (BRIDGE, BATTERY), f"the daemon took a peer's address {report['qel_address']}"
    return report


def page_frames(report: dict, messagetype: int, messagecmd: int, start: int = 0, end: int = None) -> list:
    return [bytes(d) for _, x, c, d in report["page"][start:end] if x == messagetype and c == messagecmd]


def stats_updates(report: dict, start: int = 0, end: int = None) -> list:
    """(item id, status, format, value) of every data-item statistics update, in order."""
    return [(int.from_bytes(d[0:2], "little"), d[2], int.from_bytes(d[3:5], "little"),
             int.from_bytes(d[5:9], "little")) for d in page_frames(report, 0x52, 1, start, end)]


def test_canboatjs_encodes_the_alert_configuration_in_20_bytes(encoded):
    assert [m["length"] for m in encoded["enable alert"]] == [20]
    assert [m["length"] for m in encoded["without temperature"]] == [8]
    # The temperature left out is sent as "not available".
    frame = bytes.fromhex(encoded["without temperature"][0]["lines"][0].split("#")[1])
    assert frame[5:7] == b"\xFF\xFF"


def test_a_20_byte_alert_configuration_takes_effect(report):
    steps = report["steps"]
    assert steps.get("announced") and steps.get("alert") and steps.get("configured"), steps
    alerts = page_frames(report, 0x51, 1)
    # The page's alert frame: bridge address, type and category, system, sub-system, alert id, state,
    # enabled. The alert arrives disabled (no configuration yet); its configuration enables it.
    assert [a[:8] for a in alerts[:2]] == [
        bytes([BRIDGE, 5 | 1 << 4, 5, 6]) + ALERT_ID.to_bytes(2, "little") + bytes([2, 0]),  # warning, active
        bytes([BRIDGE, 5 | 1 << 4, 5, 6]) + ALERT_ID.to_bytes(2, "little") + bytes([2, 1]),
    ], [a.hex() for a in alerts]
    assert "Malformed" not in report["log"], report["log"][-3000:]
    assert report["rc"] == 0, report["log"][-3000:]


def test_the_alert_response_names_the_daemon_itself(report):
    assert report["steps"].get("alert response"), report["steps"]
    own = [f for f in report["frames"] if f[1] >= 0 and (f[1] & 0xFF) == report["qel_address"]]
    decoded = decode(own)
    claims = [m for m in decoded if m["pgn"] == CLAIM]
    responses = [m for m in decoded if m["pgn"] == ALERT_RESPONSE]
    assert claims and len(responses) == 1, decoded
    response = responses[0]
    # The node's NAME, as it claims its address.
    claim_frame = next(bytes.fromhex(d) for _, can_id, d in own if decode_id(can_id).pgn == CLAIM)
    own_name = int.from_bytes(claim_frame, "little")
    assert own_name != 0
    assert response["prio"] == 2 and response["src"] == report["qel_address"] and response["dst"] == 255
    fields = response["fields"]
    assert fields["alertId"] == ALERT_ID
    assert fields["alertType"] == "Warning" and fields["alertCategory"] == "Technical"
    # canboatjs gives a NAME as a JavaScript number (a double): compared at that precision; the
    # daemon's own NAME differs from the other NAMEs on this bus well above it.
    assert float(fields["dataSourceNetworkIdName"]) == float(ALERT_SOURCE_NAME)
    assert float(fields["acknowledgeSourceNetworkIdName"]) == float(own_name), (fields, hex(own_name))
    assert fields["responseCommand"] == "Acknowledge"


def test_a_temperature_the_battery_does_not_have_is_not_shown(report):
    steps = report["steps"]
    assert steps.get("subscribed") and steps.get("temperature shown") and steps.get("voltage after"), steps
    start, end = report["marks"]["without temperature"], report["marks"]["battery done"]
    before, after = stats_updates(report, end=start), stats_updates(report, start, end)
    assert (TEMPERATURE_ITEM, 0, TEMPERATURE_FORMAT, TEMPERATURE_MK) in before, before
    # Without a temperature the item is reported once as without data, with its last value, while
    # the voltage goes on; no value ever shows 655.35 K.
    temperature = [u for u in after if u[0] == TEMPERATURE_ITEM]
    assert temperature == [(TEMPERATURE_ITEM, 0x80, TEMPERATURE_FORMAT, TEMPERATURE_MK)], after
    assert [u for u in after if u[0] == VOLTAGE_ITEM] == [(VOLTAGE_ITEM, 0, VOLTAGE_FORMAT, 12900)] * 4, after
    assert all(u[3] != NOT_AVAILABLE_MK for u in stats_updates(report))
