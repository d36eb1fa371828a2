"""Setting writes (page message 0x32, command 0) flooded from many addresses, inside the box: the
real `qel -c vcan0` with a settings file of some 50 KB, as a graphics package's, and pages on port
3000 that need no log-in. Two stages of QEL_SETTINGS_FLOOD_SECONDS (default 30) each:

- one address (127.5.0.1) writing its own row 20 times a second, within the rate of one address's
  page requests (25 a second, limits.md);
- 64 addresses (127.6.0.1 ...) each doing the same.

The attackers run at nice 10 in a process of their own. Beside them a page on 127.0.0.1, open
since 8 s before the first stage, asks for the unit's information every 0.5 s and writes its own
setting every 4 s, as a person would.

What must hold: in each stage the daemon writes at most 1 MiB a minute to its storage (every file
under /var/lib/qel closed after writing, counted with inotify at its size then); every one of the
page's requests is answered; and within 5 s of the last write (scaled, with a second's slack) the
file holds the latest value: the page's own, and the single attacker's last one (each of its
writes is within both the address's rate and the rate of all pages together).
"""

import json
import os

import pytest

import road
from attack_tools import FLOOD_NICE
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"
SETTINGS_FILE = "/var/lib/qel/graphics/web/qelSettings.json"
SECONDS = float(os.environ.get("QEL_SETTINGS_FLOOD_SECONDS") or 30)
# name, first address, addresses
STAGES = [["one-address", "127.5.0.1", 1], ["64-addresses", "127.6.0.1", 64]]
WRITES_PER_SECOND = 20  # of each address
MIN_WRITES_PER_SECOND = 5  # of all the attacker's addresses, or the flood is too weak to judge
STORAGE_BYTES_PER_MINUTE = 1024 * 1024
# A write reaches the file at once, or 5 s after the file's last write.
SETTLE_S = 5

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]


def settings_file():
    """Rows "Language" and "Row 0" .. "Row 63", each with choices enough for some 50 KB in all."""
    choices = [{"symbol": f"c{i}", "description": f"Choice {i} " + "d" * 60} for i in range(7)]
    rows = [{"title": "Language", "currentSetting": {"symbol": "en-US", "description": "English"},
             "possibleChoices": [{"symbol": "en-US", "description": "English"}]}]
    rows += [{"title": f"Row {i}", "currentSetting": dict(choices[0]), "possibleChoices": choices} for i in range(64)]
    return json.dumps({"Settings": rows})


ATTACKER = r"""
import asyncio, base64, json, os, sys, time
from light_page import LightPage
first, count, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
base = [int(x) for x in first.split(".")]
last, sent = {}, [0]

def address(i):
    n = (base[1] << 16 | base[2] << 8 | base[3]) + i
    return "127.%d.%d.%d" % (n >> 16 & 255, n >> 8 & 255, n & 255)

def write_frame(key, value):
    data = list(key.encode()) + [0] + list(value.encode()) + [0, 0, 0]
    return {"messagetype": 0x32, "messagecmd": 0, "size": len(data), "data": data}

async def writer(i, end):
    row, n = "Row %d" % i, 0
    while time.monotonic() < end:
        try:
            _, page = await asyncio.get_running_loop().create_connection(
                lambda: LightPage(lambda m, t: None), "127.0.0.1", 3000, local_addr=(address(i), 0))
            key = base64.b64encode(os.urandom(16)).decode()
            page.transport.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUpgrade: websocket\r\n"
                                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            await asyncio.wait_for(asyncio.shield(page.upgraded), 10)
        except (OSError, ConnectionError, asyncio.TimeoutError):
            await asyncio.sleep(0.5)
            continue
        next_at = time.monotonic()
        while time.monotonic() < end and not page.closed.done():
            n += 1
            value = "w%d" % n
            page.send_json(write_frame(row, value))
            last[row] = value
            sent[0] += 1
            next_at += 1 / rate
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))
        page.close()

async def main():
    end = time.monotonic() + seconds
    await asyncio.gather(*(writer(i, end) for i in range(count)))

asyncio.run(main())
print(json.dumps({"sent": sent[0], "last": last}))
"""

