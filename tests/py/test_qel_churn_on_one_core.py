"""WebSocket connections opened and reset from 256 addresses against `qel` on one processor core of
the host, as on the unit (one core for the daemon, the attacker another device): `qel -c can9` (a
CAN interface that does not exist: no bus needed) in network and mount namespaces of its own
(loopback only; /var/lib/qel, /var/log and /tmp empty file systems of the test's; a watchdog
device, where the host has one, replaced by /dev/null), pinned to one core with taskset; two
attackers (address_flood, 128 addresses each on 127.2.0.0/16, upgraded and reset at once, 64 at a
time, each as fast as it can: QEL_CORE_CHURN_RATE new connections a second at most each when set)
pinned to two other cores, for QEL_CORE_CHURN_SECONDS (default 30). As fast as they can, the
attackers' connections come faster than the daemon may accept them (some 30,000 a second refused
on an x86 host when it accepted every one): what the daemon does per socket, refused or not, must
be bounded in all.

What must hold: the daemon's processor time over every 10 s window of the attack (as its watchdog
measures it: user and system time over the time passed) stays at or under the watchdog's 95 %, so
that it keeps every keep-alive; and its log grows at most 150 KiB a minute. A host busy with other
work only lowers the daemon's share of its core: the verdict is the daemon's.
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("QEL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BUILD_DIR = Path(os.environ.get("QEL_BUILD_DIR") or SOURCE_DIR / "build").resolve()
QEL = BUILD_DIR / "daemon" / "qel"
# The attacker program; a build of an older tree has none: QEL_ADDRESS_FLOOD names a newer one.
FLOOD = Path(os.environ.get("QEL_ADDRESS_FLOOD") or BUILD_DIR / "tests" / "address_flood").resolve()
SECONDS = float(os.environ.get("QEL_CORE_CHURN_SECONDS") or 30)
TIME_SCALE = max(1.0, float(os.environ.get("QEL_TEST_TIME_SCALE") or 1))
ATTACKERS, ADDRESSES_EACH = 2, 128
# New connections a second of each attacker; 0: as fast as it can (the default: no rate the daemon
# could be tuned to).
RATE_EACH = int(os.environ.get("QEL_CORE_CHURN_RATE") or 0)
WATCHDOG_PERIOD_S, WATCHDOG_THRESHOLD = 10, 95.0
LOG_BYTES_PER_MINUTE = 150 * 1024

CORES = sorted(os.sched_getaffinity(0))

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    pytest.mark.skipif(not FLOOD.exists(), reason="the attacker program (address_flood) is not built"),
    pytest.mark.environment_skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"),
                                   reason="needs root, unshare and ip for namespaces of its own"),
    pytest.mark.environment_skipif(len(CORES) < 1 + ATTACKERS, reason="needs three processor cores"),
]

# Runs inside the namespaces: prepares them, starts qel and the attackers, prints a JSON report.
DRIVER = r"""
import json, os, subprocess, sys, time
qel_path, flood, seconds, scale = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
cores, attackers, each, period = json.loads(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8])
rate = int(sys.argv[9])
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
# A private /tmp too, unless the programs run from under it (a checkout in /tmp).
private = ["/var/lib/qel", "/var/log"] + ([] if any(p.startswith("/tmp/") for p in (qel_path, flood)) else ["/tmp"])
for folder in private:
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
if os.path.exists("/dev/watchdog"):
    subprocess.run(["mount", "--bind", "/dev/null", "/dev/watchdog"], check=True)
LOG = "/var/log/qel.log"
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def log_size():
    return os.path.getsize(LOG) if os.path.exists(LOG) else 0

report = {}
qel = subprocess.Popen(["taskset", "-c", str(cores[0]), qel_path, "-c", "can9", "-q"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    deadline = time.monotonic() + 30 * scale
    while "Websocket server started." not in (open(LOG, errors="replace").read() if os.path.exists(LOG) else ""):
        if time.monotonic() > deadline or qel.poll() is not None:
            raise SystemExit("qel did not start")
        time.sleep(0.1)
    time.sleep(1)
    flooders = [subprocess.Popen(["taskset", "-c", str(cores[1 + i]), flood, "--mode", "ws", "--port", "3000",
                                  "--v4-base", "127.2.%d.1" % i, "--count", str(each), "--concurrency", "64",
                                  "--rate", str(rate),
                                  "--duration", str(seconds), "--quiet"], stdout=subprocess.PIPE, text=True)
                for i in range(attackers)]
    start = time.monotonic()
    windows, grown = [], 0
    last_t, last_cpu, last_size = start, cpu(qel.pid), log_size()
    window_t, window_cpu = last_t, last_cpu
    while time.monotonic() - start < seconds:
        time.sleep(0.25)
        now, ticks, size = time.monotonic(), cpu(qel.pid), log_size()
        grown += size - last_size if size >= last_size else size  # emptied when full: counts from empty
        last_t, last_cpu, last_size = now, ticks, size
        if now - window_t >= period:
            windows.append(round(100 * (ticks - window_cpu) / tick / (now - window_t), 1))
            window_t, window_cpu = now, ticks
    report["seconds"] = round(last_t - start, 1)
    report["cpu_windows"] = windows
    report["log_bytes"] = grown
    report["attackers"] = [f.communicate()[0].strip().splitlines()[-1:] for f in flooders]
    text = open(LOG, errors="replace").read()
    report["over_threshold_lines"] = text.count("over threshold")
    report["log_lines"] = text.count("\n")
    report["running"] = qel.poll() is None
finally:
    qel.send_signal(2)
    try:
        report["rc"] = qel.wait(20 * scale)
    except subprocess.TimeoutExpired:
        qel.kill()
        report["rc"] = "hung"
print("REPORT " + json.dumps(report))
"""


def test_connection_churn_from_256_addresses_keeps_qel_under_the_watchdog_threshold():
    result = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, "-c", DRIVER,
                             str(QEL), str(FLOOD), str(SECONDS), str(TIME_SCALE), json.dumps(CORES),
                             str(ATTACKERS), str(ADDRESSES_EACH), str(WATCHDOG_PERIOD_S), str(RATE_EACH)],
                            capture_output=True, text=True, timeout=SECONDS + 120 * TIME_SCALE)
    reports = [json.loads(line[7:]) for line in result.stdout.splitlines() if line.startswith("REPORT ")]
    assert reports, f"no report (rc {result.returncode}):\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}"
    report = reports[0]
    per_minute = round(report["log_bytes"] * 60 / report["seconds"])
    print(f"\nqel's load per {WATCHDOG_PERIOD_S} s window: {report['cpu_windows']} %; log {report['log_bytes']} "
          f"bytes in {report['seconds']} s ({per_minute // 1024} KiB a minute, {report['log_lines']} lines left); "
          f"watchdog lines over threshold {report['over_threshold_lines']}; attackers {report['attackers']}")
    assert report["running"], report
    assert len(report["cpu_windows"]) >= 2, report
    assert all(load <= WATCHDOG_THRESHOLD for load in report["cpu_windows"]), \
        f"windows over the watchdog's {WATCHDOG_THRESHOLD} %: {report['cpu_windows']}"
    assert per_minute <= LOG_BYTES_PER_MINUTE, f"the log grew {per_minute} bytes a minute"
    assert report["rc"] == 0, report
