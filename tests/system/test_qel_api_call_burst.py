"""A burst of calls on a fresh connection to the real daemon's public gRPC API in the box: h2load
(Debian's nghttp2-client) makes 2,000 GetApiKey calls with a valid key on one connection, 100
streams at once (`-c1 -m100 -n2000`), as an app that starts 100 calls together on a new channel.
The client opens its 100 streams before it has read the server's settings (8 streams at once);
from then on it keeps to them.

Five runs against a daemon started just before (each run its own daemon, the calls as soon as the
API's start line is in the log), then five against one that has run for 5 s. In every run each of
the 2,000 requests is answered (h2load: succeeded; the gRPC status is in the trailers, and the
daemon's own limit of ten requests a second per client answers most of them with CANCELLED), the
gate closes no connection, and each daemon exits with 0 at SIGINT.

After the bursts, a grpcio app asks that running daemon for the key of a client named by 40,000
characters: a request over 16 KiB, which gRPC sends in DATA frames of exactly the largest frame
size. It is answered as any unknown key is (PERMISSION_DENIED, "Client Key is not valid").
"""

import json
import re

import pytest

import road
from box import run_python_in_box
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE, KEY
from test_qel_api_flood import pytestmark as H2LOAD_TEST_MARKS

pytestmark = H2LOAD_TEST_MARKS

RUNS = 5
STREAMS, CALLS = 100, 2000
RUNNING_FOR_S = 5

SCENARIO = r'''
import json, os, re, struct, subprocess, sys, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from box import scaled
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

KEY, RUNS, STREAMS, CALLS, RUNNING_FOR = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
body = b"\x0a" + bytes([len(KEY)]) + KEY.encode()  # ApiKeyRequest{clientKey}
open("/tmp/grpc-request", "wb").write(b"\x00" + struct.pack(">I", len(body)) + body)
report = {"fresh": [], "running": []}
pb2, pb2_grpc = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]


def start():
    if os.path.exists(LOG):
        os.remove(LOG)  # each daemon's own lines
    qel = subprocess.Popen([QEL, "-c", "vcan0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return qel, wait_for_log("Starting gRPC API server at localhost:50051", 30)


def burst():
    h2 = subprocess.run(["h2load", "-n", str(CALLS), "-c", "1", "-m", str(STREAMS), "-d", "/tmp/grpc-request",
                         "-H", "content-type: application/grpc", "-H", "te: trailers",
                         "-N", str(int(scaled(60))),  # a call that makes no progress for a minute fails
                         "http://127.0.0.1:50051/protocol.qel.api.v1.ChannelApi/GetApiKey"],
                        capture_output=True, text=True, timeout=scaled(600))
    return [l.strip() for l in h2.stdout.splitlines() if l.startswith(("finished in", "requests:", "status codes:"))]


def large_request():
    """(status code, details) of GetApiKey with a key of 40,000 characters."""
    channel = grpc.insecure_channel("127.0.0.1:50051")
    try:
        grpc.channel_ready_future(channel).result(timeout=scaled(20))
        stub = pb2_grpc.ChannelApiStub(channel)
        give_up = time.monotonic() + scaled(20)
        while True:
            try:
                stub.GetApiKey(pb2.ApiKeyRequest(clientKey="k" * 40000), timeout=4.5)  # the daemon allows 5 s at most
                return ["OK", ""]
            except grpc.RpcError as error:
                result = [error.code().name, error.details()]
            # A busy box may not answer within the deadline: the call changes nothing, ask again.
            if result[0] != "DEADLINE_EXCEEDED" or time.monotonic() > give_up:
                return result
    finally:
        channel.close()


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


def test_a_request_over_16_kib_is_answered(report):
    assert report["large_request"] == ["PERMISSION_DENIED", "Client Key is not valid"], report["running_daemon"]
