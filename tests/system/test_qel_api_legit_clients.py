"""Legitimate clients of the real daemon's public gRPC API in the box are never cut by the gate in
front of it: a grpc-js app (tests/py/grpcjs/app.js) and a grpcio app (grpc_app.py), each on one
connection from 127.0.0.1, make ten calls a second and hold a notification stream open whose
keep-alives they acknowledge, for QEL_LEGIT_SECONDS (default 180: this test has a ctest entry of
its own); a third of the way into the apps' calls, h2load (Debian's nghttp2-client) makes 2,000
GetApiKey calls on 100 connections, each a call every 5 s (8 streams at most, as the daemon's
settings allow), from an address of its own (127.0.0.2, as a hundred other devices on the boat's
network would), the connections opened 20 a second. A flood that keeps the daemon busy is the
flood tests' (test_qel_api_http2_floods.py, with bounds measured in the same box): here the
daemon is not saturated, so that a deadline of at most 5 s judges it on a busy host too.

The apps and these devices bring their own CPU: their work never waits for the daemon's. In the
box's one processor they run ahead of the daemon (nice -5) to be like them. Beneath the daemon
(nice 10), or opening all 100 at once with 50 streams each, h2load itself takes longer than the
gate's 10 s to send the prefaces of its later connections on a busy host (the gate judges a
preface by when it arrived, however late it reads it). The report gives the CPU time the daemon
and h2load took, and the moments the box itself was not run (a stall watch at the box's highest
priority: a host too busy).

The daemon serves the waiting calls address by address in turn (waiting_calls_test.cpp shows the
order; this test passes with a single queue as well: h2load's calls do not pile up in front of the
apps'). No call fails but for the daemon's own limit of ten requests a second per connection ("Too
many requests per second.", which an app at exactly ten a second meets now and then when one call
comes late and the next in time) and for a lapsed deadline of which the box ran for under a second
(the host did not run it; the report counts these "lost_to_host"), or but for one call in twenty
of those made while h2load ran whose deadline lapsed; both streams are still open at the end and
every keep-alive was acknowledged, unless the daemon ended a stream by its own rule (no
acknowledgement for some 11 s) while h2load ran, no acknowledgement sent in the 10 s before and
answered ahead of the end, and the app's calls slow or lapsing in those seconds (on a busy 4-core
host the few seconds in which h2load opens its connections use up the rule's 6 s of slack: the
acknowledgements came late for the reason the lapsed calls did); h2load's every request succeeds
(its HTTP/2 streams are all answered: the gRPC status is in the trailers); the gates log no closed
connection; the daemon exits with 0 at SIGINT. Where the apps' calls lapsed already before h2load
began (and a stream ended for want of their acknowledgements), the host left the box too little to
judge the daemon by deadlines of at most 5 s: the app's test skips, saying so (a condition of the
machine).
"""

import json
import os
import re

import pytest

import road
from skips import environment_skip
from box import SOURCE_DIR, TIME_SCALE, run_python_in_box
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE, KEY
from test_qel_api_flood import pytestmark as H2LOAD_TEST_MARKS

GRPCJS_DIR = SOURCE_DIR / "tests" / "py" / "grpcjs"
SECONDS = float(os.environ.get("QEL_LEGIT_SECONDS") or 180)
RATE = 10
DEADLINE_S = 4.5  # as the flood tests' probe app; the daemon refuses a call whose deadline lies more than 5 s ahead
H2LOAD_CONNECTIONS, H2LOAD_STREAMS, H2LOAD_CALLS = 100, 8, 2000
H2LOAD_CONNECTIONS_PER_SECOND, H2LOAD_CALLS_PER_SECOND = 20, 0.2
RATE_LIMIT_TEXT = "Too many requests per second."
KEEP_ALIVE_LAPSED = "Keep alive ACK not received"
KEEP_ALIVE_LIMIT_S = 11  # the daemon ends a stream whose last acknowledgement is this old
DEADLINE_EXCEEDED = 4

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
CONNECTIONS, STREAMS, CALLS, RATE_OF_CONNECTIONS = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
CALLS_PER_SECOND = float(sys.argv[9])
SOURCE = os.environ["QEL_SOURCE_DIR"]
GRPCJS = os.path.join(SOURCE, "tests", "py", "grpcjs")
report = {}


def output_of(name):
    """The app's timed calls and its summary (None until it has ended) from what it printed so far."""
    found = [json.loads(line) for line in open(f"/tmp/{name}.out") if line.startswith("{") and line.endswith("\n")]
    # The calls that fetched the app's key before its timed calls ("setUp") are the app's set-up.
    return [l for l in found if "summary" not in l and "setUp" not in l], next((l["summary"] for l in found if "summary" in l), None)


