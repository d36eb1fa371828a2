"""The administration page's log-level change with both real daemons in the box, right after they
start and under load: CPU hogs run throughout, qel is started just before qel-supervisor, and the
page asks as soon as both listen. Each round: the page is answered (message 0x73, "type" 2 for level
one), qel switches its level, and qel-supervisor logs the call as done, not failed. Several rounds,
since connecting within the call's own second failed only now and then. The hogs leave the
daemons a share of the box's processor that the call's second is meant for; a round whose call
lapsed while the host also kept the box standing still for HOST_S or more between the page's
request and its answer (box.Stalls) tells nothing of the daemons: it is made again, up to
MAX_ROUNDS in all; where the host leaves fewer than ROUNDS rounds to judge, the test skips, saying
so."""

import json

import pytest

from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

ROUNDS = 3
MAX_ROUNDS = 6
# A tenth of the supervisor's own deadline for the call (1 s).
HOST_S = 0.1

pytestmark = [NOT_SANITIZED]

SCENARIO = r'''
import asyncio, json, os, signal, socket, subprocess, sys, time
import websockets
from box import Stalls, scaled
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
        asked = time.monotonic()
        await page.send(json.dumps({"messagetype": 0x74, "logLevel": 1}))
        while True:
            frame = json.loads(await asyncio.wait_for(page.recv(), scaled(30)))
            if frame.get("messageType") == 0x73:
                return frame, asked, time.monotonic()

stalls = Stalls()
hogs = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"]) for _ in range(3)]
rounds = []
try:
    while len(rounds) < int(sys.argv[2]) and sum(not r.get("host_s") for r in rounds) < int(sys.argv[1]):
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
                result["answer"], asked, answered = asyncio.run(change_level())
                result["lost_s"] = stalls.lost(asked, answered)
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
        if any("Deadline Exceeded" in call for call in result["calls"]) and result.get("lost_s", 0) >= float(sys.argv[3]):
            result["host_s"] = result["lost_s"]  # not judged: the host kept the box from answering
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
    result = run_python_in_box(SCENARIO, args=[str(ROUNDS), str(MAX_ROUNDS), str(HOST_S)], timeout=1200)
    lines = [l for l in result.stdout.splitlines() if l.startswith("REPORT ")]
    assert lines, result.stdout[-3000:] + result.stderr[-3000:]
    return json.loads(lines[-1][len("REPORT "):])


def test_log_level_change_right_after_start_under_load_is_reported_done(rounds):
    judged = [(number, result) for number, result in enumerate(rounds) if not result.get("host_s")]
    if len(judged) < ROUNDS:
        pytest.skip(f"the host kept the box standing still for {HOST_S} s or more of the call in "
                    f"{len(rounds) - len(judged)} of {len(rounds)} rounds (a condition of the machine): {rounds}")
    for number, result in judged:
        assert result.get("started"), (number, result)
        assert result.get("answer") == {"messageType": 0x73, "type": 2}, (number, result)
        assert result.get("applied"), (number, result)
        assert result["calls"] == ["SetLogLevel: gRPC call ok"], (number, result)
        assert result["rc"] == [0, 0], (number, result)
