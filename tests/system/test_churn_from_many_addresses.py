"""Connections opened and dropped from many addresses, beside the unit's legitimate peers, inside
the box: the real `qel -c vcan0` and the display bridge on the bus; the attacker (address_flood, at
nice 10) on IPv4 loopback addresses of its own, one stage after the other, each for
QEL_CHURN_SECONDS (default 30):

- pages-256: WebSocket connections to port 3000 from 256 addresses, each upgraded, held 1 s and
  reset, up to 160 at once;
- pages-4096: the same from 4,096 addresses;
- api-256: connections to the public API (50051) from 256 addresses, each sending the HTTP/2
  preface and its settings, held 1 s and reset, up to 320 at once;
- api-4096: the same from 4,096 addresses.

Beside them, from addresses of their own (127.0.0.1 and 127.0.0.x):
- a page subscribed to the bridge's dimmer before the attack, answering its pings and keep-alives,
  while the bridge changes the dimmer four times a second: it must stay open throughout and
  receive every level, in order;
- in each stage three pages opened during the attack, each from a new address and connecting again
  a second after a connection refused before its upgrade, as a page does: each must be let in and
  get the status of the channel it subscribes to within NEWCOMER_S (scaled);
- an app (grpc_probe) calling GetApiKey every 200 ms, and another holding its notification stream
  (stream_probe): at least 95 % of the calls answered in time by the daemon's time
  (grpc_probe.held_by_the_daemon with one call in twenty excused) and the stream ended at most once
  in the whole run.

And the daemon itself: its processor time over each 10 s window of an attack (the watchdog's
figure, leaving out the times the host did not run the box) never over the watchdog's 95 %, and
its log growing at most 150 KiB a minute in each stage.
"""

import json
import os

import pytest

import road
from attack_tools import FLOOD, LOG_BYTES_PER_MINUTE, WATCHDOG_THRESHOLD, flood_dirs
from box import BUILD_DIR, run_python_in_box
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE, allowed_call_s, held_by_the_daemon
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"
SECONDS = float(os.environ.get("QEL_CHURN_SECONDS") or 30)
# name, port, mode, first source address, addresses, connections at once
STAGES = [
    ["pages-256", 3000, "ws", "127.2.0.1", 256, 160],
    ["pages-4096", 3000, "ws", "127.3.0.1", 4096, 160],
    ["api-256", 50051, "h2", "127.4.0.1", 256, 320],
    ["api-4096", 50051, "h2", "127.5.0.1", 4096, 320],
]
# How long each attacker connection is held once its work is done.
HOLD_MS = 1000
# The bridge's dimmer the first page follows, and how often the bridge changes it.
CHANNEL = 12
CHANGES_PER_SECOND = 4
# The time a page opened during an attack may take to be let in and served its first status.
NEWCOMER_S = 10
NEWCOMERS_PER_STAGE = 3
UNANSWERED_SHARE = 1 / 20

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    pytest.mark.skipif(not FLOOD.exists(), reason="the attacker program (address_flood) is not built"),
    NOT_SANITIZED,
]