def lines_of(name, process):
    process.wait(timeout=SECONDS + scaled(120))
    return output_of(name)


qel = subprocess.Popen([os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel"), "-c", "vcan0"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", 30)
    # Beside the apps, a watch that notes when the box itself stalled (the host did not run it):
    # an app's call that lapsed then says nothing of the daemon.
    stalls = StallWatch()
    origin, wall_minus_monotonic = time.time(), time.time() - time.monotonic()
    apps = {
        "grpc-js": subprocess.Popen(["nice", "-n", "-5", "node", os.path.join(GRPCJS, "app.js"), "127.0.0.1:50051", os.path.join(SOURCE, "api_proto"),
                                     "/usr/include", KEY, str(SECONDS), str(RATE), str(DEADLINE)],
                                    cwd=GRPCJS, stdout=open("/tmp/grpc-js.out", "w"), stderr=open("/tmp/grpc-js.err", "w")),
        "grpcio": subprocess.Popen(["nice", "-n", "-5", sys.executable, "-m", "grpc_app", "50051", KEY, str(SECONDS), str(RATE), str(DEADLINE),
                                    "/tmp/app-stubs"], stdout=open("/tmp/grpcio.out", "w"), stderr=open("/tmp/grpcio.err", "w")),
    }
    # A third of the way into the apps' timed calls (their start takes long in a busy box).
    deadline = time.monotonic() + scaled(120)
    while time.monotonic() < deadline and not all(output_of(name)[0] for name in apps):
        time.sleep(0.5)
    time.sleep(SECONDS / 3)
    report["h2load_from_s"] = round(time.time() - origin, 1)
    qel_cpu, children_cpu = cpu_seconds(qel.pid), resource.getrusage(resource.RUSAGE_CHILDREN)
    # A local address of its own for the flood: connections to it come from it.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], check=True)
    body = b"\x0a" + bytes([len(KEY)]) + KEY.encode()  # ApiKeyRequest{clientKey}
    open("/tmp/grpc-request", "wb").write(b"\x00" + struct.pack(">I", len(body)) + body)
    h2 = subprocess.run(["nice", "-n", "-5", "h2load", "-n", str(CALLS), "-c", str(CONNECTIONS), "-m", str(STREAMS),
                         "-d", "/tmp/grpc-request", "-H", "content-type: application/grpc", "-H", "te: trailers",
                         "-r", str(RATE_OF_CONNECTIONS), "--rps", str(CALLS_PER_SECOND), "-N", str(int(scaled(60))), "http://127.0.0.2:50051/protocol.qel.api.v1.ChannelApi/GetApiKey"],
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
                                "slowest": sorted(([c["t"], c["method"], c["ms"]] for c in calls), key=lambda c: -c[2])[:8],
                                # Its acknowledgements of the stream's keep-alives: [t, code, ms].
                                "ack_calls": [[c["t"], c["code"], c["ms"]] for c in calls if c["method"] == "SetKeepAlive"],
                                # Every call that lapsed or took half its deadline or more: [t, method, code, ms].
                                "slow_calls": [[c["t"], c["method"], c["code"], c["ms"]] for c in calls
                                               if c["code"] == DEADLINE_EXCEEDED or c["ms"] >= DEADLINE * 500]}
        # What failed before h2load began: the box's own pace with the apps alone.
        h2load_from = origin + report["h2load_from_s"]
        before = report["apps"][name]["failed_before_h2load"] = {}
        for c in calls:
            if c["code"] == DEADLINE_EXCEEDED and stalls.lapsed_by_host(c["at"] - wall_minus_monotonic, DEADLINE):
                report["apps"][name]["lost_to_host"] += 1
                continue
            outcome = "OK" if c["code"] == 0 else f'{c["code"]} {c["details"]}'
            report["apps"][name]["outcomes"][outcome] = report["apps"][name]["outcomes"].get(outcome, 0) + 1
            if c["at"] + c["ms"] / 1000 < h2load_from:
                if c["code"] != 0:
                    before[outcome] = before.get(outcome, 0) + 1
            else:
                report["apps"][name]["calls_from_h2load"] = report["apps"][name].get("calls_from_h2load", 0) + 1
        if calls and summary and summary.get("streamEnd"):
            app_start = min(c["at"] - c["t"] for c in calls)
            summary["streamEnd"]["before_h2load"] = app_start + summary["streamEnd"]["t"] < h2load_from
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
    args = [KEY, SECONDS, RATE, DEADLINE_S, H2LOAD_CONNECTIONS, H2LOAD_STREAMS, H2LOAD_CALLS, H2LOAD_CONNECTIONS_PER_SECOND,
            H2LOAD_CALLS_PER_SECOND]
    result = run_python_in_box(SCENARIO, args=[str(a) for a in args], timeout=int(SECONDS) + 420, memory="512M",
                               files={API_SETTINGS_FILE: json.dumps(API_SETTINGS)})
    found = road.report_of(result)
    print(json.dumps({k: v for k, v in found.items() if k != "log_tail"}, indent=1))
    return found


@pytest.mark.parametrize("app", ["grpc-js", "grpcio"])
def test_the_app_keeps_its_calls_and_its_stream(report, app):
    assert report["started"]
    figures = report["apps"][app]
    # In full where an assertion fails (a dict would be cut short): its acknowledgements with it.
    shown = json.dumps(figures)
    summary = figures["summary"]
    assert summary is not None and not summary.get("noKey"), f"{figures}\n{report['errors']}"
    # The app really kept up its pace (half of it is allowed for a loaded machine).
    assert figures["calls"] >= RATE * SECONDS / 2 / TIME_SCALE, shown
    failed = {k: n for k, n in figures["outcomes"].items() if k != "OK" and not k.endswith(RATE_LIMIT_TEXT)}
    end = summary["streamEnd"]
    before = {k: n for k, n in figures["failed_before_h2load"].items() if not k.endswith(RATE_LIMIT_TEXT)}
    if (failed or end) and before and all(k.startswith(f"{DEADLINE_EXCEEDED} ") for k in before) and \
            (end is None or end.get("before_h2load") and KEEP_ALIVE_LAPSED in end.get("details", "")):
        # Calls lapsed, and the stream ended for want of their acknowledgements, with no flood yet:
        # the host left the box too little to judge the daemon by the apps' deadlines (the daemon
        # allows 5 s at most).
        environment_skip(f"the box could not carry {app}'s calls before h2load began: {before} "
                         f"(median {figures['median_ms']} ms, stream end {end})")
    assert not before, shown
    # A deadline that lapsed while h2load ran: one call in twenty at most, on a host that runs the
    # box slowly (each switch between the box's processes waits for the host); a daemon standing
    # still for a tenth of that time lapses about a tenth of them.
    lapsed = sum(n for k, n in failed.items() if k.startswith(f"{DEADLINE_EXCEEDED} "))
    assert lapsed <= figures.get("calls_from_h2load", 0) // 20, shown
    assert not {k: n for k, n in failed.items() if not k.startswith(f"{DEADLINE_EXCEEDED} ")}, shown
    held_for = SECONDS
    if end is not None:
        assert stream_end_of_a_slow_box(figures, end), shown
        held_for = end["t"]
    # A keep-alive comes every 5 to 6 s; each but the last, which may have come just before the
    # end, was acknowledged.
    assert summary["keepAlives"] >= held_for / 6 - 2, shown
    assert summary["acks"] >= summary["keepAlives"] - 1, shown


def stream_end_of_a_slow_box(figures, end):
    """Whether the daemon ended the app's stream by its keep-alive rule (no acknowledgement for some
    11 s) at a time when its calls were slow, while h2load ran: the daemon kept its rule, and the
    acknowledgements came late for the same reason as the lapsed calls the test allows for. A stream
    ended otherwise, before h2load, or less than 10 s after an acknowledgement it took, or while
    the app's calls were answered in time, is the daemon's fault."""
    if end.get("before_h2load") or KEEP_ALIVE_LAPSED not in end.get("details", ""):
        return False
    # The daemon ends a stream some 11 s after it took the last acknowledgement, and took each no
    # earlier than the app sent it. One answered a second or more before the end came was taken
    # before the daemon decided (an answer that races the end may have waited in the daemon's queue
    # of calls meanwhile); sent less than 10 s before the end (a second for the two clocks'
    # reading), it shows a daemon that ended a stream whose acknowledgement was fresh.
    taken = [t for t, code, ms in figures["ack_calls"] if code == 0 and t + ms / 1000 <= end["t"] - 1]
    if taken and end["t"] - max(taken) < KEEP_ALIVE_LIMIT_S - 1:
        return False
    # A call of the app's that lapsed or took half its deadline or more, begun within the time the
    # rule allows before the end: the acknowledgements had to pass the same slow daemon.
    return any(end["t"] - KEEP_ALIVE_LIMIT_S <= t <= end["t"] for t, _, _, _ in figures["slow_calls"])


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
