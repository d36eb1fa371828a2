"""Legitimate clients of the real daemon's public gRPC API in the box are never cut by the gate in
front of it: a grpc-js app (tests/py/grpcjs/app.js) and a grpcio app (grpc_app.py), each on one
connection from 127.0.0.1, make ten calls a second and hold a notification stream open whose
keep-alives they acknowledge, for QEL_LEGIT_SECONDS (default 300: this test takes a little over
five minutes and has a ctest entry of its own); a third of the way in, h2load (Debian's
nghttp2-client) makes GetApiKey calls on 100 connections x 50 streams at the same time, from an
address of its own (127.0.0.2, as another device on the boat's network would), at a low
priority (nice 10): such a device brings its own CPU; at nice 19 on a busy host h2load was starved
past the gate's 10 s for its prefaces (the gate judges a preface by when it arrived, however late
it reads it). The report gives the CPU time the daemon and h2load took, and the moments the
box itself was not run (a stall watch at the box's highest priority: a host too busy).

The daemon serves the waiting calls address by address in turn, so the apps' calls do not wait
behind the flood's. No call fails but for the daemon's own limit of ten requests a second per
connection ("Too many requests per second.", which an app at exactly ten a second meets now and
then when one call comes late and the next in time) and for a lapsed deadline of which the box ran
for under a second (the host did not run it; the report counts these "lost_to_host"); both streams
are still open at the end and every keep-alive was acknowledged; h2load's every request succeeds
(its HTTP/2 streams are all answered: the gRPC status is in the trailers); the gates log no closed
connection; the daemon exits with 0 at SIGINT.
"""

import json
import os
import re

import pytest

import road
from box import SOURCE_DIR, TIME_SCALE, run_python_in_box
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE, KEY
from test_qel_api_flood import pytestmark as H2LOAD_TEST_MARKS

GRPCJS_DIR = SOURCE_DIR / "tests" / "py" / "grpcjs"
SECONDS = float(os.environ.get("QEL_LEGIT_SECONDS") or 300)
RATE = 10
DEADLINE_S = 4.5  # as the flood tests' probe app; the daemon refuses a call whose deadline lies more than 5 s ahead
H2LOAD_CONNECTIONS, H2LOAD_STREAMS, H2LOAD_CALLS = 100, 50, 20000
RATE_LIMIT_TEXT = "Too many requests per second."

# The daemon built, no sanitizer, h2load installed: as the flood test of h2load; and grpc-js.
pytestmark = [
    *H2LOAD_TEST_MARKS,
    pytest.mark.skipif(not (GRPCJS_DIR / "node_modules" / "@grpc" / "grpc-js").is_dir(),
                       reason="grpc-js is not installed (scripts/setup.sh runs npm ci in tests/py/grpcjs)"),
]

