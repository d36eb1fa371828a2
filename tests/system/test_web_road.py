"""The web road end to end inside the box: the real `qel -c vcan0` beside a scripted display
bridge on vcan0, and pages of the graphics package on port 3000.

The bridge announces its service, reports the status of three channels (10 pulse, 11 momentary,
12 dimmer) every second, and answers every control update the daemon sends with the channel's new
status. Page A subscribes to channels 10, 11 and 12, page B to 10 and 12. Page A pulses channel 10
off, presses channel 11 (momentary) and leaves while holding it; page B sets the dimmer to 55 % and
resets a fuse. The test checks what each page received and the daemon's frames on vcan0.

Run twice: with page A as a Python websockets client, and with page A as a page in headless
Chromium; page B is a Python client both times. Chromium runs on the host (it takes minutes to
start inside the box on a busy machine), and its page's connection reaches the daemon's port 3000
over the box's serial line (host_line.py).
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import threading

import pytest

import road
from box import BUILD_DIR, SOURCE_DIR, run_python_in_box, scaled
from marks import NOT_SANITIZED
from host_line import HostLine
from link_node import proprietary_crc

QEL = BUILD_DIR / "daemon" / "qel"
CHROMIUM = "/usr/bin/chromium"
BRIDGE = 0x23
NETWORK_MANAGEMENT = 400000
CONTROL_UPDATE = 400002


pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]


def manufacturer_word() -> bytes:
    return road.manufacturer_word(BUILD_DIR)


# Page A as a browser page: the same steps as the Python page A below, driven by what it receives.
PAGE = r"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>web road</title></head>
<body><pre id="result"></pre>
<script>
const log = {frames: [], steps: [], close: null, error: false};
const ws = new WebSocket("ws://127.0.0.1:%PORT%/");
function send(type, cmd, data) {
  ws.send(JSON.stringify({messagetype: type, messagecmd: cmd, size: data.length, data: data}));
}
function finish() { document.getElementById("result").textContent = JSON.stringify(log); }
let step = "subscribed";
ws.onopen = () => { send(0x60, 0, [3, 0, 10, 0, 11, 0, 12, 0]); log.steps.push(step); };
ws.onmessage = (event) => {
  log.frames.push(event.data);
  const m = JSON.parse(event.data);
  if (m.messagetype === 0x30 && m.messagecmd === 5) { send(0x80, 0, []); return; }
  if (m.messagetype !== 0x10) return;
  const channel = m.data[0] | (m.data[1] << 8);
  if (step === "subscribed" && channel === 10 && (m.data[2] & 1) === 1) {
    step = "pulsed"; send(0x11, 0, [10, 0, 0, 0, 0]);
  } else if (step === "pulsed" && channel === 10 && (m.data[2] & 1) === 0) {
    step = "pressed"; send(0x11, 1, [11, 0, 1, 0, 0]);
  } else if (step === "pressed" && channel === 11 && (m.data[2] & 1) === 1) {
    step = "held";
  } else if (step === "held" && channel === 12 && m.messagecmd === 3 && (m.data[3] | (m.data[4] << 8)) === 550) {
    step = "left"; ws.close(1000);
  } else {
    return;
  }
  log.steps.push(step);
};
ws.onerror = () => { log.error = true; };
ws.onclose = (event) => { log.close = {code: event.code, wasClean: event.wasClean}; finish(); };
</script></body></html>
"""

