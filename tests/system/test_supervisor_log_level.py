"""The administration page's log-level change with both real daemons in the box, right after they
start and under load: CPU hogs run throughout, qel is started just before qel-supervisor, and the
page asks as soon as both listen. Each round: the page is answered (message 0x73, "type" 2 for level
one), qel switches its level, and qel-supervisor logs the call as done, not failed. Several rounds,
since connecting within the call's own second failed only now and then."""

import json

import pytest

from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

ROUNDS = 3

pytestmark = [NOT_SANITIZED]

SCENARIO = r'''
import asyncio, json, os, signal, socket, subprocess, sys, time
import websockets
from box import scaled
from road import stop_daemon

BUILD = os.environ["QEL_BUILD_DIR"]
QEL_LOG = "/var/log/qel.log"
ROOT = "/tmp/supervisor-root"
SUPERVISOR_LOG = ROOT + "/var/log/qel-supervisor.log"
os.makedirs(ROOT + "/var/lib/qel/graphics/web", exist_ok=True)
os.makedirs(ROOT + "/var/log", exist_ok=True)

def text(path):
    try:
        return open(path, errors="replace").read()
    except OSError:
        return ""

def wait_for(condition, timeout=60):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False

def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False

async def change_level():
    async with websockets.connect("ws://127.0.0.1:3001", ping_interval=None, compression=None,
                                  open_timeout=scaled(30)) as page:
        greeting = []
        while len(greeting) < 9:
            greeting.append(json.loads(await asyncio.wait_for(page.recv(), scaled(30))))
        await page.send(json.dumps({"messagetype": 0x74, "logLevel": 1}))
        while True:
            frame = json.loads(await asyncio.wait_for(page.recv(), scaled(30)))
            if frame.get("messageType") == 0x73:
                return frame

hogs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"]) for _ in range(3)]
rounds = []
try:
    for _ in range(int(sys.argv[1])):
        for path in (QEL_LOG, SUPERVISOR_LOG):
            if os.path.exists(path):
                os.remove(path)
        result = {}
        qel = subprocess.Popen([os.path.join(BUILD, "daemon", "qel"), "-c", "vcan0", "-q"])
        supervisor = subprocess.Popen([os.path.join(BUILD, "supervisor", "qel-supervisor"), "-d", "-q"],
                                      env={**os.environ, "QEL_SUPERVISOR_ROOT": ROOT})
        try:
            result["started"] = wait_for(lambda: "Starting internal api on port gRPC at localhost:50052" in text(QEL_LOG)
                                         and listening(3001))
            if result["started"]:
                result["answer"] = asyncio.run(change_level())
                # The supervisor logs the call's outcome before it answers the page; qel logs the
                # change as it makes it, before it answers the call.
                wait_for(lambda: "SetLogLevel: gRPC" in text(SUPERVISOR_LOG), 10)
                result["applied"] = wait_for(lambda: "API CALL: SET LOG LEVEL1" in text(QEL_LOG), 5)
        except Exception as error:
            result["error"] = repr(error)
        finally:
            result["rc"] = [stop_daemon(supervisor), stop_daemon(qel)]
        log = text(SUPERVISOR_LOG)
        result["calls"] = [line.split("] ")[-1] for line in log.splitlines() if "SetLogLevel: gRPC" in line]
        rounds.append(result)
finally:
    for hog in hogs:
        hog.kill()
        hog.wait()
print("REPORT " + json.dumps(rounds))
'''


@pytest.fixture(scope="module")
def rounds():
    daemons = [BUILD_DIR / "daemon" / "qel", BUILD_DIR / "supervisor" / "qel-supervisor"]
    if not all(d.exists() for d in daemons):
        pytest.skip("the daemons are not built")
    result = run_python_in_box(SCENARIO, args=[str(ROUNDS)], timeout=600)
    lines = [l for l in result.stdout.splitlines() if l.startswith("REPORT ")]
    assert lines, result.stdout[-3000:] + result.stderr[-3000:]
    return json.loads(lines[-1][len("REPORT "):])


def test_log_level_change_right_after_start_under_load_is_reported_done(rounds):
    assert len(rounds) == ROUNDS, rounds
    for number, result in enumerate(rounds):
        assert result.get("started"), (number, result)
        assert result.get("answer") == {"messageType": 0x73, "type": 2}, (number, result)
        assert result.get("applied"), (number, result)
        assert result["calls"] == ["SetLogLevel: gRPC call ok"], (number, result)
        assert result["rc"] == [0, 0], (number, result)
