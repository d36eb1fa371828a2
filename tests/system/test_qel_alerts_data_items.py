"""Bus alerts and NMEA data items end to end inside the box: the real `qel -c vcan0` with a graphics
package that declares five data items, scripted peers on vcan0 and two pages of the graphics
package on port 3000.

A tank sender (fluid level) and a battery monitor (battery status) claim their addresses, the tank
sender also sends its product information; then both send their values twice a second for a few
seconds and fall silent. Page A subscribes to every declared item, page B to the battery voltage
only. The display bridge, the bus's alert service, raises an alert once before it has announced
itself and once after, with its configuration and its texts in English and in Swedish, the unit's
display language; a stranger raises one too. Page A asks for all alerts, acknowledges the alert and
disables it.

The test checks the values, the match table, the device list and the staleness the pages receive,
the alerts they receive, and what the pages' alert commands make of the alert: the core's handling,
the alert response and the alert configuration command on vcan0, beside the daemon's own requests
for the alerts and the alert's texts.
"""

import json

import pytest

import n2k
import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED
from link_node import decode_name

QEL = BUILD_DIR / "daemon" / "qel"

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

BRIDGE, STRANGER, TANK, BATTERY = 0x23, 0x24, 0x30, 0x31
PEERS = (BRIDGE, STRANGER, TANK, BATTERY)

FLUID_LEVEL, BATTERY_STATUS = 127505, 127508
ALERT, ALERT_RESPONSE, ALERT_TEXT, ALERT_CONFIGURATION = 126983, 126984, 126985, 126986
GROUP_FUNCTION, PRODUCT_INFORMATION, CLAIM = 126208, 126996, 60928

# The graphics package's data items: the fuel tank's level and capacity, the house battery's voltage
# and current, and the voltage of a battery that is never on the bus. Values are decimal texts; the
# package may add keys of its own.
FUEL_LEVEL, FUEL_CAPACITY, HOUSE_VOLTAGE, HOUSE_CURRENT, SPARE_VOLTAGE = 101, 102, 201, 202, 301
DATA_ITEMS = [
    {"unique_n2k_id": "101", "primaryDataInstance": "1", "secondaryDataInstance": "0", "DeviceInstance": "3",
     "DataObject": "0", "pgn": "127505", "label": "Fuel"},
    {"unique_n2k_id": "102", "primaryDataInstance": "1", "secondaryDataInstance": "0", "DeviceInstance": "3",
     "DataObject": "1", "pgn": "127505", "label": "Fuel capacity"},
    {"unique_n2k_id": "201", "primaryDataInstance": "0", "secondaryDataInstance": "255", "DeviceInstance": "4",
     "DataObject": "0", "pgn": "127508"},
    {"unique_n2k_id": "202", "primaryDataInstance": "0", "secondaryDataInstance": "255", "DeviceInstance": "4",
     "DataObject": "1", "pgn": "127508"},
    {"unique_n2k_id": "301", "primaryDataInstance": "3", "secondaryDataInstance": "255", "DeviceInstance": "5",
     "DataObject": "0", "pgn": "127508"},
]
PAGE_A_ITEMS = [FUEL_LEVEL, FUEL_CAPACITY, HOUSE_VOLTAGE, HOUSE_CURRENT, SPARE_VOLTAGE]
PAGE_B_ITEMS = [HOUSE_VOLTAGE]

# What the items show of the values below: (format code, value as the page receives it, 32 bits).
EXPECTED_VALUES = {
    FUEL_LEVEL: (14, 75000),  # 18750 x 0.004 % in thousandths of a percent
    FUEL_CAPACITY: (28, 200),  # 200.5 l in whole litres, rounded down
    HOUSE_VOLTAGE: (27, 12800),  # mV
    HOUSE_CURRENT: (6, -5200 & 0xFFFFFFFF),  # mA, discharging
}
FED_ITEMS = set(EXPECTED_VALUES)


