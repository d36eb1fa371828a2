"""The daemon keeps its bus master on a busy bus.

The real daemon in the box, with debug logging on and the scripted display bridge of road.py on
vcan0 (it announces itself every 2 s; 10 s without an announcement and the daemon takes it for
gone), and a busy bus's mix of other traffic for 30 s from a process of its own. A 250 kbit/s bus
carries about 1,900 frames a second; the load asks for 5,000 (the box's sender manages about half
of that on a quiet host), so that the daemon on this host works as hard as the unit's slower CPU
does on a full bus. A daemon that reads frames faster than it hands them on lets its input wait in
its own queue while its timers judge the bridge's silence: it took the bridge for gone and back
(cancelling every app's calls and streams and synchronising the bus again) although the bridge
announced all along, and its memory grew with the queue.
"""

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED
from skips import environment_skip
from test_qel_public_api import API_SETTINGS_FILE, BRIDGE_CHECKSUM, UNIT_FILES

QEL = BUILD_DIR / "daemon" / "qel"
LOAD_S = 30.0
RATE = 5000
MASTER_SILENCE_S = 10.0

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

SCENARIO = r'''
import os, subprocess, sys, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from grpc_probe import read_status
from link_node import BusWatcher
from road import (Bridge, bridge_announcements, end_report, master_lines, note_error, wait_bridge_taken,
                  wait_for_claims, wait_for_log)

WORD = bytes.fromhex(sys.argv[1])
CHECKSUM = int(sys.argv[2])
LOAD_S, RATE = float(sys.argv[3]), int(sys.argv[4])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
report = {}
# The busy bus, its switching modules at 0x70 to 0x77 (the bridge is 0x23).
LOAD = "import sys, n2k; print(n2k.send_busy_bus(n2k.CanSocket('vcan0'), int(sys.argv[1]), float(sys.argv[2]), 0x70))"
pb2, pb2_grpc = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]

def rss_kib(pid):
    return (read_status(pid) or {}).get("VmRSS", 0)

# Only the bridge's frames and the address claims: a watcher of the whole busy bus would hold up
# the bridge's threads in this process.
EFF = 0x80000000
watcher = BusWatcher("vcan0", filters=[(EFF | 0x23, EFF | 0xFF), (EFF | 0xEE0000, EFF | 0xFF0000)])
qel = subprocess.Popen([QEL, "-c", "vcan0", "-d"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bridge = None
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", 30)
    report["claimed"] = wait_for_claims(watcher, 2, 60) is not None
    time.sleep(1.0)
    bridge = Bridge(WORD)
    channel = grpc.insecure_channel("127.0.0.1:50051")
    stub = pb2_grpc.ChannelApiStub(channel)
    report["bridge_taken"] = wait_bridge_taken(stub, pb2, CHECKSUM, 40)
    time.sleep(3.0)
    report["rss_before_kib"] = rss_kib(qel.pid)

    # The load comes from a process of its own, so that it does not hold up the bridge's threads.
    report["load_from"] = time.time()
    load = subprocess.Popen([sys.executable, "-c", LOAD, str(RATE), str(LOAD_S)], stdout=subprocess.PIPE, text=True)
    peak = 0
    while load.poll() is None:
        peak = max(peak, rss_kib(qel.pid))
        time.sleep(0.5)
    report["load_to"] = time.time()
    report["sent"] = int(load.stdout.read().strip() or 0)
    report["rate"] = round(report["sent"] / (report["load_to"] - report["load_from"]))
    report["rss_peak_kib"] = max(peak, rss_kib(qel.pid))
    time.sleep(3.0)
    report["checked_at"] = time.time()
    report["master_lines"] = master_lines()
except BaseException:
    note_error(report)
finally:
    if bridge is not None:
        bridge.running = False
    report["announcements"] = bridge_announcements(watcher.frames())
    end_report(report, qel)
'''


@pytest.fixture(scope="module")
def report():
    files = {API_SETTINGS_FILE: UNIT_FILES[API_SETTINGS_FILE]}
    result = run_python_in_box(SCENARIO, args=[road.manufacturer_word(BUILD_DIR).hex(), str(BRIDGE_CHECKSUM),
                                               str(LOAD_S), str(RATE)],
                               files=files, timeout=240)
    found = road.report_of(result)
    print({k: v for k, v in found.items() if k not in ("announcements", "log")})
    return found


def test_the_bridge_outlasts_a_busy_bus(report):
    assert "error" not in report, report["error"] + report.get("log", "")
    assert report["started"] and report["claimed"] and report["bridge_taken"], report
    silence = road.longest_silence(report["announcements"], report["load_from"], report["checked_at"])
    if silence >= MASTER_SILENCE_S:
        environment_skip(f"the host kept the bridge itself from announcing for {silence:.1f} s")
    assert report["master_lines"] == []