PROGRAM = r"""
import asyncio, base64, json, os, subprocess, sys, threading, time
import attack_tools
from attack_tools import DaemonWatch, flood_command, summary
from box import scaled
from grpc_probe import Probe, StallWatch
from light_page import LightPage
from link_node import BusWatcher
from road import QEL_LOG as LOG, Bridge, claimed_address, end_report, note_error, page_command, wait_for_log
from stream_probe import NotificationStream

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
CONFIG = json.loads(sys.argv[1])
WORD = bytes.fromhex(CONFIG["word"])
CHANNEL, SECONDS = CONFIG["channel"], CONFIG["seconds"]
attack_tools.FLOOD = CONFIG["flood"]

async def connect_from(address, on_message):
    # A page from a source address of its own, let in within the newcomer's bound.
    loop = asyncio.get_running_loop()
    _, page = await loop.create_connection(lambda: LightPage(on_message), "127.0.0.1", 3000, local_addr=(address, 0))
    key = base64.b64encode(os.urandom(16)).decode()
    page.transport.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    await asyncio.shield(page.upgraded)
    return page

async def newcomer(address):
    # Connects, subscribes to channel 11 and waits for its status: seconds taken, or what failed. As
    # a page does, it connects again a second after a connection that ended before it was let in.
    start = time.monotonic()
    served = asyncio.get_running_loop().create_future()
    def on_message(message, now):
        if message["messagetype"] == 0x10 and message["data"][:2] == [11, 0] and not served.done():
            served.set_result(now)
    page = None
    failure = "not let in"
    try:
        while page is None:
            left = scaled(CONFIG["newcomer_s"]) - (time.monotonic() - start)
            if left <= 0:
                return failure
            try:
                page = await asyncio.wait_for(connect_from(address, on_message), left)
            except (OSError, ConnectionError) as error:
                failure = "refused: %s" % error
                await asyncio.sleep(1)
        page.send_json(json.loads(page_command(0x60, 0, [0, 0, 11, 0])))
        left = scaled(CONFIG["newcomer_s"]) - (time.monotonic() - start)
        done, _ = await asyncio.wait([served, page.closed], timeout=max(0.1, left), return_when=asyncio.FIRST_COMPLETED)
        if served in done:
            return round(served.result() - start, 2)
        return "closed %s" % page.closed.result() if page.closed in done else "not served"
    except asyncio.TimeoutError:
        return failure
    finally:
        if page is not None:
            page.close()

def change_channel(levels, stop):
    # The bridge sets its dimmer to a new level (percent) CHANGES_PER_SECOND times a second and
    # reports it at once, each level unlike the one before.
    while not stop.is_set():
        level = 1 + len(levels) % 100
        bridge.channels[CHANNEL][1:] = [1, level]
        bridge.report([CHANNEL])
        levels.append(level)
        stop.wait(1 / CONFIG["changes_per_second"])

def missed_in_order(levels, received):
    # The levels set that the page did not receive, in the order they were set.
    missed, at = [], 0
    for level in levels:
        found = at
        while found < len(received) and received[found] != 10 * level:
            found += 1
        if found == len(received):
            missed.append(level)
        else:
            at = found + 1
    return missed

async def attack(report, stalls, probe, stream):
    received = []
    def on_message(message, now):
        data = message["data"]
        if message["messagetype"] == 0x10 and message["messagecmd"] == 3 and data[0] | data[1] << 8 == CHANNEL:
            received.append(data[3] | data[4] << 8)  # tenths of a percent
        if message["messagetype"] == 0x30 and message["messagecmd"] == 5:
            page.send_json(json.loads(page_command(0x80, 0, [])))
    page = await LightPage.connect("127.0.0.1", 3000, on_message)
    page.send_json(json.loads(page_command(0x60, 0, [0, 0, CHANNEL & 0xFF, CHANNEL >> 8])))
    await asyncio.sleep(8)  # the page has been open and answered its pings for a while
    levels, stop = [], threading.Event()
    changer = threading.Thread(target=change_channel, args=(levels, stop))
    changer.start()
    newcomers = 0
    for name, port, mode, first, count, concurrency in CONFIG["stages"]:
        stage = {"name": name, "newcomers": []}
        report["stages"].append(stage)
        start = time.monotonic()
        flooder = subprocess.Popen(flood_command(mode, port, first, count, SECONDS, "--concurrency", concurrency,
                                                 "--hold-ms", CONFIG["hold_ms"]),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for i in range(CONFIG["newcomers"]):
            await asyncio.sleep(SECONDS / (CONFIG["newcomers"] + 1))
            newcomers += 1
            stage["newcomers"].append(await newcomer("127.0.0.%d" % (10 + newcomers)))
        out = (await asyncio.get_running_loop().run_in_executor(None, flooder.communicate))[0]
        end = time.monotonic()
        stage["flood"] = summary(out) or out[-500:]
        stage["seconds"] = round(end - start, 1)
        stage["stalled_s"] = round(stalls.lost(start, end), 2)
        stage["cpu_windows"] = watch.cpu_windows(start, end, stalls)
        stage["log_bytes"] = watch.log_growth(start, end)
        stage["window"] = [start, end]
        stage["page_closed"] = page.closed.done()
    stop.set()
    changer.join()
    # The last level's status on its way.
    deadline = time.monotonic() + scaled(5)
    while (not received or received[-1] != 10 * levels[-1]) and time.monotonic() < deadline and not page.closed.done():
        await asyncio.sleep(0.1)
    report["page"] = {"closed": page.closed.result() if page.closed.done() else False, "changes": len(levels),
                      "statuses": len(received), "missed": missed_in_order(levels, received)}
    page.close()

report = {"stages": []}
bus = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bridge, probe, stream, watch = None, None, None, None
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", scaled(30))
    report["qel_address"] = claimed_address(bus)
    bus.close()
    bridge = Bridge(WORD)
    watch = DaemonWatch(qel.pid, LOG)
    stalls = StallWatch(daemon=qel.pid)
    probe = Probe(50051, "/tmp/probe", stalls=stalls)
    stream = NotificationStream(50051, "/tmp/stream", stalls=stalls)
    report["probe_ready"] = probe.wait_ready(scaled(120))
    asyncio.run(attack(report, stalls, probe, stream))
    last = report["stages"][-1]["window"][1]
    probe.wait_past(last, scaled(6.5))
    for stage in report["stages"]:
        stage["app"] = probe.figures(*stage["window"])
    report["stream_opened"] = len(stream.opened)
    report["stream_ends"] = stream.ends(0, time.monotonic())
    log = open(LOG, errors="replace").read()
    report["over_threshold_lines"] = log.count("over threshold")
    # What the daemon said of the legitimate peers' address, for a failure's reader.
    report["peer_lines"] = [line for line in log.splitlines() if "127.0.0.1" in line][-12:]
    critical = "/var/lib/qel/qel-critical.log"
    report["critical"] = open(critical, errors="replace").read().splitlines()[-5:] if os.path.exists(critical) else []
except BaseException:
    note_error(report)
finally:
    for helper in (probe, stream):
        if helper is not None:
            helper.stop()
    if bridge:
        bridge.running = False
    end_report(report, qel)
"""