PROGRAM = r"""
import asyncio, ctypes, json, os, struct, subprocess, sys, threading, time
from box import scaled
from light_page import LightPage
from road import QEL_LOG as LOG, end_report, note_error, page_command, wait_for_log

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
CONFIG = json.loads(sys.argv[1])
FILE, SECONDS = CONFIG["file"], CONFIG["seconds"]

class Writes(threading.Thread):
    # Every file closed after writing under the given directories (inotify), with its size then:
    # [(time, path, bytes)].
    IN_CLOSE_WRITE = 0x8
    def __init__(self, roots):
        super().__init__(daemon=True)
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init()
        self.dirs, self.found = {}, []
        for root in roots:
            for path, _, _ in os.walk(root):
                wd = self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_CLOSE_WRITE)
                self.dirs[wd] = path
        self.start()
    def run(self):
        while True:
            data = os.read(self.fd, 65536)
            now, at = time.monotonic(), 0
            while at < len(data):
                wd, mask, cookie, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                path = os.path.join(self.dirs.get(wd, "?"), name)
                size = None
                for candidate in (path, path[:-4] if path.endswith(".new") else None):
                    try:
                        size = os.path.getsize(candidate) if candidate else None
                    except OSError:
                        continue
                    if size is not None:
                        break
                self.found.append((now, path, size if size is not None else 0))
    def between(self, since, until):
        picked = [w for w in self.found if since <= w[0] <= until]
        return {"writes": len(picked), "bytes": sum(w[2] for w in picked),
                "files": sorted({w[1] for w in picked})}

def on_disk(title):
    try:
        rows = json.load(open(FILE))["Settings"]
    except (OSError, ValueError):
        return None
    return next((row["currentSetting"].get("symbol") for row in rows if row["title"] == title), None)

def write_frame(key, value):
    data = list(key.encode()) + [0] + list(value.encode()) + [0, 0, 0]
    return {"messagetype": 0x32, "messagecmd": 0, "size": len(data), "data": data}

async def settled(title, value):
    # Seconds until the file holds the value, or None past the bound.
    start, deadline = time.monotonic(), time.monotonic() + scaled(CONFIG["settle_s"] + 1)
    while on_disk(title) != value:
        if time.monotonic() > deadline:
            return None
        await asyncio.sleep(0.05)
    return round(time.monotonic() - start, 2)

async def stage(page, answers, name, first, count):
    found = {"name": name}
    asked = []
    answers.clear()
    start = time.monotonic()
    attacker = await asyncio.create_subprocess_exec(
        "nice", "-n", str(CONFIG["nice"]), sys.executable, "-c", CONFIG["attacker"], first, str(count),
        str(CONFIG["rate"]), str(SECONDS), stdout=asyncio.subprocess.PIPE)
    own = 0
    while time.monotonic() - start < SECONDS:
        if len(asked) % 8 == 0:
            own += 1
            page.send_json(write_frame("Language", "%s-%d" % (name, own)))
        asked.append(time.monotonic())
        page.send_json(json.loads(page_command(0x31, 1, [])))
        await asyncio.sleep(0.5)
    out, _ = await attacker.communicate()
    end = time.monotonic()
    found["attacker"] = json.loads(out) if out.strip() else None
    found["seconds"] = round(end - start, 1)
    found["storage"] = writes.between(start, end)
    found["own_settled_s"] = await settled("Language", "%s-%d" % (name, own))
    if count == 1 and found["attacker"]:
        row, value = next(iter(found["attacker"]["last"].items()))
        found["attacker_settled_s"] = await settled(row, value)
    deadline = time.monotonic() + scaled(10)
    while len(answers) < len(asked) and time.monotonic() < deadline and not page.closed.done():
        await asyncio.sleep(0.1)
    waits = sorted(a - q for q, a in zip(asked, answers))
    found["page"] = {"asked": len(asked), "answered": len(answers),
                     "closed": page.closed.result() if page.closed.done() else False,
                     "median_s": round(waits[len(waits) // 2], 3) if waits else None}
    found["after"] = writes.between(end, time.monotonic())
    found["attacker"] = {"sent": found["attacker"]["sent"]} if found["attacker"] else None
    await asyncio.sleep(CONFIG["settle_s"] + 1)  # the next stage starts on a file written 5 s ago or more
    return found

async def main():
    answers = []
    def on_message(message, now):
        if message["messagetype"] == 0x30 and message["messagecmd"] == 1:
            answers.append(now)
        elif message["messagetype"] == 0x30 and message["messagecmd"] == 5:
            page.send_json(json.loads(page_command(0x80, 0, [])))
    page = await LightPage.connect("127.0.0.1", 3000, on_message)
    await asyncio.sleep(8)  # the page has been open and answered its pings for a while
    for name, first, count in CONFIG["stages"]:
        report["stages"].append(await stage(page, answers, name, first, count))
    page.close()

report = {"stages": []}
writes = Writes(["/var/lib/qel"])
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    report["started"] = wait_for_log("Websocket server started.")
    report["file_bytes"] = os.path.getsize(FILE)
    asyncio.run(main())
    log = open(LOG, errors="replace").read()
    report["refused_lines"] = log.count("Setting write refused")
    # What the daemon said of the page's address, for a failure's reader.
    report["page_lines"] = [line for line in log.splitlines() if "127.0.0.1" in line][-12:]
except BaseException:
    note_error(report)
finally:
    end_report(report, qel)
"""


