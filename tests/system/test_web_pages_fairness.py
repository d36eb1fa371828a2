"""A new page on port 3000 is served while strangers fill the daemon's pools, inside the box: the
real `qel -c vcan0`, flooded by tests/py/ws_flood.py (a process of its own) from 127.1.x.x, each new
page coming from an address of its own (127.0.2.x).

- 64 idle pages (answering pings, so the keep-alive keeps them) from 8 addresses and from 40, each
  opened again as soon as it is closed: the daemon serves 64 pages, and a page of the address
  holding the most gives way to the new one (closed with 1013).

The handshakes' flood runs at the lowest priority: on the boat the attacker's work is done by a device of its
own, here it shares the box's one processor with the daemon. At normal priority the flood of 40
addresses keeps about a thousand connections queued in the listening socket ahead of the new page,
and the box's slow system calls made the new page wait up to 5 s behind them.
- 1,200 sockets that send the start of a request and stop, from one address and from 40: the
  daemon holds 256 sockets, and a handshake of the address holding the most gives way.

Under each flood a new page is opened 20 times (one after the other); each must get its first
frame within 2 s (scaled for the machine's load) of the connection's start. The figures are
printed.
"""

import json

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"
FLOODS = [("pages", 64, 8), ("pages", 64, 40), ("handshakes", 1200, 1), ("handshakes", 1200, 40)]

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

PROGRAM = r"""
import asyncio, json, os, subprocess, sys, time
from box import scaled
from light_page import LightPage
from road import QEL_LOG as LOG, end_report, note_error, wait_for_log

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
FLOOD = os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py", "ws_flood.py")
FLOODS, PAGES, BOUND = json.loads(sys.argv[1]), 20, scaled(2)
# Each new page from a device of its own (127.0.2.x): a page that connects again and again from one
# address shares the daemon's budget of new connections with the flood's addresses that do the same.
SOURCES = iter("127.0.2.%d" % n for n in range(1, 255))

async def first_frame():
    # Seconds from the start of the connection to the page's first frame; None when it was closed
    # or refused, or took longer than the bound.
    got = asyncio.get_running_loop().create_future()
    start = time.monotonic()
    def on_message(message, now):
        if not got.done():
            got.set_result(now - start)
    page = None
    async def attempt():
        nonlocal page
        page = await LightPage.connect("127.0.0.1", 3000, on_message, timeout=BOUND, source=next(SOURCES))
        return await got
    try:
        return await asyncio.wait_for(attempt(), BOUND)
    except asyncio.TimeoutError:
        failures.append("not within the bound" if page is not None else "not connected within the bound")
    except (OSError, ConnectionError) as error:
        failures.append(repr(error))
    finally:
        if page is not None:
            page.close()

def listen_drops():
    # The kernel's count of connections dropped at a full accept queue (TcpExt ListenDrops).
    lines = [line.split() for line in open("/proc/net/netstat") if line.startswith("TcpExt:")]
    return int(lines[1][lines[0].index("ListenDrops")])

def stats(line):
    return dict(field.split("=") for field in line.split()[1:])

report = {"floods": []}
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
try:
    report["started"] = wait_for_log("Websocket server started.")
    for mode, count, addresses in FLOODS:
        # The handshakes' flood at the lowest priority: on the boat the attacker's work is done by a
        # device of its own, here it shares the box's one processor with the daemon.
        flood = subprocess.Popen([sys.executable, FLOOD, "3000", mode, str(count), str(addresses)],
                                 stdout=subprocess.PIPE, text=True,
                                 preexec_fn=lambda: os.nice(10 if mode == "handshakes" else 0))
        try:
            assert flood.stdout.readline().strip() == "READY"
            deadline = time.monotonic() + scaled(60)
            settle = 64 if mode == "pages" else 256
            while int(stats(flood.stdout.readline())["held"]) < settle:
                assert time.monotonic() < deadline, "the flood did not get its connections"
            drops, failures = listen_drops(), []
            times = [asyncio.run(first_frame()) for _ in range(PAGES)]
            drops = listen_drops() - drops
        finally:
            flood.terminate()
            out, _ = flood.communicate(timeout=scaled(20))
        last = [line for line in out.splitlines() if line.startswith("STATS")]
        report["floods"].append({"flood": [mode, count, addresses], "times": times,
                                 "stats": stats(last[-1]) if last else {},
                                 "listen_drops": drops, "failures": failures})
    log = open(LOG, errors="replace").read()
    report["evicted_pages"] = log.count("to make room for ")
    report["somaxconn"] = open("/proc/sys/net/core/somaxconn").read().strip()
except BaseException:
    note_error(report)
finally:
    end_report(report, qel)
"""


def test_a_new_page_gets_its_first_frame_while_strangers_fill_the_pools():
    result = run_python_in_box(PROGRAM, args=[json.dumps(FLOODS)], timeout=400, memory="1200M")
    report = road.report_of(result)
    assert "error" not in report, report.get("error", "") + report.get("log", "")
    failed = []
    for flood in report["floods"]:
        done = sorted(t for t in flood["times"] if t is not None)
        print(f"\n{flood['flood']}: {len(done)} of {len(flood['times'])} first frames in time; "
              + (f"median {done[len(done) // 2]:.3f} s, slowest {done[-1]:.3f} s; " if done else "")
              + f"flood {flood['stats']}; connections dropped at the full accept queue meanwhile: "
              f"{flood['listen_drops']}; failures: {flood['failures']}")
        if None in flood["times"]:
            failed.append(flood["flood"])
    assert not failed, (failed, report["floods"])
    # The pages' flood gave way (logged once for the tally's period at least).
    assert report["evicted_pages"] >= 1
    assert report["rc"] == 0
