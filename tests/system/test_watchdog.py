"""The hardware watchdog feeder on softdog inside the box: watchdog_node (the real WatchDog on
/dev/watchdog, fed from the loop) keeps softdog from firing while the process is idle, stops
feeding it while busy threads hold its CPU load above 95 %, which lets softdog fire and puts the
age warnings in the critical log, feeds it again once the load drops, and leaves it running
(never magic-closed) when the program ends. The time-out is 3 s and the feeding period 500 ms here
instead of the daemon's 60 s and 10 s, so that the box run stays short."""

import json
import re

import pytest

from box import BUILD_DIR, run_python_in_box

NODE = BUILD_DIR / "tests" / "watchdog_node"

pytestmark = pytest.mark.skipif(not NODE.exists(), reason="watchdog_node is not built")

SCENARIO = r'''
import json, os, re, signal, subprocess, time
from box import scaled

NODE = os.path.join(os.environ["QEL_BUILD_DIR"], "tests", "watchdog_node")
TRIGGERED = "softdog: Triggered - Reboot ignored"
report = {}

def uptime():
    return float(open("/proc/uptime").read().split()[0])

def kernel_events(text):
    """Kernel times of the dmesg lines holding text."""
    out = subprocess.run(["dmesg"], capture_output=True, text=True).stdout
    return [float(m.group(1)) for m in re.finditer(r"^\[\s*([\d.]+)\] (.*)$", out, re.M) if text in m.group(2)]

def wait_event(text, count, limit):
    deadline = time.monotonic() + scaled(limit)
    while len(kernel_events(text)) < count and time.monotonic() < deadline:
        time.sleep(0.2)
    return kernel_events(text)

def keepalives():
    return open("/tmp/watchdog-node.log").read().count("Wrote KEEPALIVE to WatchDog.")

node = subprocess.Popen([NODE, "--timeout", "3", "--warning", "2", "--first-ms", "100", "--interval-ms", "500",
                         "--log-file", "/tmp/watchdog-node.log", "--critical-log-file", "/tmp/critical.log",
                         "--trace"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
report["ready"] = node.stdout.readline().strip()
def send(command):
    node.stdin.write(command + "\n")
    node.stdin.flush()

time.sleep(7)  # more than twice the time-out
report["idle_triggers"] = kernel_events(TRIGGERED)
report["idle_keepalives"] = keepalives()
report["timestamp"] = open("/tmp/watchdog_timestamp").read()
report["uptime"] = uptime()

report["busy_at"] = uptime()
send("busy")
# On the box's one CPU anything else running here would take its share of the load: just wait.
time.sleep(8)
report["busy_triggers"] = kernel_events(TRIGGERED)

send("idle")
time.sleep(1.5)
report["idle_again_at"] = uptime()
fed = keepalives()
time.sleep(6)
report["resumed_keepalives"] = keepalives() - fed
report["idle_again_triggers"] = kernel_events(TRIGGERED)

node.send_signal(signal.SIGINT)
report["stopped"] = node.stdout.read().strip()
node.wait(timeout=scaled(10))
report["rc"] = node.returncode
report["ended_at"] = uptime()
report["not_stopped"] = wait_event("watchdog did not stop!", 1, 10)
report["after_end_triggers"] = wait_event(TRIGGERED, len(report["idle_again_triggers"]) + 1, 15)
report["log"] = open("/tmp/watchdog-node.log").read().splitlines()
report["critical"] = open("/tmp/critical.log").read().splitlines() if os.path.exists("/tmp/critical.log") else []
print(json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    rc, out, err = run_python_in_box(SCENARIO, timeout=120)
    assert rc == 0, f"guest program failed ({rc}):\n{out}\n{err[-3000:]}"
    return json.loads(out.strip().splitlines()[-1])


def messages(lines):
    return [line.split(" ", 3)[3] for line in lines]


def test_idle_process_keeps_softdog_fed(report):
    assert report["ready"].startswith("READY ")
    assert report["idle_triggers"] == []
    assert report["idle_keepalives"] >= 10
    assert "WATCHDOG: Last boot was caused by: Power-On-Reset" in messages(report["log"])


def test_time_stamp_file_holds_the_monotonic_seconds_of_the_last_keep_alive(report):
    stamp = report["timestamp"]
    assert re.fullmatch(r"\d+", stamp)
    assert report["uptime"] - 2 <= int(stamp) <= report["uptime"]


def test_busy_process_stops_feeding_and_softdog_fires(report):
    triggers = report["busy_triggers"]
    assert len(triggers) == 1, "softdog never fired while the process was busy"
    assert triggers[0] > report["busy_at"]
    log = messages(report["log"])
    assert ("WATCHDOG: CPU usage of current process is over threshold. Not writing KEEPALIVE to watchdog."
            in log)
    warnings = [m for m in messages(report["critical"]) if m.endswith(
        " seconds since last watchdog KEEPALIVE was written.")]
    assert warnings and warnings == messages(report["critical"])
    assert all(w in log for w in warnings)


def test_feeding_resumes_once_the_load_drops(report):
    assert report["resumed_keepalives"] >= 8
    assert [t for t in report["idle_again_triggers"] if t > report["idle_again_at"]] == []


def test_ending_the_program_leaves_the_watchdog_running(report):
    assert report["rc"] == 0 and report["stopped"] == "STOPPED"
    assert report["not_stopped"], "the device was closed with the magic character"
    later = [t for t in report["after_end_triggers"] if t > report["ended_at"]]
    assert later, "softdog did not fire after the feeder ended"