SCENARIO = r'''
import json, os, re, resource, struct, subprocess, sys, time
from box import scaled
from grpc_probe import StallWatch, read_status
from link_node import cpu_seconds
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

DEADLINE_EXCEEDED = 4
KEY, SECONDS, RATE, DEADLINE = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
CONNECTIONS, STREAMS, CALLS = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
SOURCE = os.environ["QEL_SOURCE_DIR"]
GRPCJS = os.path.join(SOURCE, "tests", "py", "grpcjs")
report = {}


def lines_of(name, process):
    process.wait(timeout=SECONDS + scaled(120))
    found = [json.loads(line) for line in open(f"/tmp/{name}.out") if line.startswith("{")]
    # The calls that fetched the app's key before its timed calls ("setUp") are the app's set-up.
    return [l for l in found if "summary" not in l and "setUp" not in l], next((l["summary"] for l in found if "summary" in l), None)


qel = subprocess.Popen([os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel"), "-c", "vcan0"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", 30)
    # Beside the apps, a watch that notes when the box itself stalled (the host did not run it):
    # an app's call that lapsed then says nothing of the daemon.
    stalls = StallWatch()
    origin, wall_minus_monotonic = time.time(), time.time() - time.monotonic()
    apps = {
        "grpc-js": subprocess.Popen(["node", os.path.join(GRPCJS, "app.js"), "127.0.0.1:50051", os.path.join(SOURCE, "api_proto"),
                                     "/usr/include", KEY, str(SECONDS), str(RATE), str(DEADLINE)],
                                    cwd=GRPCJS, stdout=open("/tmp/grpc-js.out", "w"), stderr=open("/tmp/grpc-js.err", "w")),
        "grpcio": subprocess.Popen([sys.executable, "-m", "grpc_app", "50051", KEY, str(SECONDS), str(RATE), str(DEADLINE),
                                    "/tmp/app-stubs"], stdout=open("/tmp/grpcio.out", "w"), stderr=open("/tmp/grpcio.err", "w")),
    }
    time.sleep(SECONDS / 3)
    report["h2load_from_s"] = round(time.time() - origin, 1)
    qel_cpu, children_cpu = cpu_seconds(qel.pid), resource.getrusage(resource.RUSAGE_CHILDREN)
    # A local address of its own for the flood: connections to it come from it.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], check=True)
    body = b"\x0a" + bytes([len(KEY)]) + KEY.encode()  # ApiKeyRequest{clientKey}
    open("/tmp/grpc-request", "wb").write(b"\x00" + struct.pack(">I", len(body)) + body)
    h2 = subprocess.run(["nice", "-n", "10", "h2load", "-n", str(CALLS), "-c", str(CONNECTIONS), "-m", str(STREAMS),
                         "-d", "/tmp/grpc-request", "-H", "content-type: application/grpc", "-H", "te: trailers",
                         "-T", "60", "-N", "60", "http://127.0.0.2:50051/protocol.qel.api.v1.ChannelApi/GetApiKey"],
                        capture_output=True, text=True, timeout=scaled(300))
    ended = resource.getrusage(resource.RUSAGE_CHILDREN)
    report["flood_cpu_s"] = {"qel": round(cpu_seconds(qel.pid) - qel_cpu, 1),
                             "h2load": round(ended.ru_utime + ended.ru_stime - children_cpu.ru_utime - children_cpu.ru_stime, 1)}
    report["h2load"] = [l.strip() for l in h2.stdout.splitlines() if l.startswith(("finished in", "requests:", "status codes:"))]
    report["apps"] = {}
    for name, process in apps.items():
        calls, summary = lines_of(name, process)
        times = sorted(c["ms"] for c in calls)
        report["apps"][name] = {"calls": len(calls), "summary": summary, "outcomes": {}, "lost_to_host": 0,
                                "median_ms": times[len(times) // 2] if times else None,
                                "p99_ms": times[len(times) * 99 // 100] if times else None,
                                "slowest_ms": times[-1] if times else None,
                                # The slowest calls: when (seconds from the app's start), which, how long.
                                "slowest": sorted(([c["t"], c["method"], c["ms"]] for c in calls), key=lambda c: -c[2])[:8]}
        for c in calls:
            if c["code"] == DEADLINE_EXCEEDED and stalls.lapsed_by_host(c["at"] - wall_minus_monotonic, DEADLINE):
                report["apps"][name]["lost_to_host"] += 1
                continue
            outcome = "OK" if c["code"] == 0 else f'{c["code"]} {c["details"]}'
            report["apps"][name]["outcomes"][outcome] = report["apps"][name]["outcomes"].get(outcome, 0) + 1
    # The box's stalls over 250 ms: [seconds from the start, how long].
    report["box_stalls"] = [[round(a + wall_minus_monotonic - origin, 2), round(b - a, 2)] for a, b in stalls.intervals if b - a > 0.25]
    report["box_stalled_s"] = round(stalls.stalled(0, time.monotonic()), 1)
    stalls.stop()
    report["errors"] = {name: open(f"/tmp/{name}.err").read()[-1000:] for name in apps}
    report["hwm_kib"] = (read_status(qel.pid) or {}).get("VmHWM")
    report["rc"] = stop_daemon(qel, 30)
finally:
    if qel.poll() is None:
        qel.kill()
        qel.wait()
lines = open(LOG, errors="replace").read().splitlines() if os.path.exists(LOG) else []
report["gate_lines"] = [l for l in lines if re.search(r"(gRPC API server|Internal api): clos", l)][:20]
report["log_tail"] = lines[-15:]
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    args = [KEY, SECONDS, RATE, DEADLINE_S, H2LOAD_CONNECTIONS, H2LOAD_STREAMS, H2LOAD_CALLS]
    result = run_python_in_box(SCENARIO, args=[str(a) for a in args], timeout=int(SECONDS) + 420, memory="512M",
                               files={API_SETTINGS_FILE: json.dumps(API_SETTINGS)})
    found = road.report_of(result)
    print(json.dumps({k: v for k, v in found.items() if k != "log_tail"}, indent=1))
    return found


@pytest.mark.parametrize("app", ["grpc-js", "grpcio"])
def test_the_app_keeps_its_calls_and_its_stream(report, app):
    assert report["started"]
    figures = report["apps"][app]
    summary = figures["summary"]
    assert summary is not None and not summary.get("noKey"), f"{figures}\n{report['errors']}"
    # The app really kept up its pace (half of it is allowed for a loaded machine).
    assert figures["calls"] >= RATE * SECONDS / 2 / TIME_SCALE, figures
    failed = {k: n for k, n in figures["outcomes"].items() if k != "OK" and not k.endswith(RATE_LIMIT_TEXT)}
    assert not failed, figures
    assert summary["streamEnd"] is None, figures
    # A keep-alive comes every 5 to 6 s; each but the last, which may have come just before the
    # end, was acknowledged.
    assert summary["keepAlives"] >= SECONDS / 6 - 2, figures
    assert summary["acks"] >= summary["keepAlives"] - 1, figures


def test_h2load_has_every_request_answered(report):
    summary = " ".join(report["h2load"])
    found = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
                      r"(\d+) timeout", summary)
    assert found, summary
    total, _, done, succeeded, failed, errored, timeout = map(int, found.groups())
    assert (done, succeeded, failed, errored, timeout) == (total, total, 0, 0, 0), summary


def test_no_connection_is_closed_by_a_gate(report):
    assert report["gate_lines"] == [], "\n".join(report["gate_lines"])


def test_the_daemon_stops_cleanly(report):
    assert report["rc"] == 0, report["log_tail"]
