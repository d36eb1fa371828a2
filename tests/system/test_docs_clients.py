"""Clients written from the documentation alone work against the unit to try.

Starts `scripts/unit_box.py` (README), then:
- a page on port 3000 (docs/page-protocol.md) subscribes to channel 10, reads its status, switches
  it to the opposite state and sees the status change to it;
- a page subscribes to channels 10, 42 (which no module has) and 501 (above the ids there are):
  42 gets one status, an off pulse channel, and no more; 501 none; 10 its statuses as reported;
- an app on port 50051 (api_proto/qel-api.proto) gets the key `deck-panel`, reads its channels
  (those of the example's API settings), sets its dimmer to 75 % and reads back 750 (tenths of a
  percent); a channel not its own is refused with PERMISSION_DENIED, a call of the wrong kind with
  INVALID_ARGUMENT;
- an administration client on port 3001 (docs/admin-protocol.md) reads the greeting, logs in as
  `pelto` with the example unit's empty password (accepted: Info 64, then isAuthenticated true),
  asks for qel's log level 2 and gets `{"messageType":115,"type":4}`;
- qel's output in build/unit-box/ (README) holds no `[DEBUG]` lines before that change and some
  after it (docs/qel.md: debug lines are off unless asked for; level 2 is trace and debug lines);
- Ctrl-C (SIGINT) stops the unit, which exits with 0.
"""

import json
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import docs_clients  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUTPUT_DIR = ROOT / "build" / "unit-box"
QEL_OUTPUT = OUTPUT_DIR / "qel.out"
PORTS = (3000, 3001, 50051)
SCALE = float(os.environ.get("QEL_TEST_TIME_SCALE", "1") or "1")


def scaled(seconds):
    return seconds * SCALE


def _port_taken(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _wait_for_free_ports(seconds):
    end = time.monotonic() + seconds
    while any(_port_taken(p) for p in PORTS):
        if time.monotonic() > end:
            pytest.fail("ports %s stay taken (another unit running?)" % (PORTS,))
        time.sleep(5)


class Unit:
    def __init__(self):
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen(
            [sys.executable, "scripts/unit_box.py"], cwd=ROOT, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, start_new_session=True)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def wait_for_line(self, start, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.startswith(start):
                return line

    def stop(self, seconds):
        """Ctrl-C: SIGINT to the unit script; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None

    def output(self):
        return "".join(self.lines)


def _debug_lines(text):
    return [line for line in text.splitlines() if "[DEBUG]" in line]


def _read_from(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


@pytest.fixture
def unit():
    if os.geteuid() != 0:
        pytest.skip("scripts/unit_box.py needs root")
    _wait_for_free_ports(scaled(600))
    u = Unit()
    try:
        line = u.wait_for_line("Unit running", scaled(240))
        assert line is not None, "no 'Unit running' line:\n" + u.output()
        yield u
    finally:
        u.exit_status = u.stop(scaled(120))


def test_docs_clients(unit, tmp_path):
    # Port 3000: switch channel 10 to the opposite state.
    page = docs_clients.page_switch(channel=10, timeout=scaled(60))
    assert page["first_state"] in (0, 1)
    assert page["asked_state"] == 1 - page["first_state"]
    assert page["final_state"] == page["asked_state"], page
    statuses = [f for f in page["frames"]
                if f["messagetype"] == 0x10 and f["data"][:2] == [10, 0]]
    assert {s["data"][2] & 1 for s in statuses} == {0, 1}, statuses
    # The example unit's graphics package is 1.6.0: no keep-alives.
    assert page["keep_alives_answered"] == 0

    # Port 3000: the first status of a channel no module has is a placeholder, an off pulse
    # channel, and nothing follows it; an id above 500 gets nothing; a reported channel keeps
    # getting the module's reports (the bridge's, twice a second).
    first = docs_clients.page_first_statuses(ids=(10, 42, 501), seconds=scaled(2))
    assert first[42] == [{"data": [42, 0, 0], "messagecmd": 0, "messagetype": 0x10, "size": 3}], first[42]
    assert first[501] == [], first[501]
    assert len(first[10]) >= 2 and first[10][0]["messagecmd"] == 0, first[10]

    # Port 50051: the dimmer's level, set in percent, reads back in tenths of a percent.
    settings = json.loads((ROOT / "examples/unit-root/var/lib/qel/graphics/configuration/api-settings.json")
                          .read_text())
    deck = next(c for c in settings["clients"] if c["clientGuid"] == "deck-panel")
    api = docs_clients.api_dimmer("deck-panel", tmp_path / "stubs", level=75, timeout=scaled(30))
    assert api["channels"] == [c["channelIdentifier"] for c in deck["channels"]], api
    assert api["levels"][-1] == 750, api
    assert api["foreign"] == ["PERMISSION_DENIED", "Client Key is not valid"], api
    assert api["wrong_kind"] == ["INVALID_ARGUMENT", "Invalid argument. Channel is not of this type"], api

    # Before the change qel writes no debug lines.
    before = QEL_OUTPUT.read_text(errors="replace")
    assert "[INFO]" in before, "qel's output is not in %s" % QEL_OUTPUT
    assert _debug_lines(before) == [], _debug_lines(before)[:5]
    offset = QEL_OUTPUT.stat().st_size

    # Port 3001: log in as the one user, then ask for log level 2.
    admin = docs_clients.admin_log_level(level=2, password="", timeout=scaled(60))
    assert [f["messageType"] for f in admin["greeting"]] == [1, 2, 16, 64, 67, 33, 80, 96, 112]
    assert admin["log_in"] == [
        {"infoMessage": 64, "messageType": 17, "payload": "", "payloadAdditional": ""},
        {"isAuthenticated": True, "messageType": 2},
    ], admin["log_in"]
    assert admin["log_level"][-1] == {"messageType": 115, "type": 4}, admin["log_level"]

    # After it, qel's output shows debug lines.
    end = time.monotonic() + scaled(30)
    debug = []
    while time.monotonic() < end and not debug:
        time.sleep(1)
        debug = _debug_lines(_read_from(QEL_OUTPUT, offset))
    assert debug, "no [DEBUG] line in qel's output after the log-level change"

    # Ctrl-C stops the unit; it exits with 0.
    status = unit.stop(scaled(120))
    out = unit.output()
    assert status == 0, out
    assert "qel exited 0, qel-supervisor exited 0." in out, out
