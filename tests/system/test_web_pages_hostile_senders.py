"""A page on port 3000 is served in full beside a stranger that abuses what it sends, inside the
box: the real `qel -c vcan0`, the stranger on 127.0.0.2, the page on 127.0.0.1.

- Held messages: four connections of the stranger each send a frame header announcing 16 MiB (the
  largest message) and 16 bytes of it, then a byte a second, and never answer a ping; each one the
  daemon closes is opened again.
- Requests as fast as it can: the stranger asks for the unit information (type 0x31, command 1)
  in batches of a hundred frames, reading what it is sent; a connection the daemon closes is
  opened again.

Beside each, for 20 s, the page asks for the unit information five times a second in messages of
1,500 bytes written in two parts (so that they arrive in two reads, as over Wi-Fi), and must get
every answer, nothing it did not ask for but the status of the channel it subscribed to (and the
bridge's heartbeat), and stay open; it reads as a page behind a slow Wi-Fi link does (256 KiB a
second at most). Meanwhile the display bridge on the bus changes that channel (a dimmer) four times
a second, and the page must receive every level it was set to. The page's served share, the status
changes it received, what else it received, the daemon's memory (VmRSS before, VmHWM after) and its
processor time are printed.
"""

import json

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"
ATTACKS = ["held", "asks"]
SECONDS = 20
# The bridge's dimmer channel the page follows, and how often the bridge changes it.
CHANNEL = 12
CHANGES_PER_SECOND = 4
# The page reads at most this many bytes a second, as one behind a slow Wi-Fi link (about 2,000 of the
# daemon's short messages a second).
READ_RATE = 256 * 1024
# What a stranger may add to the daemon's memory: a few frames in flight and the allocator's share,
# far below the 16 MiB one announced message would have been given.
GROWTH_KIB = 8 * 1024

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

PROGRAM = r"""
import asyncio, base64, json, os, struct, subprocess, sys, threading, time
from box import scaled
from light_page import TEXT, LightPage, client_frame
from link_node import BusWatcher
from road import QEL_LOG as LOG, Bridge, claimed_address, end_report, memory, note_error, page_command, wait_for_log

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
ATTACKS, SECONDS = json.loads(sys.argv[1]), float(sys.argv[2])
WORD, CHANNEL, CHANGES_PER_SECOND = bytes.fromhex(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
READ_RATE = float(sys.argv[6])
ASK = page_command(0x31, 1, [])
# The page's request, padded to 1,500 bytes with a key the daemon ignores.
PADDED = {**json.loads(ASK), "pad": ""}
PADDED["pad"] = "p" * (1500 - len(json.dumps(PADDED)))

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

async def stranger_socket():
    reader, writer = await asyncio.open_connection("127.0.0.1", 3000, local_addr=("127.0.0.2", 0))
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = await reader.readuntil(b"\r\n\r\n")
    if not response.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(response[:100])
    return reader, writer

async def drain_until_closed(reader):
    # Reads (and drops) what the daemon sends, pings included, without answering them.
    while await reader.read(65536):
        pass

async def stranger(stats, stop, work):
    # Opens a connection of the stranger's, runs `work` on it (writer, closed: a future done once the
    # daemon has ended it) and opens another when the daemon has closed it, until `stop`.
    while not stop.is_set():
        try:
            reader, writer = await stranger_socket()
        except (OSError, ConnectionError, asyncio.IncompleteReadError):
            await asyncio.sleep(0.1)
            continue
        stats["opened"] += 1
        closed = asyncio.ensure_future(drain_until_closed(reader))
        try:
            await work(writer, closed)
        except (OSError, ConnectionError):
            pass
        finally:
            # What is still waiting to go out is dropped: the daemon takes it in at its own pace.
            writer.transport.abort()
            closed.cancel()

async def holder(stats, stop):
    async def hold(writer, closed):
        writer.write(struct.pack("!BBQ", 0x02, 0x80 | 127, 16 * 1024 * 1024) + os.urandom(4) + b"h" * 16)
        while not stop.is_set() and not closed.done():
            await asyncio.wait([closed], timeout=1.0)
            if not closed.done():
                writer.write(b"h")
    await stranger(stats, stop, hold)

async def asker(stats, stop):
    batch = client_frame(TEXT, ASK.encode()) * 100
    async def ask(writer, closed):
        while not stop.is_set() and not closed.done():
            writer.write(batch)
            stats["asked"] += 100
            await writer.drain()
    await stranger(stats, stop, ask)

def change_channel(levels, stop):
    # The bridge sets its dimmer to a new level (in percent) CHANGES_PER_SECOND times a second and
    # reports it at once, each level unlike the 99 before it, until `stop`.
    while not stop.is_set():
        level = 1 + len(levels) % 100
        bridge.channels[CHANNEL][1:] = [1, level]
        bridge.report([CHANNEL])
        levels.append(level)
        stop.wait(1 / CHANGES_PER_SECOND)

async def attack(kind):
    stats, stop = {"opened": 0, "asked": 0}, asyncio.Event()
    kinds, asked, received = [], 0, []
    def on_message(message, now):
        kinds.append([message["messagetype"], message["messagecmd"]])
        data = message["data"]
        if message["messagetype"] == 0x10 and message["messagecmd"] == 3 and data[0] | data[1] << 8 == CHANNEL:
            received.append(data[3] | data[4] << 8)  # tenths of a percent
        if message["messagetype"] == 0x30 and message["messagecmd"] == 5:
            page.send_json(json.loads(page_command(0x80, 0, [])))
    page = await LightPage.connect("127.0.0.1", 3000, on_message, read_rate=READ_RATE)
    page.send_json(json.loads(page_command(0x60, 0, [1, 0, CHANNEL & 0xFF, CHANNEL >> 8])))
    strangers = [asyncio.ensure_future(holder(stats, stop)) for _ in range(4)] if kind == "held" else \
                [asyncio.ensure_future(asker(stats, stop))]
    await asyncio.sleep(1)  # the stranger is at work before the page asks
    greeting = len(kinds)  # what came before (the page's greeting): all else must be asked for
    before, cpu = memory(qel.pid), cpu_seconds(qel.pid)
    levels, changed = [], threading.Event()
    changer = threading.Thread(target=change_channel, args=(levels, changed))
    changer.start()
    start = time.monotonic()
    while time.monotonic() - start < SECONDS and not page.closed.done():
        await page.send_json_in_parts(PADDED, 700, 0.02)
        asked += 1
        await asyncio.sleep(0.18)
    changed.set()
    changer.join()
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(qel.pid) - cpu
    deadline = time.monotonic() + scaled(10)
    while (kinds.count([0x30, 1]) < asked or not received or received[-1] != 10 * levels[-1]) and \
            time.monotonic() < deadline and not page.closed.done():
        await asyncio.sleep(0.1)
    stop.set()
    for stranger in strangers:
        stranger.cancel()  # a stranger waiting for its sends to drain ends at once
    await asyncio.gather(*strangers, return_exceptions=True)
    result = {"attack": kind, "asked": asked, "answered": kinds.count([0x30, 1]),
              # Besides its answers, keep-alives and statuses, the page hears the bridge's heartbeat.
              "other": [k for k in kinds[greeting:] if k not in ([0x30, 1], [0x30, 5], [0x10, 3], [0x30, 0])],
              "changes": len(levels), "missed": sorted({10 * level for level in levels} - set(received)),
              "statuses": len(received),
              "page_closed": page.closed.result() if page.closed.done() else False,
              "memory_before": before, "memory_after": memory(qel.pid),
              "cpu_share": round(cpu / elapsed, 3), "stranger": stats}
    page.close()
    return result

report = {"attacks": []}
watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
bridge = None
try:
    report["started"] = wait_for_log("Websocket server started.")
    # The daemon hears nothing before it has claimed its address.
    report["qel_address"] = claimed_address(watcher)
    watcher.close()
    bridge = Bridge(WORD)
    time.sleep(1.5)
    for kind in ATTACKS:
        report["attacks"].append(asyncio.run(attack(kind)))
    log = open(LOG, errors="replace").read()
    report["too_slow"] = log.count("is too slow:")
    report["gave_way"] = log.count("gives way:")
    report["busy"] = log.count("does not fit:")
    report["rate_lines"] = log.count("come faster than")
except BaseException:
    note_error(report)
finally:
    if bridge:
        bridge.running = False
    end_report(report, qel)
"""