def iso_name(identity, manufacturer, instance, function, device_class, system=0, industry=4) -> bytes:
    value = (identity | manufacturer << 21 | instance << 32 | function << 40 | device_class << 49 | system << 56
             | industry << 60 | 1 << 63)
    return value.to_bytes(8, "little")


TANK_NAME = iso_name(0x0ABCD, 0x123, 3, 150, 75)
BATTERY_NAME = iso_name(0x1BEEF, 0x155, 4, 170, 35)
ALERT_SOURCE_NAME = iso_name(0x13579, 0x0AA, 1, 130, 25)


def text32(text: str) -> bytes:
    return text.encode().ljust(32, b"\xFF")


TANK_PRODUCT = {"version": 2100, "code": 4242, "model": text32("TS-1 tank sender"), "software": text32("1.2.3"),
                "model_version": text32("rev B"), "serial": text32("TS1-000042"), "certification": 1, "load": 2}


def product_information(product: dict) -> bytes:
    return (product["version"].to_bytes(2, "little") + product["code"].to_bytes(2, "little") + product["model"]
            + product["software"] + product["model_version"] + product["serial"]
            + bytes([product["certification"], product["load"]]))


def fluid_level(instance: int, fluid_type: int, level: int, capacity: int) -> bytes:
    """Level in 0.004 %, capacity in 0.1 l."""
    return (bytes([instance | fluid_type << 4]) + level.to_bytes(2, "little", signed=True)
            + capacity.to_bytes(4, "little") + b"\xFF")


def battery_status(instance: int, voltage: int, current: int, temperature: int, sequence: int) -> bytes:
    """Voltage in 0.01 V, current in 0.1 A, temperature in 0.01 K."""
    return (bytes([instance]) + voltage.to_bytes(2, "little", signed=True) + current.to_bytes(2, "little", signed=True)
            + temperature.to_bytes(2, "little") + bytes([sequence]))


# One round of the peers' values. Only the first and the fourth frame feed declared items: the others
# are another fuel tank, a fresh-water tank of the same instance and another battery.
DATA_ROUND = [
    (TANK, FLUID_LEVEL, fluid_level(1, 0, 18750, 2005)),
    (TANK, FLUID_LEVEL, fluid_level(2, 0, 5000, 1000)),
    (TANK, FLUID_LEVEL, fluid_level(1, 1, 25000, 800)),
    (BATTERY, BATTERY_STATUS, battery_status(0, 1280, -52, 29815, 7)),
    (BATTERY, BATTERY_STATUS, battery_status(1, 2550, 10, 29300, 7)),
]

ALERT_ID, EARLY_ALERT_ID, STRANGER_ALERT_ID = 0x1234, 0x0777, 0x0888
ALERT_TYPE, ALERT_CATEGORY, ALERT_SYSTEM, ALERT_SUB_SYSTEM = 2, 1, 5, 6
ALERT_INSTANCE, ALERT_INDEX_SOURCE, ALERT_OCCURRENCE = 7, 8, 9
ALERT_STATE = 2


def lau(text: str) -> bytes:
    """A text field of the bus: its length (the two header bytes included), ASCII, the characters."""
    return bytes([2 + len(text), 1]) + text.encode()


# The alert's texts in US English and in Swedish, the unit's display language.
ENGLISH, SWEDISH = 0, 19
ALERT_TEXTS = {ENGLISH: (lau("Bilge water high"), lau("Engine room")),
               SWEDISH: (lau("Hogt vatten i kolen"), lau("Maskinrum"))}
SETTINGS = {"Settings": [{"title": "Language", "currentSetting": {"symbol": "sv-SE", "description": "Svenska"}}]}


def alert_head(alert_id: int) -> bytes:
    return (bytes([ALERT_TYPE | ALERT_CATEGORY << 4, ALERT_SYSTEM, ALERT_SUB_SYSTEM]) + alert_id.to_bytes(2, "little")
            + ALERT_SOURCE_NAME + bytes([ALERT_INSTANCE, ALERT_INDEX_SOURCE, ALERT_OCCURRENCE]))