SCENARIO = r'''
import asyncio, json, os, subprocess, sys, threading, time
import websockets
from link_node import BusWatcher
from box import scaled
from road import Bridge, claimed_address, wait_for_log

MODE = sys.argv[1]
WORD = bytes.fromhex(sys.argv[2])
SOURCE_DIR = sys.argv[3]
BRIDGE = 0x23
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
LOG = "/var/log/qel.log"
report = {"mode": MODE, "events": []}

def event(name):
    report["events"].append([time.monotonic(), name])

def status(frame):
    """(channel, state byte, dimmer level in tenths of a percent or None) of an MfdStatus."""
    m = json.loads(frame)
    if m["messagetype"] != 0x10:
        return None
    d = m["data"]
    return d[0] | (d[1] << 8), d[2], (d[3] | (d[4] << 8) if m["messagecmd"] == 3 else None)

async def page_b(state):
    """Page B: subscribes to 10 and 12, waits for page A's pulse to show, sets the dimmer, resets
    a fuse, and stays until page A has left."""
    frames = state["b_frames"]
    async with websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None) as ws:
        await ws.send(json.dumps({"messagetype": 0x60, "messagecmd": 0, "size": 6, "data": [2, 0, 10, 0, 12, 0]}))
        dimmed = False
        while not state["a_done"].is_set():
            try:
                text = await asyncio.wait_for(ws.recv(), 0.5)
            except asyncio.TimeoutError:
                continue
            frames.append(text)
            m = json.loads(text)
            if m["messagetype"] == 0x30 and m["messagecmd"] == 5:
                await ws.send(json.dumps({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []}))
            s = status(text)
            if s and s[0] == 10 and not s[1] & 1 and not dimmed:
                dimmed = True
                event("B dims")
                await ws.send(json.dumps({"messagetype": 0x11, "messagecmd": 3, "size": 5,
                                          "data": [12, 0, 0, 550 & 0xFF, 550 >> 8]}))
                await ws.send(json.dumps({"messagetype": 0x21, "messagecmd": 1, "size": 2, "data": [3, 7]}))
        # Linger, to see what page A's leaving does to the channels.
        end = time.monotonic() + scaled(2)
        while time.monotonic() < end:
            try:
                frames.append(await asyncio.wait_for(ws.recv(), 0.5))
            except asyncio.TimeoutError:
                pass

async def python_page_a(state):
    frames, steps = state["a_frames"], state["a_steps"]
    async with websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None) as ws:
        await ws.send(json.dumps({"messagetype": 0x60, "messagecmd": 0, "size": 8, "data": [3, 0, 10, 0, 11, 0, 12, 0]}))
        step = "subscribed"
        steps.append(step)
        while step != "left":
            text = await asyncio.wait_for(ws.recv(), scaled(20))
            frames.append(text)
            m = json.loads(text)
            if m["messagetype"] == 0x30 and m["messagecmd"] == 5:
                await ws.send(json.dumps({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []}))
                continue
            s = status(text)
            if not s:
                continue
            if step == "subscribed" and s[0] == 10 and s[1] & 1:
                step = "pulsed"
                await ws.send(json.dumps({"messagetype": 0x11, "messagecmd": 0, "size": 5, "data": [10, 0, 0, 0, 0]}))
            elif step == "pulsed" and s[0] == 10 and not s[1] & 1:
                step = "pressed"
                await ws.send(json.dumps({"messagetype": 0x11, "messagecmd": 1, "size": 5, "data": [11, 0, 1, 0, 0]}))
            elif step == "pressed" and s[0] == 11 and s[1] & 1:
                step = "held"
            elif step == "held" and s[0] == 12 and s[2] == 550:
                step = "left"
            else:
                continue
            steps.append(step)
        event("A leaves")
    state["a_close"] = {"code": 1000}

def line_page_a(state):
    """Page A is Chromium's page on the host: its connection comes over the serial line."""
    from host_line import relay_to_port
    relay_to_port(3000, timeout=scaled(540))
    event("A leaves")

watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-t", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
report["started"] = wait_for_log("Websocket server started.")
# The daemon sends nothing before it has claimed its address (the bridge is not on the bus yet).
qel_address = claimed_address(watcher)
time.sleep(1.0)
report["qel_address"] = qel_address
bridge = Bridge(WORD)
time.sleep(1.5)

state = {"a_frames": [], "a_steps": [], "b_frames": [], "a_done": threading.Event(), "a_close": None}
async def main():
    b = asyncio.create_task(page_b(state))
    if MODE == "python":
        await asyncio.wait_for(python_page_a(state), scaled(60))
    else:
        await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, line_page_a, state), scaled(600))
    state["a_done"].set()
    await asyncio.wait_for(b, scaled(30))
try:
    asyncio.run(main())
finally:
    # Page A's leaving releases its momentary press: the bridge's fourth control update (after the
    # pulse, the press and page B's dimmer).
    deadline = time.monotonic() + scaled(10)
    while len(bridge.controls) < 4 and time.monotonic() < deadline:
        time.sleep(0.1)
    bridge.running = False
    report["controls"] = bridge.controls
    report.update({k: v for k, v in state.items() if k != "a_done"})
    report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
    qel.send_signal(2)
    try:
        report["rc"] = qel.wait(scaled(20))
    except subprocess.TimeoutExpired:
        qel.kill()
        report["rc"] = "hung"
    report["log"] = open(LOG, errors="replace").read()[-200000:] if os.path.exists(LOG) else ""
    print("REPORT " + json.dumps(report))
'''


