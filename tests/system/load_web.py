#!/usr/bin/python3
"""Load on the web road, run by hand: the real `qel -c vcan0` inside the box, 50 pages (Python
websockets clients in one asyncio process) each subscribed to channels 1-500, and a scripted
display bridge on vcan0 that reports the status of one random channel per frame (id 400001,
fast packets with the payload CRC), 200 frames at 20 a second by default. Prints, per bus frame,
the time from its sending to its arrival on the LAST of the pages (median and 99th percentile),
and the daemon's CPU share over the run and its memory (VmRSS, VmHWM).

    QEL_BUILD_DIR=build /usr/bin/python3 tests/system/load_web.py [--pages 50] [--frames 200] [--rate 20]

The figures include the box's user-mode kernel and the Python pages running in the same box.
"""

import argparse
import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import BUILD_DIR, run_python_in_box  # noqa: E402
from road import manufacturer_word, percentile, warn_if_short  # noqa: E402

PROGRAM = r"""
import asyncio, json, os, random, subprocess, sys, threading, time
import n2k
from light_page import LightPage
from link_node import BusWatcher, cpu_seconds
from road import BRIDGE, CHANNEL_STATUS, NETWORK_MANAGEMENT, QEL_LOG as LOG, proprietary, wait_for_claims, wait_for_log

WORD = bytes.fromhex(sys.argv[1])
PAGES, FRAMES, RATE = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
CHANNELS = list(range(1, 501))
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")

def memory(pid):
    out = {}
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(("VmRSS:", "VmHWM:")):
            out[line.split(":")[0]] = int(line.split()[1])
    return out

class Bridge:
    # The display bridge: announces its service every 2 s; reports one dimmer channel per frame.
    def __init__(self):
        self.sock = n2k.CanSocket("vcan0", timeout=0.2)
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._announce, daemon=True).start()

    def send(self, message_id, sub_id, payload):
        with self.lock:
            self.sock.send_message(126720, proprietary(WORD, message_id, sub_id, payload), source=BRIDGE,
                                   priority=7, fast=True)

    def report(self, channel, level):
        entry = channel.to_bytes(2, "little") + bytes([3, 1, level])
        self.send(CHANNEL_STATUS, 1, bytes([0, 1, len(entry) + 1]) + entry)

    def _announce(self):
        while self.running:
            self.send(NETWORK_MANAGEMENT, 1, b"\x00" + (0x12345678).to_bytes(4, "little") + b"\x01")
            time.sleep(2.0)

class Page:
    # One page: subscribes to every channel, acknowledges heartbeats, notes the first arrival of
    # each (channel, level) status.
    def __init__(self):
        self.seen = {}
        self.statuses = 0
        self.link = None

    def on_message(self, m, now):
        kind = m["messagetype"]
        if kind == 0x30 and m["messagecmd"] == 5:
            self.link.send_json({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []})
        elif kind == 0x10:
            self.statuses += 1
            if m["messagecmd"] == 3:   # dimmer: channel, flags, level
                d = m["data"]
                self.seen.setdefault((d[0] | (d[1] << 8), d[3] | (d[4] << 8)), now)

    async def open(self):
        self.link = await LightPage.connect("127.0.0.1", 3000, self.on_message)
        data = [len(CHANNELS) & 0xFF, len(CHANNELS) >> 8]
        for channel in CHANNELS:
            data += [channel & 0xFF, channel >> 8]
        self.link.send_json({"messagetype": 0x60, "messagecmd": 0, "size": len(data), "data": data})

report = {}
watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
report["started"] = wait_for_log("Websocket server started.")
# The daemon drops its pages when it claims its address: connect them after the claim.
report["claimed"] = wait_for_claims(watcher, timeout=90) is not None
time.sleep(1.0)
bridge = Bridge()
time.sleep(1.5)

sends = []   # (key, time sent)
def sender(done):
    rng = random.Random(1)
    levels = {}
    start = time.monotonic()
    for i in range(FRAMES):
        channel = rng.choice(CHANNELS)
        level = (levels.get(channel, -1) + 1 + rng.randrange(50)) % 101
        while (channel, level * 10) in {k for k, _ in sends}:
            level = (level + 1) % 101
        levels[channel] = level
        delay = start + i / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        sent = time.monotonic()
        bridge.report(channel, level)
        sends.append(((channel, level * 10), sent))
    done.set()

async def settle(pages, quiet=1.0, timeout=300):
    # Waits until no page has received a status for `quiet` seconds.
    deadline = time.monotonic() + timeout
    last = -1
    while time.monotonic() < deadline:
        total = sum(p.statuses for p in pages)
        if total == last:
            return total
        last = total
        await asyncio.sleep(quiet)
    raise TimeoutError("the initial statuses did not settle")

async def main():
    # The pages join one after the other, each once the previous one has its statuses: the Python
    # pages in the box fall behind in reading (and are dropped as silent) when all 50 take their
    # 500 statuses at once.
    setup = time.monotonic()
    for i in range(PAGES):
        page = Page()
        await page.open()
        pages.append(page)
        deadline = time.monotonic() + 120
        while page.statuses < len(CHANNELS):
            if page.link.closed.done() or time.monotonic() > deadline:
                raise RuntimeError(f"page {i} got {page.statuses} statuses; closed: {page.link.closed.done()}")
            await asyncio.sleep(0.05)
    report["joined_seconds"] = time.monotonic() - setup
    report["initial_statuses"] = await settle(pages)
    report["setup_seconds"] = time.monotonic() - setup
    for page in pages:
        page.seen.clear()
    cpu0, t0 = cpu_seconds(qel.pid), time.monotonic()
    done = threading.Event()
    threading.Thread(target=sender, args=(done,), daemon=True).start()
    while not done.is_set():
        await asyncio.sleep(0.1)
    await asyncio.sleep(3.0)   # drain
    cpu1, t1 = cpu_seconds(qel.pid), time.monotonic()
    report["memory_kb"] = memory(qel.pid)
    report["cpu_percent"] = 100.0 * (cpu1 - cpu0) / (t1 - t0)
    report["seconds"] = t1 - t0
    report["dropped_pages"] = sum(1 for p in pages if p.link.closed.done())
    for page in pages:
        page.link.close()

pages = []
try:
    asyncio.run(main())
except BaseException as error:
    import traceback
    report["error"] = traceback.format_exc()[-2000:]
finally:
    bridge.running = False
    delays, missing = [], 0
    for key, sent in sends:
        times = [p.seen.get(key) for p in pages]
        if any(t is None for t in times):
            missing += 1
            continue
        delays.append(1000.0 * (max(times) - sent))
    report.update({"sent": len(sends), "complete": len(delays), "missing": missing, "delays_ms": delays})
    if len(sends) > 1:
        report["send_seconds"] = sends[-1][1] - sends[0][1]
    report["qel_alive"] = qel.poll() is None
    qel.send_signal(2)
    try:
        report["rc"] = qel.wait(20)
    except subprocess.TimeoutExpired:
        qel.kill()
        report["rc"] = "hung"
    if not report.get("started") or missing or "error" in report or report.get("dropped_pages"):
        report["error"] = report.get("error", "") + f"\nqel rc {qel.poll()}"
        report["log"] = "\n".join(l for l in open(LOG, errors="replace").read().splitlines()
                                if "WebSocket client" in l or "Client disconnected" in l)[:6000] if os.path.exists(LOG) else ""
    print("LOAD " + json.dumps(report))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=50)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--rate", type=float, default=20.0)
    args = parser.parse_args()
    if not (BUILD_DIR / "daemon" / "qel").exists():
        print(f"no daemon in {BUILD_DIR}", file=sys.stderr)
        return 1
    result = run_python_in_box(PROGRAM, args=[manufacturer_word(BUILD_DIR).hex(), str(args.pages), str(args.frames),
                                              str(args.rate)],
                               timeout=int(args.frames / args.rate) + 600, memory="1024M")
    for line in result.stdout.splitlines():
        if line.startswith("LOAD "):
            r = json.loads(line[5:])
            delays = r["delays_ms"]
            print(f"{args.pages} pages x 500 channels, {r['sent']} status frames at {args.rate:g}/s; "
                  f"reached every page: {r['complete']}, missing on some page: {r['missing']}")
            if delays:
                print(f"bus frame -> last page: median {statistics.median(delays):.1f} ms, "
                      f"p99 {percentile(delays, 0.99):.1f} ms, max {max(delays):.1f} ms")
            if "setup_seconds" in r:
                print(f"joining (one page after the other): the last page had its statuses after "
                      f"{r['joined_seconds']:.1f} s; "
                      f"{r['initial_statuses']} initial status frames in all; "
                      f"pages dropped during the run: {r.get('dropped_pages')}")
            mem = r.get("memory_kb", {})
            print(f"qel: CPU {r.get('cpu_percent', float('nan')):.1f} % of one CPU over "
                  f"{r.get('seconds', 0):.1f} s; VmRSS {mem.get('VmRSS')} kB, VmHWM {mem.get('VmHWM')} kB; "
                  f"exit {r['rc']}")
            print("(inside the box: the figures include the user-mode kernel and the Python pages)")
            if r.get("send_seconds"):
                warn_if_short("the status frame rate", args.rate, round((r["sent"] - 1) / r["send_seconds"], 1),
                              "frames/s")
            warn_if_short("the status frames", args.frames, r["sent"])
            if r.get("error"):
                print("qel alive at the error:", r.get("qel_alive"), file=sys.stderr)
                print(r["error"], file=sys.stderr)
            if r.get("log"):
                print(r["log"], file=sys.stderr)
            return 0 if delays else 1
    print(result.stdout[-3000:], result.stderr[-3000:], sep="\n", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