@pytest.fixture(scope="module")
def report():
    config = {"file": SETTINGS_FILE, "seconds": SECONDS, "stages": STAGES, "rate": WRITES_PER_SECOND,
              "settle_s": SETTLE_S, "nice": FLOOD_NICE, "attacker": ATTACKER}
    result = run_python_in_box(PROGRAM, args=[json.dumps(config)], files={SETTINGS_FILE: settings_file()},
                               timeout=240 + 3 * SECONDS * len(STAGES), memory="768M")
    found = road.report_of(result)
    assert "error" not in found, found.get("error", "") + found.get("log", "")
    print(f"\nsettings file {found['file_bytes']} bytes")
    for stage in found["stages"]:
        storage = stage["storage"]
        print(f"{stage['name']}: attacker {stage['attacker']}; storage {storage['writes']} writes, "
              f"{storage['bytes']} bytes in {stage['seconds']} s "
              f"({round(storage['bytes'] * 60 / stage['seconds'] / 1024)} KiB a minute) {storage['files']}; "
              f"after the flood {stage['after']['writes']} writes; the page {stage['page']}; the page's setting on "
              f"disk after {stage['own_settled_s']} s, the attacker's {stage.get('attacker_settled_s')} s")
    print("log lines naming 127.0.0.1:", *found.get("page_lines", []), sep="\n")
    assert [s["name"] for s in found["stages"]] == [s[0] for s in STAGES], found
    # At 5 writes a second, each rewriting the whole file at once, the storage would take some 15 MiB
    # a minute: a flood weaker than that proves nothing.
    assert all(s["attacker"] and s["attacker"]["sent"] >= MIN_WRITES_PER_SECOND * SECONDS for s in found["stages"]), \
        [s["attacker"] for s in found["stages"]]
    return found


def test_the_storage_takes_at_most_1_mib_a_minute(report):
    rates = {s["name"]: round(s["storage"]["bytes"] * 60 / s["seconds"]) for s in report["stages"]}
    assert all(rate <= STORAGE_BYTES_PER_MINUTE for rate in rates.values()), f"bytes written a minute: {rates}"


def test_the_page_is_answered_and_the_latest_settings_reach_the_file(report):
    for stage in report["stages"]:
        assert stage["page"]["closed"] is False, f"the page was closed (code {stage['page']['closed']}): {stage}"
        assert stage["page"]["answered"] == stage["page"]["asked"], stage
        assert stage["own_settled_s"] is not None, f"{stage['name']}: the page's last setting not on disk"
    single = report["stages"][0]
    assert single["attacker_settled_s"] is not None, "the single address's last setting not on disk"
    assert report["rc"] == 0