def run_scenario(mode: str) -> dict:
    if mode == "chromium":
        return run_scenario_with_browser()
    result = run_python_in_box(SCENARIO, args=[mode, manufacturer_word().hex(), str(SOURCE_DIR)], timeout=300)
    return road.report_of(result)


def run_scenario_with_browser() -> dict:
    """The scenario with page A in headless Chromium on the host, its result read through the
    DevTools protocol and added to the box's report."""
    sys.path.insert(0, str(SOURCE_DIR / "tests" / "py"))
    from test_ws_browser import devtools_port, read_result, start_browser, stop_browser
    line = HostLine()
    box = {}

    def run_box():
        try:
            box["result"] = run_python_in_box(SCENARIO, args=["chromium", manufacturer_word().hex(), str(SOURCE_DIR)],
                                              timeout=600, host_line=line.box_end)
        except Exception as error:  # reported below, with the page's side
            box["error"] = error
        finally:
            line.close()

    thread = threading.Thread(target=run_box)
    thread.start()
    page, browser, workdir = {}, None, None
    try:
        line.wait_ready(scaled(300))
        workdir = tempfile.mkdtemp(prefix="web-road-")
        page_path = os.path.join(workdir, "page.html")
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(PAGE.replace("%PORT%", str(line.port)))
        profile = os.path.join(workdir, "profile")
        browser = start_browser("file://" + page_path, profile)
        page = asyncio.run(read_result(devtools_port(profile, browser, timeout=scaled(60)), "file://" + page_path,
                                       timeout=scaled(300)))
    except Exception as error:
        page = {"failure": f"{type(error).__name__}: {error}"}
    finally:
        thread.join()
        stop_browser(browser)
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    if "error" in box:
        raise box["error"]
    report = road.report_of(box["result"])
    report.update(a_frames=page.get("frames", []), a_steps=page.get("steps", []), a_close=page.get("close"),
                  a_error=page.get("error"), a_failure=page.get("failure"))
    return report


def with_crc(payload: bytes) -> bytes:
    crc = proprietary_crc(payload) & 0xFFFF
    return payload[:2] + crc.to_bytes(2, "little") + payload[4:]


def control(channel: int, kind: int, value: int, level=None) -> bytes:
    header = manufacturer_word() + b"\xFF\xFF" + CONTROL_UPDATE.to_bytes(3, "little") + bytes([0xF0, 0xFF, 0, 2])
    if kind == 3:
        entry = bytes([6]) + channel.to_bytes(2, "little") + bytes([3, 0, level])
    else:
        entry = bytes([5]) + channel.to_bytes(2, "little") + bytes([kind, value])
    return with_crc(header + b"\xFF\xFF\x01" + entry)