@pytest.fixture(scope="module")
def report():
    config = {"word": road.manufacturer_word(BUILD_DIR).hex(), "channel": CHANNEL, "seconds": SECONDS,
              "changes_per_second": CHANGES_PER_SECOND, "stages": STAGES, "hold_ms": HOLD_MS,
              "newcomer_s": NEWCOMER_S, "newcomers": NEWCOMERS_PER_STAGE, "flood": str(FLOOD)}
    # The bridge reports the configuration checksum 0x12345678 as the bus's master: the app's calls
    # need the same in the API settings.
    settings = dict(API_SETTINGS, masterChecksum=0x12345678)
    result = run_python_in_box(PROGRAM, args=[json.dumps(config)], files={API_SETTINGS_FILE: json.dumps(settings)},
                               read_only=flood_dirs(), timeout=300 + 4 * SECONDS * len(STAGES), memory="768M")
    found = road.report_of(result)
    assert "error" not in found, found.get("error", "") + found.get("log", "")
    for stage in found["stages"]:
        print(f"\n{stage['name']}: attacker {stage['flood']}; qel's load per 10 s (plain, without stalls) "
              f"{stage['cpu_windows']}; log {stage['log_bytes']} bytes in {stage['seconds']} s "
              f"({round(stage['log_bytes'] * 60 / stage['seconds'] / 1024)} KiB a minute); newcomers "
              f"{stage['newcomers']}; app {json.dumps(stage['app'])}; box stalled {stage['stalled_s']} s")
    print(f"page: {found.get('page')}; stream opened {found.get('stream_opened')} times, ended "
          f"{found.get('stream_ends')}; watchdog lines over threshold {found.get('over_threshold_lines')}, "
          f"critical log {found.get('critical')}")
    print("log lines naming 127.0.0.1:", *found.get("peer_lines", []), sep="\n")
    assert found["probe_ready"], found
    assert all(isinstance(s["flood"], dict) and s["flood"]["connected"] > 0 for s in found["stages"]), \
        [s["flood"] for s in found["stages"]]
    assert [s["name"] for s in found["stages"]] == [s[0] for s in STAGES], found
    return found


def test_the_page_open_before_the_attack_stays_open_and_receives_every_status_change(report):
    page = report["page"]
    assert page["closed"] is False, f"the page was closed ({page['closed']}) during " \
        f"{[s['name'] for s in report['stages'] if s['page_closed']][:1]}"
    assert page["changes"] >= CHANGES_PER_SECOND * SECONDS * len(STAGES) / 2, page
    assert page["missed"] == [], f"levels not received: {page['missed'][:20]} ({len(page['missed'])} of {page['changes']})"


def test_pages_opened_during_the_attack_get_in_and_are_served(report):
    late = {s["name"]: s["newcomers"] for s in report["stages"]
            if any(not isinstance(n, float) or n > NEWCOMER_S for n in s["newcomers"])}
    assert not late, f"newcomers not served within {NEWCOMER_S} s: {late}"


def test_the_app_keeps_its_stream_and_gets_its_calls_answered(report):
    allowed_s = allowed_call_s()
    short = {s["name"]: s["app"] for s in report["stages"]
             if s["app"]["calls"] == 0 or held_by_the_daemon(s["app"], allowed_s, UNANSWERED_SHARE)}
    assert not short, f"calls the daemon held past one in twenty: {json.dumps(short)}"
    assert len(report["stream_ends"]) <= 1, f"the notification stream ended: {report['stream_ends']}"


def test_the_daemon_keeps_under_the_watchdogs_threshold_and_its_log_small(report):
    over = {s["name"]: s["cpu_windows"] for s in report["stages"]
            if any(without_stalls > WATCHDOG_THRESHOLD for _, without_stalls in s["cpu_windows"])}
    assert not over, f"10 s windows over the watchdog's {WATCHDOG_THRESHOLD} %: {over}"
    grown = {s["name"]: round(s["log_bytes"] * 60 / s["seconds"]) for s in report["stages"]}
    assert all(g <= LOG_BYTES_PER_MINUTE for g in grown.values()), f"the log grew (bytes a minute): {grown}"
    assert report["rc"] == 0
