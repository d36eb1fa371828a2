"""A burst of calls on a fresh connection to the real daemon's public gRPC API in the box: h2load
(Debian's nghttp2-client) makes 500 GetApiKey calls with a valid key on one connection, 100
streams at once (`-c1 -m100 -n500`), as an app that starts 100 calls together on a new channel.
The client opens its 100 streams before it has read the server's settings (8 streams at once);
from then on it keeps to them.

Three runs against a daemon started just before (each run its own daemon, the calls as soon as the
API's start line is in the log), then three against one that has run for 5 s. In every run each of
the 500 requests is answered (h2load: succeeded; the gRPC status is in the trailers, and the
daemon's own limit of ten requests a second per client answers most of them with CANCELLED), the
gate closes no connection, and each daemon exits with 0 at SIGINT.

After the bursts, requests over 16 KiB to that running daemon: the key of a client named by 40,000
characters, which clients send in DATA frames of exactly the default largest frame size (16,384
bytes). A grpc-js app's call is answered as any unknown key is (PERMISSION_DENIED, "Client Key is
not valid"); and three h2load runs of four such calls each, sent as soon as connected, mostly before
the server's settings (which allow larger frames) have passed the gate, are all answered.
"""

import json
import re

import pytest

import road
from box import SOURCE_DIR, run_python_in_box
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE, KEY
from test_qel_api_flood import pytestmark as H2LOAD_TEST_MARKS

pytestmark = H2LOAD_TEST_MARKS

GRPCJS_DIR = SOURCE_DIR / "tests" / "py" / "grpcjs"
RUNS = 3
STREAMS, CALLS = 100, 500
RUNNING_FOR_S = 5

SCENARIO = r'''
import json, os, re, struct, subprocess, sys, time
from box import scaled
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

KEY, RUNS, STREAMS, CALLS, RUNNING_FOR = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")


def request_file(path, key):
    """A gRPC request of ApiKeyRequest{clientKey: key} for h2load."""
    size, length = len(key), b""
    while size >= 0x80:
        length += bytes([(size & 0x7F) | 0x80])
        size >>= 7
    body = b"\x0a" + length + bytes([size]) + key.encode()
    open(path, "wb").write(b"\x00" + struct.pack(">I", len(body)) + body)


request_file("/tmp/grpc-request", KEY)
request_file("/tmp/grpc-large-request", "k" * 40000)
report = {"fresh": [], "running": []}


def start():
    if os.path.exists(LOG):
        os.remove(LOG)  # each daemon's own lines
    qel = subprocess.Popen([QEL, "-c", "vcan0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return qel, wait_for_log("Starting gRPC API server at localhost:50051", 30)


def burst(calls=CALLS, streams=STREAMS, request="/tmp/grpc-request"):
    h2 = subprocess.run(["h2load", "-n", str(calls), "-c", "1", "-m", str(streams), "-d", request,
                         "-H", "content-type: application/grpc", "-H", "te: trailers",
                         "-N", str(int(scaled(60))),  # a call that makes no progress for a minute fails
                         "http://127.0.0.1:50051/protocol.qel.api.v1.ChannelApi/GetApiKey"],
                        capture_output=True, text=True, timeout=scaled(600))
    return [l.strip() for l in h2.stdout.splitlines() if l.startswith(("finished in", "requests:", "status codes:"))]


def large_request():
    """[status code, details] of GetApiKey with a key of 40,000 characters, made by grpc-js; None
    without grpc-js."""
    source = os.environ["QEL_SOURCE_DIR"]
    grpcjs = os.path.join(source, "tests", "py", "grpcjs")
    if not os.path.isdir(os.path.join(grpcjs, "node_modules", "@grpc", "grpc-js")):
        return None
    # The helper waits for its connection and asks again after a lapsed deadline (a busy box).
    out = subprocess.run(["node", "call_status.js", "127.0.0.1:50051", os.path.join(source, "api_proto"), "/usr/include",
                          "GetApiKey", json.dumps({"clientKey": "k" * 40000})],
                         cwd=grpcjs, capture_output=True, text=True, timeout=scaled(90))
    lines = out.stdout.splitlines()
    if out.returncode != 0 or not lines:
        return [out.returncode, out.stderr[-2000:]]
    found = json.loads(lines[-1])
    return [found["code"], found["details"]]


def stop(qel, started):
    lines = open(LOG, errors="replace").read().splitlines() if os.path.exists(LOG) else []
    return {"started": started, "rc": stop_daemon(qel, 30),
            "gate_lines": [l for l in lines if "gRPC API server: clos" in l][:10]}


for _ in range(RUNS):
    qel, started = start()
    try:
        summary = burst() if started else []
    finally:
        report["fresh"].append(dict(stop(qel, started), h2load=summary))

qel, started = start()
try:
    time.sleep(RUNNING_FOR)
    summaries = [burst() for _ in range(RUNS)] if started else []
    report["large_request"] = large_request() if started else None
    report["large_requests_h2load"] = [burst(4, 4, "/tmp/grpc-large-request") for _ in range(RUNS)] if started else []
finally:
    report["running_daemon"] = stop(qel, started)
report["running"] = [{"h2load": s} for s in summaries]
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    args = [KEY, RUNS, STREAMS, CALLS, RUNNING_FOR_S]
    result = run_python_in_box(SCENARIO, args=[str(a) for a in args], timeout=1500, memory="512M",
                               files={API_SETTINGS_FILE: json.dumps(API_SETTINGS)})
    found = road.report_of(result)
    print(json.dumps(found, indent=1))
    return found


def requests(summary):
    """h2load's request counts: total, done, succeeded, failed, errored, timeout; None without them."""
    found = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                      r"(\d+) errored, (\d+) timeout", " ".join(summary))
    return tuple(map(int, found.groups())) if found else None


@pytest.mark.parametrize("daemon", ["fresh", "running"])
def test_every_call_of_every_burst_is_answered(report, daemon):
    runs = report[daemon]
    assert len(runs) == RUNS, report
    bad = [run for run in runs if requests(run["h2load"]) != (CALLS, CALLS, CALLS, 0, 0, 0)]
    assert not bad, json.dumps(bad, indent=1)


def test_the_gate_closes_no_connection_and_each_daemon_stops_cleanly(report):
    daemons = report["fresh"] + [report["running_daemon"]]
    assert all(d["started"] for d in daemons), report
    assert [d["gate_lines"] for d in daemons] == [[]] * len(daemons), json.dumps(daemons, indent=1)
    assert [d["rc"] for d in daemons] == [0] * len(daemons), daemons


@pytest.mark.skipif(not (GRPCJS_DIR / "node_modules" / "@grpc" / "grpc-js").is_dir(),
                    reason="grpc-js is not installed (scripts/setup.sh runs npm ci in tests/py/grpcjs)")
def test_a_request_over_16_kib_is_answered(report):
    permission_denied = 7
    assert report["large_request"] == [permission_denied, "Client Key is not valid"], report["running_daemon"]


def test_requests_over_16_kib_sent_before_the_settings_are_answered(report):
    runs = report["large_requests_h2load"]
    assert len(runs) == RUNS and all(requests(run) == (4, 4, 4, 0, 0, 0) for run in runs), \
        json.dumps([runs, report["running_daemon"]], indent=1)