def fuse_reset(unit: int, channel: int) -> bytes:
    header = manufacturer_word() + b"\xFF\xFF" + NETWORK_MANAGEMENT.to_bytes(3, "little") + bytes([0xF0, 0xFF, 0, 9])
    return with_crc(header + bytes([1, 5, unit, channel, 0x30, 2]))


def daemon_messages(report: dict) -> list:
    """The daemon's PGN 126720 messages on vcan0 that operate channels: control updates and fuse
    resets, fast packets joined: (destination, payload)."""
    messages = []
    for destination, payload in road.node_messages(report["frames"], report["qel_address"], 126720):
        message_id = int.from_bytes(payload[4:7], "little")
        if message_id == CONTROL_UPDATE or (message_id == NETWORK_MANAGEMENT and payload[10] == 9):
            messages.append((destination, payload))
    return messages


def statuses(frames: list) -> list:
    """(channel, state byte, dimmer level in tenths of a percent or None) of every MfdStatus a page
    received, in order."""
    result = []
    for text in frames:
        m = json.loads(text)
        if m["messagetype"] == 0x10:
            d = m["data"]
            result.append((d[0] | (d[1] << 8), d[2], d[3] | (d[4] << 8) if m["messagecmd"] == 3 else None))
    return result


def check_road(report: dict) -> None:
    assert report["started"], report["log"][-3000:]
    assert report["qel_address"] is not None
    clients = [line for line in report["log"].splitlines() if "WebSocket" in line][-10:]
    assert report["a_steps"] == ["subscribed", "pulsed", "pressed", "held", "left"], (
        report.get("a_failure"), clients, report)
    assert report["a_close"]["code"] == 1000
    # The scripted bridge speaks well-formed frames: the daemon rejected none of them.
    assert "Malformed" not in report["log"], report["log"][-3000:]

    # The bus saw exactly the pages' operations and the release of page A's momentary press when
    # page A left. Page A's press and page B's two operations run side by side, and a fuse reset
    # goes to the bus at once while a control request waits for the core's next round, so the
    # middle three come in any order.
    messages = daemon_messages(report)
    pulse, press, release = (255, control(10, 0, 0)), (255, control(11, 1, 1)), (255, control(11, 1, 0))
    dimmer, fuse = (255, control(12, 3, 0, level=55)), (255, fuse_reset(3, 7))
    assert len(messages) == 5, (messages, report["log"][-5000:])
    assert messages[0] == pulse and messages[-1] == release
    assert sorted(messages[1:4]) == sorted([press, dimmer, fuse])

    a, b = statuses(report["a_frames"]), statuses(report["b_frames"])
    # Each page receives only the channels it subscribed to.
    assert {s[0] for s in a} == {10, 11, 12}
    assert {s[0] for s in b} == {10, 12}
    # Status as the bridge reports it: channel 10 on, then off after page A's pulse, seen by both.
    for page in (a, b):
        tens = [s[1] & 1 for s in page if s[0] == 10]
        assert tens[0] == 1 and 0 in tens
        assert tens[tens.index(0):] == [0] * len(tens[tens.index(0):])
    # Page B's dimmer reached both pages, after the level the bridge first reported.
    for page in (a, b):
        levels = [s[2] for s in page if s[0] == 12]
        assert levels[0] == 400 and levels[-1] == 550, levels
    # Page A saw its own press of channel 11 come back from the bridge.
    elevens = [s[1] & 1 for s in a if s[0] == 11]
    assert elevens[0] == 0 and 1 in elevens, elevens


@pytest.mark.parametrize("mode", ["python", "chromium"])
def test_pages_operate_channels_through_the_daemon(mode):
    if mode == "chromium" and not os.path.exists(CHROMIUM):
        pytest.skip("chromium is not installed")
    report = run_scenario(mode)
    check_road(report)
    assert report["rc"] == 0, report["log"][-3000:]
