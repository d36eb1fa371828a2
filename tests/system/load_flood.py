#!/usr/bin/python3
"""Connection flood on port 3000, run by hand: the real `qel -c vcan0` inside the box (open-file
limit 1024), one well-behaved page connected first, then about 2,000 connection attempts in 45 s
from one asyncio process: half complete the WebSocket handshake and then read nothing, half connect
and send nothing; each holds its socket 2 to 8 s. Prints the well-behaved page's round-trip time
(system request to its answer, every 100 ms) during the flood, how the attempts fared, the time
from the attackers' leaving until a new page is greeted, and the daemon's CPU share and memory.

    QEL_BUILD_DIR=build /usr/bin/python3 tests/system/load_flood.py [--attempts 2000] [--seconds 45]

The figures include the box's user-mode kernel and the Python clients running in the same box.
"""

import argparse
import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import BUILD_DIR, run_python_in_box  # noqa: E402
from road import percentile, warn_if_short  # noqa: E402

PROGRAM = r"""
import asyncio, base64, json, os, random, resource, subprocess, sys, time
from light_page import LightPage
from link_node import cpu_seconds
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

ATTEMPTS, SECONDS = int(sys.argv[1]), float(sys.argv[2])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))


def status(pid):
    out = {}
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(("VmRSS:", "VmHWM:")):
            out[line.split(":")[0]] = int(line.split()[1])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out

def limit_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

GREETED = r'''
import asyncio, time
from light_page import LightPage

async def greeted(timeout=5.0):
    # A new page: the time until its greeting (the orientation message), or None.
    got = asyncio.get_running_loop().create_future()
    start = time.monotonic()
    def on_message(m, now):
        if m["messagetype"] == 0x30 and m["messagecmd"] == 6 and not got.done():
            got.set_result(now - start)
    try:
        link = await asyncio.wait_for(LightPage.connect("127.0.0.1", 3000, on_message, timeout=timeout), timeout)
        try:
            return await asyncio.wait_for(asyncio.shield(got), timeout)
        finally:
            link.close()
    except (OSError, asyncio.TimeoutError, ConnectionError):
        return None
'''

# The well-behaved page and the probing new pages run in a process of their own, so that the
# attackers' work in this one does not hold them up.
WATCHER = r'''
import asyncio, json, sys, time
from light_page import LightPage
sys.path.insert(0, sys.argv[1])
from flood_pages import greeted

class Good:
    # Sends a system request every 100 ms and notes each answer's round trip.
    def __init__(self):
        self.sent, self.rtts, self.link = None, [], None
    def on_message(self, m, now):
        if m["messagetype"] == 0x30 and m["messagecmd"] == 5:
            self.link.send_json({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []})
        elif m["messagetype"] == 0x30 and m["messagecmd"] == 1 and self.sent is not None:
            self.rtts.append([now, 1000.0 * (now - self.sent)])
            self.sent = None

async def main():
    good = Good()
    good.link = await LightPage.connect("127.0.0.1", 3000, good.on_message)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: (sys.stdin.readline(), stop.set()))
    print("READY", flush=True)
    probes = []
    async def probe_loop():
        # A new page every 5 s during the flood: greeted or not.
        while not stop.is_set():
            probes.append(await greeted())
            await asyncio.sleep(5.0)
    prober = asyncio.create_task(probe_loop())
    while not stop.is_set():
        if good.sent is None:
            good.sent = time.monotonic()
            good.link.send_json({"messagetype": 0x31, "messagecmd": 1, "size": 0, "data": []})
        await asyncio.sleep(0.1)
    await prober
    print(json.dumps({"rtts": good.rtts, "probes": probes, "open": not good.link.closed.done(),
                      "close_code": good.link.close_code}), flush=True)
    good.link.close()

asyncio.run(main())
'''

PAGES_MODULE = "/tmp/flood/flood_pages.py"
os.makedirs(os.path.dirname(PAGES_MODULE), exist_ok=True)
with open(PAGES_MODULE, "w") as module:
    module.write(GREETED)
sys.path.insert(0, os.path.dirname(PAGES_MODULE))
from flood_pages import greeted

report = {"outcomes": {}}
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       preexec_fn=limit_files)

def count(outcome):
    report["outcomes"][outcome] = report["outcomes"].get(outcome, 0) + 1

async def attacker(i, stop):
    hold = random.uniform(2.0, 8.0)
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", 3000), 5)
    except (OSError, asyncio.TimeoutError):
        count("connect failed")
        return
    try:
        if i % 2 == 0:
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write((f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            head = await asyncio.wait_for(reader.read(200), 5)
            if b" 101 " not in head:
                count("refused at upgrade")
            else:
                rest = head.split(b"\r\n\r\n", 1)[-1]
                if len(rest) < 4:
                    try:
                        rest += await asyncio.wait_for(reader.read(200), 0.5)
                    except asyncio.TimeoutError:
                        pass
                # A close frame with 1013 right behind the response: refused, try again later.
                count("told to try again later (1013)" if rest[:1] == b"\x88" and rest[2:4] == b"\x03\xf5"
                      else "upgraded")
        else:
            count("silent socket")
        # Reads nothing more; leaves after its hold time or when the flood ends.
        try:
            await asyncio.wait_for(stop.wait(), hold)
        except asyncio.TimeoutError:
            pass
    except (OSError, asyncio.TimeoutError):
        count("ended early")
    finally:
        writer.transport.abort()

async def main():
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER, os.path.dirname(PAGES_MODULE)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline().strip() == "READY"
    base_cpu, base_t = cpu_seconds(qel.pid), time.monotonic()
    report["before"] = status(qel.pid)
    stop = asyncio.Event()
    tasks = []
    start = time.monotonic()
    peak = report["before"]
    for i in range(ATTEMPTS):
        delay = start + i * SECONDS / ATTEMPTS - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(attacker(i, stop)))
        if i % 100 == 0:
            now = status(qel.pid)
            if now["fds"] > peak["fds"] or now["VmRSS"] > peak["VmRSS"]:
                peak = {k: max(now[k], peak.get(k, 0)) for k in now}
    report["launch_seconds"] = time.monotonic() - start
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    watcher.stdin.write("stop\n")
    watcher.stdin.flush()
    watched = json.loads(await asyncio.get_running_loop().run_in_executor(None, watcher.stdout.readline))
    watcher.wait(30)
    left = time.monotonic()
    report["flood_seconds"] = left - start
    report["during"] = peak
    # After the attackers have left: how long until a new page is greeted.
    recovered = None
    while time.monotonic() - left < 300:
        t = await greeted(timeout=2.0)
        if t is not None:
            recovered = time.monotonic() - left
            break
        await asyncio.sleep(0.2)
    report["recovery_seconds"] = recovered
    report["cpu_percent"] = 100.0 * (cpu_seconds(qel.pid) - base_cpu) / (time.monotonic() - base_t)
    report["after"] = status(qel.pid)
    report["probes"] = watched["probes"]
    report["rtts"] = [[t - start, r] for t, r in watched["rtts"]]
    report["good_page_open"] = watched["open"]
    report["good_page_close_code"] = watched["close_code"]

try:
    report["started"] = wait_for_log("Websocket server started.")
    time.sleep(2.0)
    asyncio.run(main())
except BaseException:
    import traceback
    report["error"] = traceback.format_exc()[-2000:]
finally:
    report["rc"] = stop_daemon(qel)
    if os.path.exists(LOG):
        report["log"] = [l for l in open(LOG, errors="replace").read().splitlines()
                         if "limit" in l or "accept" in l or "again" in l][:20]
    print("FLOOD " + json.dumps(report))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--attempts", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=45.0)
    args = parser.parse_args()
    if not (BUILD_DIR / "daemon" / "qel").exists():
        print(f"no daemon in {BUILD_DIR}", file=sys.stderr)
        return 1
    result = run_python_in_box(PROGRAM, args=[str(args.attempts), str(args.seconds)],
                               timeout=int(args.seconds) + 600, memory="1024M")
    for line in result.stdout.splitlines():
        if not line.startswith("FLOOD "):
            continue
        r = json.loads(line[6:])
        print(f"{args.attempts} connection attempts over {r.get('flood_seconds', 0):.1f} s: {r['outcomes']}")
        rtts = [rtt for t, rtt in r.get("rtts", [])]
        if rtts:
            print(f"well-behaved page during the flood: {len(rtts)} round trips, median "
                  f"{statistics.median(rtts):.1f} ms, p99 {percentile(rtts, 0.99):.1f} ms, max {max(rtts):.1f} ms; "
                  f"still open afterwards: {r.get('good_page_open')} (close code {r.get('good_page_close_code')})")
        probes = r.get("probes", [])
        print(f"new pages during the flood: {sum(p is not None for p in probes)} of {len(probes)} greeted"
              + (f" (slowest {max(p for p in probes if p is not None):.2f} s)" if any(probes) else ""))
        rec = r.get("recovery_seconds")
        print("a new page after the attackers left: " + (f"greeted after {rec:.2f} s" if rec is not None
                                                         else "not greeted within 300 s"))
        print(f"qel: CPU {r.get('cpu_percent', float('nan')):.1f} % of one CPU over the run; "
              f"before {r.get('before')}, peak during {r.get('during')}, after {r.get('after')}; exit {r.get('rc')}")
        if r.get("log"):
            print("log: " + "\n     ".join(r["log"]))
        if r.get("error"):
            print(r["error"], file=sys.stderr)
        if r.get("launch_seconds"):
            warn_if_short("the connection attempt rate", args.attempts / args.seconds,
                          round(args.attempts / max(r["launch_seconds"], args.seconds), 1), "attempts/s")
        return 0 if "error" not in r else 1
    print(result.stdout[-3000:], result.stderr[-3000:], sep="\n", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
