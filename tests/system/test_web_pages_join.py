"""Pages joining one after another inside the box: the real `qel -c vcan0` beside a scripted
display bridge that reports 40 channels once and announces itself every 2 s, and six pages on port
3000 that each subscribe to all of them. Each page must receive the answer to its own subscription,
once: 40 statuses, one per channel, however many pages joined after it (the answer to a subscription
goes to the page that subscribed only), and a page's arrival must not greet the pages already there.
"""

import json

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"


pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

PROGRAM = r"""
import asyncio, os, subprocess, sys, threading, time
import n2k
from light_page import LightPage
from link_node import BusWatcher
from box import scaled
from road import (BRIDGE, CHANNEL_STATUS, NETWORK_MANAGEMENT, is_resync_request,
                  proprietary, end_report, note_error, wait_for_claims, wait_for_log)

WORD = bytes.fromhex(sys.argv[1])
PAGES, CHANNELS = 6, list(range(1, 41))
BRIDGE_LEVELS = {channel: 10 * channel for channel in CHANNELS}  # a dimmer at `channel` percent each
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")

def send(sock, message_id, sub_id, payload):
    sock.send_message(126720, proprietary(WORD, message_id, sub_id, payload), source=BRIDGE, priority=7, fast=True)

class Page:
    def __init__(self):
        self.statuses, self.kinds, self.link, self.info, self.levels = {}, [], None, 0, {}
    def on_message(self, m, now):
        kind, cmd = m["messagetype"], m["messagecmd"]
        self.kinds.append([kind, cmd])
        if kind == 0x30 and cmd == 5:
            self.link.send_json({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []})
        elif kind == 0x10:
            channel = m["data"][0] | (m["data"][1] << 8)
            self.statuses[channel] = self.statuses.get(channel, 0) + 1
            if cmd == 3:  # a dimmer: its level in tenths of a percent
                self.levels[channel] = m["data"][3] | (m["data"][4] << 8)
        elif kind == 0x30 and cmd == 1:
            self.info += 1

async def wait(condition, what, timeout=60):
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        await asyncio.sleep(0.05)

report = {}
watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
try:
    report["started"] = wait_for_log("Websocket server started.")
    # The daemon's claim is done once it has claimed twice (the claim, and again 250 ms later as it
    # takes the address); before that it sends nothing else, and would drop its re-sync requests.
    node, announced = wait_for_claims(watcher, 2, 90), time.time()
    bus = n2k.CanSocket("vcan0", timeout=0.2)
    announcement = b"\x00" + (0x12345678).to_bytes(4, "little") + b"\x01"
    send(bus, NETWORK_MANAGEMENT, 1, announcement)
    # For the new checksum the daemon clears its channels and asks the bus for a re-sync; the
    # bridge reports once the request is out, as it answers it, so that the clearing cannot come
    # after some of its reports.
    watcher.wait_until(lambda frames: any(
        is_resync_request(ident, payload) for _, ident, payload in n2k.recorded_messages(frames, node, announced)),
        timeout=30)
    for channel in CHANNELS:  # one dimmer status each, once
        entry = channel.to_bytes(2, "little") + bytes([3, 1, channel])
        send(bus, CHANNEL_STATUS, 1, bytes([0, 1, len(entry) + 1]) + entry)
        time.sleep(0.01)
    # The bridge stays present however long the joins take: silent for 10 s, it would be declared
    # gone and every channel's change to unavailable sent to the pages there.
    present = threading.Event()
    def heartbeats():
        while not present.wait(2.0):
            send(bus, NETWORK_MANAGEMENT, 1, announcement)
    threading.Thread(target=heartbeats, daemon=True).start()

    async def main():
        pages = []
        data = [len(CHANNELS) & 0xFF, len(CHANNELS) >> 8]
        for channel in CHANNELS:
            data += [channel & 0xFF, channel >> 8]
        # A probe page first: once it has every channel as the bridge reported it (a channel whose
        # report the daemon has not taken in yet comes as an empty status, and its report follows as
        # a change), the daemon has taken in all the reports and sent out their changes.
        probe = Page()
        probe.link = await LightPage.connect("127.0.0.1", 3000, probe.on_message)
        probe.link.send_json({"messagetype": 0x60, "messagecmd": 0, "size": len(data), "data": data})
        await wait(lambda: probe.levels == BRIDGE_LEVELS, f"probe: {len(probe.levels)} reports")
        probe.link.close()
        for i in range(PAGES):
            page = Page()
            page.link = await LightPage.connect("127.0.0.1", 3000, page.on_message)
            pages.append(page)
            page.link.send_json({"messagetype": 0x60, "messagecmd": 0, "size": len(data), "data": data})
            await wait(lambda: len(page.statuses) == len(CHANNELS), f"page {i}: {len(page.statuses)} statuses")
        # A request's answer comes after everything queued for the page before it.
        for page in pages:
            page.link.send_json({"messagetype": 0x31, "messagecmd": 1, "size": 0, "data": []})
        await wait(lambda: all(p.info for p in pages), "system information answers")
        report["statuses"] = [sum(p.statuses.values()) for p in pages]
        report["repeated"] = [sorted(c for c, n in p.statuses.items() if n > 1) for p in pages]
        report["as_reported"] = [p.levels == BRIDGE_LEVELS for p in pages]
        report["kinds"] = [p.kinds for p in pages]
        for page in pages:
            page.link.close()
    asyncio.run(main())
except BaseException:
    note_error(report)
finally:
    if "present" in globals():
        present.set()
    end_report(report, qel)
"""


def test_each_page_receives_the_answer_to_its_own_subscription_once():
    result = run_python_in_box(PROGRAM, args=[road.manufacturer_word(BUILD_DIR).hex()], timeout=300)
    reports = [json.loads(line[7:]) for line in result.stdout.splitlines() if line.startswith("REPORT ")]
    assert reports, f"no report (rc {result.rc}):\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    report = reports[0]
    assert "error" not in report, report.get("error", "") + report.get("log", "")
    # The answer to its own subscription, one status per channel, whether the page joined first or
    # last; nothing changes on the bus meanwhile, so nothing comes on top. Answers to the later
    # pages' subscriptions (six pages received 240, 200, ... statuses when they went to all) or a
    # round of statuses more would show here, however slowly the box ran.
    statuses, repeated = report["statuses"], report["repeated"]
    assert statuses == [40] * 6 and repeated == [[]] * 6, (statuses, repeated)
    assert report["as_reported"] == [True] * 6
    for kinds in report["kinds"]:
        # One greeting per page: its own (orientation once), none for the pages that joined later.
        assert kinds.count([0x30, 6]) == 1, kinds[:20]
    assert report["rc"] == 0
