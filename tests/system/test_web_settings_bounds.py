"""Settings written by a page inside the box: the real `qel -c vcan0` with the graphics package's
settings file, and a page on port 3000 that needs no log-in. The page writes a known setting, a
value far too long, and then new titles until past the bound of rows a write may add; the refused
writes change nothing on disk and tell no page, and the file stays small.
"""

import json
import re

import pytest

from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"
SETTINGS_FILE = "/var/lib/qel/graphics/web/qelSettings.json"
MAX_ROWS, MAX_TEXT = 128, 256


pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

SETTINGS = {"Settings": [
    {"title": "Language", "currentSetting": {"symbol": "en-US", "description": "English"},
     "possibleChoices": [{"symbol": "en-US", "description": "English"}, {"symbol": "sv-SE", "description": "Svenska"}]},
    {"title": "Depth", "currentSetting": {"symbol": "m", "description": "Meters"},
     "possibleChoices": [{"symbol": "m", "description": "Meters"}, {"symbol": "ft", "description": "Feet"}]},
]}

PROGRAM = r"""
import asyncio, json, os, subprocess, sys, time
from box import scaled
from light_page import LightPage
from road import QEL_LOG as LOG, note_error, stop_daemon, wait_for_log

FILE = sys.argv[1]
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
report = {"steps": []}

class Page:
    def __init__(self):
        self.notifications, self.answers, self.link = 0, 0, None
    def on_message(self, m, now):
        kind, cmd = m["messagetype"], m["messagecmd"]
        if kind == 0x30 and cmd == 5:
            self.link.send_json({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []})
        elif kind == 0x30 and cmd == 4:
            self.notifications += 1
        elif kind == 0x30 and cmd == 1:
            self.answers += 1

def write(page, key, value):
    data = list(key.encode()) + [0] + list(value.encode()) + [0, 0, 0]
    page.link.send_json({"messagetype": 0x32, "messagecmd": 0, "size": len(data), "data": data})

async def settled(page):
    # The answer to a request comes after everything the writes before it made the daemon send.
    answers = page.answers
    page.link.send_json({"messagetype": 0x31, "messagecmd": 1, "size": 0, "data": []})
    deadline = time.monotonic() + scaled(60)
    while page.answers == answers:
        if time.monotonic() > deadline:
            raise TimeoutError("no answer to the system request")
        await asyncio.sleep(0.05)

async def written():
    # The daemon writes the settings at most once every 5 s, with the latest state: the file once it
    # has stayed the same for a second after that time.
    await asyncio.sleep(5)
    deadline = time.monotonic() + scaled(30)
    text = None
    while True:
        now = open(FILE).read() if os.path.exists(FILE) else ""
        if now == text or time.monotonic() > deadline:
            return now
        text = now
        await asyncio.sleep(1)

async def step(page, name):
    text = await written()
    report["steps"].append({"name": name, "notifications": page.notifications, "bytes": len(text),
                            "rows": len(json.loads(text)["Settings"]) if text else 0})

async def main():
    page = Page()
    page.link = await LightPage.connect("127.0.0.1", 3000, page.on_message)
    write(page, "Depth", "ft")
    await settled(page)
    await step(page, "known setting")
    write(page, "Depth", "x" * 257)
    write(page, "Language", "y" * 5000)
    write(page, "z" * 300, "1")
    await settled(page)
    await step(page, "too long")
    for i in range(150):
        write(page, f"Page title {i:03d}", "v" * 200)
        await asyncio.sleep(0.05)  # within the rate of a page's requests (limits.md)
    await settled(page)
    await step(page, "new titles")
    write(page, "Page title 000", "again")
    await settled(page)
    await step(page, "known title again")
    page.link.close()

qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    report["started"] = wait_for_log("Websocket server started.")
    asyncio.run(main())
    report["file"] = json.load(open(FILE))
except BaseException:
    note_error(report)
finally:
    report["rc"] = stop_daemon(qel)
    log = open(LOG, errors="replace").read() if os.path.exists(LOG) else ""
    report["refused"] = [l for l in log.splitlines() if "Setting write refused" in l]
    print("REPORT " + json.dumps(report))
"""


def test_page_writes_past_the_bounds_are_refused_and_the_file_stays_small():
    result = run_python_in_box(PROGRAM, args=[SETTINGS_FILE], files={SETTINGS_FILE: json.dumps(SETTINGS)},
                               timeout=300)
    reports = [json.loads(line[7:]) for line in result.stdout.splitlines() if line.startswith("REPORT ")]
    assert reports, f"no report (rc {result.rc}):\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    report = reports[0]
    assert "error" not in report, report["error"]
    steps = {s["name"]: s for s in report["steps"]}
    assert steps["known setting"]["notifications"] == 1
    # Too long a value or title: refused, nobody told, the file as it was.
    assert steps["too long"]["notifications"] == 1
    assert steps["too long"]["bytes"] == steps["known setting"]["bytes"]
    # New titles up to the bound of rows, no further.
    added = MAX_ROWS - len(SETTINGS["Settings"])
    assert steps["new titles"]["rows"] == MAX_ROWS
    assert steps["new titles"]["notifications"] == 1 + added
    assert steps["new titles"]["bytes"] < MAX_ROWS * (2 * MAX_TEXT + 200)
    # A title the file holds may still be written.
    assert steps["known title again"]["notifications"] == 2 + added
    titles = [row["title"] for row in report["file"]["Settings"]]
    assert titles[:2] == ["Language", "Depth"] and len(titles) == MAX_ROWS
    assert report["file"]["Settings"][1]["currentSetting"]["symbol"] == "ft"
    # Refused writes are logged, at most one line of each kind every 10 s, counting the others: the
    # too long ones and those beyond the rows, in a few lines whose counts never exceed the refusals.
    counted = sum(int(m.group(1)) for m in (re.search(r"\((\d+) writes refused", line) for line in report["refused"]) if m)
    assert any("beyond" in line for line in report["refused"]), report["refused"]
    assert any("more than" in line for line in report["refused"]), report["refused"]
    assert 2 <= len(report["refused"]) <= 6 and counted <= 3 + (150 - added), report["refused"]
    assert report["rc"] == 0