def test_a_page_is_served_in_full_beside_a_stranger_that_abuses_what_it_sends():
    word = road.manufacturer_word(BUILD_DIR).hex()
    result = run_python_in_box(PROGRAM, args=[json.dumps(ATTACKS), str(SECONDS), word, str(CHANNEL),
                                              str(CHANGES_PER_SECOND), str(READ_RATE)], timeout=300, memory="1200M")
    report = road.report_of(result)
    assert "error" not in report, report.get("error", "") + report.get("log", "")
    for attack in report["attacks"]:
        print(f"\n{attack['attack']}: the page's requests answered {attack['answered']} of {attack['asked']}; "
              f"status changes received {attack['changes'] - len(attack['missed'])} of {attack['changes']} "
              f"({attack['statuses']} statuses); other frames it received {attack['other']}; closed: {attack['page_closed']}; qel memory "
              f"{attack['memory_before']} KiB before, {attack['memory_after']} KiB after; qel's processor share "
              f"{attack['cpu_share']}; stranger {attack['stranger']}")
    print(f"log lines: too slow {report['too_slow']}, gave way {report['gave_way']}, "
          f"did not fit {report['busy']}, requests past the rate {report['rate_lines']}")
    for attack in report["attacks"]:
        assert attack["page_closed"] is False, attack
        assert attack["asked"] >= 50, attack  # the page kept asking for the whole attack
        assert attack["answered"] == attack["asked"], attack
        # What one page asks for reaches no other.
        assert attack["other"] == [], attack
        # Every level the bridge set while the stranger was at work reached the page.
        assert attack["changes"] >= 40, attack
        assert attack["missed"] == [], attack
        grown = attack["memory_after"]["VmHWM"] - attack["memory_before"]["VmRSS"]
        assert grown < GROWTH_KIB, f"qel grew by {grown} KiB under {attack['attack']}"
    held = report["attacks"][ATTACKS.index("held")]
    assert held["stranger"]["opened"] > 4, "the held messages were never closed"
    assert report["too_slow"] >= 1  # a line at most every 10 s, counting the others
    assert report["rate_lines"] >= 1
    assert report["rc"] == 0