def alert(alert_id: int) -> bytes:
    """Acknowledge and silence supported, nothing acknowledged yet; priority 3."""
    return alert_head(alert_id) + bytes([0x18]) + bytes([0xFF] * 8) + bytes([0x21, 3, ALERT_STATE])


def alert_configuration(alert_id: int, control: int) -> bytes:
    return (alert_head(alert_id) + bytes([control]) + (60).to_bytes(4, "little") + (300).to_bytes(4, "little")
            + (0).to_bytes(4, "little"))


def alert_text(alert_id: int, language: int) -> bytes:
    text, location = ALERT_TEXTS[language]
    return alert_head(alert_id) + bytes([language]) + text + location


def request(pgn: int, *pairs: bytes) -> bytes:
    """A request group function for a PGN with field pairs, leaving interval and offset as they are."""
    return bytes([0]) + pgn.to_bytes(3, "little") + bytes([0xFF] * 6) + bytes([len(pairs)]) + b"".join(pairs)


def message(source: int, pgn: int, payload: bytes, fast: bool = False, priority: int = 6) -> dict:
    return {"source": source, "pgn": pgn, "payload": payload.hex(), "fast": fast, "priority": priority}


SCENARIO = r'''
import asyncio, functools, json, os, subprocess, sys, time
import websockets
import n2k
import road
from box import scaled
from link_node import BusWatcher
from road import NETWORK_MANAGEMENT, claimed_address, node_messages, proprietary, stop_daemon, wait_for_log
from road import page_command as command, read_page as read, subscription

PLAN = json.load(open("/tmp/plan.json"))
WORD = bytes.fromhex(PLAN["word"])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
LOG = "/var/log/qel.log"
BRIDGE = PLAN["bridge"]
report = {"events": {}, "steps": {}, "a": [], "b": []}

def event(name):
    report["events"][name] = time.monotonic()

def send(peer, m):
    peer.send_message(m["pgn"], bytes.fromhex(m["payload"]), source=m["source"], priority=m["priority"],
                      fast=m["fast"])

def announce(peer):
    payload = b"\x00" + (0x0BADCAFE).to_bytes(4, "little") + b"\x01"
    peer.send_message(126720, proprietary(WORD, NETWORK_MANAGEMENT, 1, payload), source=BRIDGE, priority=7, fast=True)

def log_text():
    return open(LOG, errors="replace").read() if os.path.exists(LOG) else ""

def received(page, messagetype, messagecmd, after=0):
    return [(t, d) for t, x, c, d in page[after:] if x == messagetype and c == messagecmd]

def daemon_messages(pgn):
    """The daemon's messages of one PGN on vcan0 so far: [(destination, payload)]."""
    frames = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
    return node_messages(frames, report["qel_address"], pgn)

until = functools.partial(road.until, report["steps"])

async def keep_announcing(peer):
    while True:
        announce(peer)
        await asyncio.sleep(2.0)

async def scenario(peer):
    a_frames, b_frames = report["a"], report["b"]
    a = await websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None)
    b = await websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None)
    readers = [asyncio.create_task(read(a, a_frames)), asyncio.create_task(read(b, b_frames))]
    # Both pages are greeted (orientation message) before they subscribe.
    await until("greeted", lambda: received(a_frames, 0x30, 6) and received(b_frames, 0x30, 6), 10)
    report["a_subscribed_at"] = len(a_frames)
    await a.send(subscription(PLAN["a_items"]))
    await b.send(subscription(PLAN["b_items"]))
    # Every page is given the answer to each data-item subscription, which ends with the device
    # list, two devices by now.
    await until("subscribed", lambda: len(received(a_frames, 0x52, 3, report["a_subscribed_at"])) >= 4, 10)
    await asyncio.sleep(0.3)

    event("data")
    for _ in range(8):
        for m in PLAN["data_round"]:
            send(peer, m)
        await asyncio.sleep(0.5)
    # While the values are fresh, page A subscribes again and is given the match table.
    report["a_resubscribed_at"] = len(a_frames)
    await a.send(subscription(PLAN["a_items"]))
    await until("match table", lambda: len(received(a_frames, 0x52, 3, report["a_resubscribed_at"])) >= 2, 10)
    # The bus frames and the pages' requests reach the daemon by different ways: the data stops
    # for the page once the last round's values have come.
    values = lambda: [d[0] | d[1] << 8 for _, d in received(a_frames, 0x52, 1) if d[2] == 0]
    await until("all values", lambda: all(values().count(i) >= 8 for i in PLAN["fed_items"]), 10)
    event("data stops")

    # Alerts. The bridge announces its service, which each page learns as a heartbeat.
    announcing = asyncio.create_task(keep_announcing(peer))
    await until("announced", lambda: received(a_frames, 0x30, 0) and received(b_frames, 0x30, 0), 10)
    for m in PLAN["alerts"]:
        send(peer, m)
    # Both texts of the alert have come when two alerts with texts have.
    texts = lambda frames: [d for _, d in received(frames, 0x51, 1) if d[8] != 0]
    await until("alert texts", lambda: len(texts(a_frames)) >= 2 and len(texts(b_frames)) >= 2, 10)
    report["a_request_all_at"] = len(a_frames)
    report["b_request_all_at"] = len(b_frames)
    await a.send(command(0x51, 3, []))
    await until("all alerts", lambda: received(a_frames, 0x51, 1, report["a_request_all_at"])
                and received(b_frames, 0x51, 1, report["b_request_all_at"]), 10)
    alert_id = PLAN["alert_id"]
    await a.send(command(0x51, 2, [0, alert_id & 0xFF, alert_id >> 8]))
    await until("acknowledge handled", lambda: "Handling AlertAcknowledgeMessage" in log_text(), 10)
    await until("alert response", lambda: daemon_messages(PLAN["response_pgn"]), 10)
    await a.send(command(0x51, 4, [0, alert_id & 0xFF, alert_id >> 8, 0]))
    await until("disable handled", lambda: "Handling AlertEnableDisableMessage" in log_text(), 10)
    await until("alert disable", lambda: any(d == BRIDGE for d, _ in daemon_messages(PLAN["group_function_pgn"])), 10)
    # The alert's texts are asked for at the pace of the daemon's queued requests.
    await until("text request", lambda: any(p.startswith(bytes.fromhex(PLAN["text_request_head"]))
                                            for _, p in daemon_messages(PLAN["group_function_pgn"])), 10)

    # The values go stale once their devices have been silent long enough.
    stale = lambda: {d[0] | d[1] << 8 for _, d in received(a_frames, 0x52, 1) if d[2] == 0x80}
    await until("stale", lambda: stale() >= set(PLAN["fed_items"]), 30)
    # A subscription now gets no match table: no item is fresh.
    report["a_last_subscribed_at"] = len(a_frames)
    await a.send(subscription(PLAN["a_items"]))
    await until("empty match table", lambda: len(received(a_frames, 0x52, 3, report["a_last_subscribed_at"])) >= 2, 10)
    event("end")
    announcing.cancel()
    await a.close()
    await b.close()
    await asyncio.wait(readers, timeout=scaled(5))

watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-t", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
try:
    report["started"] = wait_for_log("Websocket server started.", 30)
    report["qel_address"] = claimed_address(watcher)
    if report["started"] and report.get("qel_address") is not None:
        # Opened only once the daemon has claimed its address and its link runs.
        time.sleep(1.0)
        peer = n2k.CanSocket("vcan0")
        for m in PLAN["before_pages"]:
            send(peer, m)
        time.sleep(0.3)
        asyncio.run(asyncio.wait_for(scenario(peer), scaled(120)))
finally:
    report["rc"] = stop_daemon(qel)
    report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
    report["log"] = log_text()[-300000:]
    print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    word = road.manufacturer_word(BUILD_DIR)
    own_code = int.from_bytes(word, "little") & 0x7FF
    assert own_code not in {decode_name(n)["manufacturer"] for n in (TANK_NAME, BATTERY_NAME)}, \
        "the peers must not look like the maker's modules"
    plan = {
        "word": word.hex(),
        "bridge": BRIDGE,
        "a_items": PAGE_A_ITEMS,
        "b_items": PAGE_B_ITEMS,
        "fed_items": sorted(FED_ITEMS),
        "alert_id": ALERT_ID,
        "response_pgn": ALERT_RESPONSE,
        "group_function_pgn": GROUP_FUNCTION,
        "text_request_head": request(ALERT_TEXT)[:4].hex(),
        "before_pages": [
            message(TANK, CLAIM, TANK_NAME),
            message(BATTERY, CLAIM, BATTERY_NAME),
            message(TANK, PRODUCT_INFORMATION, product_information(TANK_PRODUCT), fast=True),
            # Before the bridge has announced its service, its alerts are not taken.
            message(BRIDGE, ALERT, alert(EARLY_ALERT_ID), fast=True, priority=2),
        ],
        "data_round": [message(source, pgn, payload) for source, pgn, payload in DATA_ROUND],
        "alerts": [
            # Only the bridge's alerts are taken.
            message(STRANGER, ALERT, alert(STRANGER_ALERT_ID), fast=True, priority=2),
            message(BRIDGE, ALERT, alert(ALERT_ID), fast=True, priority=2),
            message(BRIDGE, ALERT_CONFIGURATION, alert_configuration(ALERT_ID, 1), fast=True),
            message(BRIDGE, ALERT_TEXT, alert_text(ALERT_ID, ENGLISH), fast=True),
            message(BRIDGE, ALERT_TEXT, alert_text(ALERT_ID, SWEDISH), fast=True),
        ],
    }
    files = {
        "/var/lib/qel/graphics/web/dataitems.json": json.dumps(DATA_ITEMS),
        "/var/lib/qel/graphics/web/qelSettings.json": json.dumps(SETTINGS),
        "/tmp/plan.json": json.dumps(plan),
    }
    result = run_python_in_box(SCENARIO, files=files, timeout=150)
    report = road.box_report(result.stdout)
    if report is None:
        pytest.fail(f"no report (rc {result.rc}):\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
    assert report["started"], report["log"][-3000:]
    assert report.get("qel_address") is not None, "the daemon claimed no address"
    assert report["qel_address"] not in PEERS, f"the daemon took a peer's address {report['qel_address']}"
    return report


def frames_of(report: dict, page: str, messagetype: int, messagecmd: int, start: int = 0, end: int = None) -> list:
    """The data of one kind of web message a page received, in order, from index start to end."""
    return [bytes(d) for _, x, c, d in report[page][start:end] if x == messagetype and c == messagecmd]


def stats_updates(report: dict, page: str) -> list:
    """(time, item id, status, format, value) of every data-item statistics update a page received."""
    updates = []
    for t, x, c, d in report[page]:
        if x == 0x52 and c == 1:
            assert len(d) == 11 and d[9:] == [0, 0], d
            d = bytes(d)
            updates.append((t, int.from_bytes(d[0:2], "little"), d[2], int.from_bytes(d[3:5], "little"),
                            int.from_bytes(d[5:9], "little")))
    return updates


def match_table_entry(item_id: int, source: int) -> bytes:
    """A fresh item fed by one device and not bound to any: no NAME, one source."""
    return item_id.to_bytes(2, "little") + bytes([0, 0, source]) + bytes(8) + bytes([1, source])


def device_info(address: int, name: bytes, product: dict = None) -> bytes:
    if product is None:
        return bytes([address]) + name + bytes(143 - 9)
    return (bytes([address]) + name + product["version"].to_bytes(2, "little") + bytes(2) + product["model"]
            + product["software"] + product["model_version"] + product["serial"]
            + bytes([product["certification"], product["load"]]))


def alert_management(enabled: int, language: int = None) -> bytes:
    """The bridge's alert as a page receives it, with its texts in one language (their bus form)."""
    text, location = ALERT_TEXTS[language] if language is not None else (bytes([0, 1]), bytes([0, 1]))
    return (bytes([BRIDGE, ALERT_TYPE | ALERT_CATEGORY << 4, ALERT_SYSTEM, ALERT_SUB_SYSTEM])
            + ALERT_ID.to_bytes(2, "little") + bytes([ALERT_STATE, enabled]) + text + location)


def qel_messages(report: dict, pgn: int) -> list:
    """The daemon's messages of one PGN on vcan0, fast packets joined: (destination, payload)."""
    return road.node_messages(report["frames"], report["qel_address"], pgn)


def test_pages_receive_the_values_of_their_data_items(report):
    steps = report["steps"]
    assert steps.get("greeted") and steps.get("subscribed") and steps.get("match table"), steps
    data_starts, data_stops = report["events"]["data"], report["events"]["data stops"]

    # Before any value has come, no item is in the match table.
    assert frames_of(report, "a", 0x52, 2, end=report["a_resubscribed_at"]) == []

    # Page A receives every value of its items, exactly as the frames carried them, and nothing for
    # the battery that is not on the bus, the other tanks or the other battery.
    a_values = [u for u in stats_updates(report, "a") if u[2] == 0]
    assert a_values, report["log"][-3000:]
    assert {(u[1], u[3], u[4]) for u in a_values} == {(i, *EXPECTED_VALUES[i]) for i in FED_ITEMS}
    # One update per frame and item, eight rounds.
    for item in FED_ITEMS:
        assert sum(1 for u in a_values if u[1] == item) == 8, a_values
    # Page B receives the values of its one item only.
    b_updates = stats_updates(report, "b")
    assert {u[1] for u in b_updates} == {HOUSE_VOLTAGE}
    assert [(u[3], u[4]) for u in b_updates if u[2] == 0] == [EXPECTED_VALUES[HOUSE_VOLTAGE]] * 8

    # Fed twice a second, no item goes stale while its device sends.
    assert [u for u in stats_updates(report, "a") if u[2] == 0x80 and u[0] < data_stops] == []
    assert all(data_starts <= u[0] for u in a_values)

    # The subscription while the values are fresh is answered with the four fed items, each with its
    # device as its source, and with the list of the claimed devices.
    resubscribed, after = report["a_resubscribed_at"], report["a_request_all_at"]
    entries = frames_of(report, "a", 0x52, 2, resubscribed, after)
    sources = {FUEL_LEVEL: TANK, FUEL_CAPACITY: TANK, HOUSE_VOLTAGE: BATTERY, HOUSE_CURRENT: BATTERY}
    assert sorted(entries) == sorted(match_table_entry(i, s) for i, s in sources.items())
    devices = frames_of(report, "a", 0x52, 3, resubscribed, after)
    assert devices == [device_info(TANK, TANK_NAME, TANK_PRODUCT), device_info(BATTERY, BATTERY_NAME)]
    # The match table goes to every page, not only the one that subscribed.
    assert sorted(frames_of(report, "b", 0x52, 2)) == sorted(entries)


def test_data_items_go_stale_when_their_devices_fall_silent(report):
    assert report["steps"].get("stale"), report["steps"]
    data_stops = report["events"]["data stops"]
    last_value = {}
    for _, item, status, fmt, value in stats_updates(report, "a"):
        if status == 0:
            last_value[item] = (fmt, value)
    late = [u for u in stats_updates(report, "a") if u[0] > data_stops]
    # Each fed item is reported stale exactly once, with its last format and value; the item of the
    # absent battery never is.
    stale = [u for u in late if u[2] == 0x80]
    assert sorted((u[1], u[3], u[4]) for u in stale) == sorted((i, *last_value[i]) for i in FED_ITEMS)
    assert [u for u in late if u[2] != 0x80] == []
    assert [(u[1], u[2]) for u in stats_updates(report, "b") if u[2] == 0x80] == [(HOUSE_VOLTAGE, 0x80)]

    # Once stale, an item is no longer in the match table; the device list stays.
    assert report["steps"].get("empty match table"), report["steps"]
    start = report["a_last_subscribed_at"]
    assert frames_of(report, "a", 0x52, 2, start) == []
    assert frames_of(report, "a", 0x52, 3, start) == [device_info(TANK, TANK_NAME, TANK_PRODUCT),
                                                       device_info(BATTERY, BATTERY_NAME)]


def test_bus_alerts_reach_every_page(report):
    steps = report["steps"]
    assert steps.get("announced") and steps.get("alert texts") and steps.get("all alerts"), steps
    for page in ("a", "b"):
        start = report[f"{page}_request_all_at"]
        alerts = frames_of(report, page, 0x51, 1, end=start)
        # The alert, its configuration (enabled) and its texts, each as the alert's whole state: the
        # English texts stand in until the texts of the display language come. The early alert of
        # the bridge and the stranger's alert are not taken.
        assert alerts == [
            alert_management(0),
            alert_management(1),
            alert_management(1, ENGLISH),
            alert_management(1, SWEDISH),
        ], (page, [a.hex() for a in alerts])
        # Page A's request for all alerts is answered to every page with the one alert known; the
        # acknowledgement and the disabling that follow change nothing the pages see, as the stored
        # alert changes only with what the bus reports.
        assert frames_of(report, page, 0x51, 1, start) == [alert_management(1, SWEDISH)]
    assert "Malformed" not in report["log"], report["log"][-3000:]
    assert report["rc"] == 0, report["log"][-3000:]


def test_page_alert_commands_reach_the_core(report):
    steps = report["steps"]
    assert steps.get("acknowledge handled") and steps.get("disable handled"), steps
    log = report["log"]
    for handled in ("AlertsRequestMessage", "AlertAcknowledgeMessage", "AlertEnableDisableMessage"):
        assert log.count(f"AlertsRequestProcessor::Execute - Handling {handled}") == 1, handled


def test_alerts_and_page_alert_commands_reach_the_bus(report):
    steps = report["steps"]
    assert steps.get("alert response") and steps.get("alert disable") and steps.get("text request"), steps
    # The bridge's new configuration asks for every alert configuration and alert; the alert, the
    # first time it is reported, asks for its texts (field 5, the alert id).
    requests = [(d, p) for d, p in qel_messages(report, GROUP_FUNCTION) if p[0] == 0]
    assert requests == [(255, request(ALERT_CONFIGURATION)), (255, request(ALERT)),
                        (255, request(ALERT_TEXT, bytes([5]) + ALERT_ID.to_bytes(2, "little")))]
    # The acknowledgement: an alert response for the bridge's alert, to every node, naming the daemon
    # (the NAME of its address claim) as the node that acknowledges.
    head = alert_head(ALERT_ID)
    own_name = next(bytes.fromhex(d) for _, can_id, d in report["frames"] if can_id >= 0
                    and n2k.decode_id(can_id).pgn == CLAIM and n2k.decode_id(can_id).source == report["qel_address"])
    assert qel_messages(report, ALERT_RESPONSE) == [(255, head + own_name + bytes([0]))]
    # The page's disable: a command group function to the bridge for the alert's configuration:
    # alert id (field 5) and alert control (field 10).
    commands = [(d, p) for d, p in qel_messages(report, GROUP_FUNCTION) if p[0] == 1]
    assert commands == [(BRIDGE, bytes([1]) + ALERT_CONFIGURATION.to_bytes(3, "little") + bytes([0xFF, 2, 5])
                         + ALERT_ID.to_bytes(2, "little") + bytes([10, 0]))]
