"""Floods on the real daemon's public gRPC API in the box, by peers nobody here wrote.

The scenario is load_grpc.py's, shortened: a well-behaved app (grpcio, a connection of its own)
calls GetApiKey every 200 ms throughout; four raw HTTP/2 connections send PING frames for 5 s and
never read the acknowledgements; then h2load (Debian's nghttp2-client) makes calls on 100
connections x 50 streams for 15 s, from an address of its own. What must hold: the gate ends every
PING flooder (its log says so: "PING frames too fast", and nothing else of their address); h2load gets every request
it made answered (none failed, errored or timed out: a gate that ended h2load's connections after
their first calls fails here), on every connection; the app gets every answer during both floods
and after them (the flooders at nice 10, another device's CPU; a call the host kept from the box is
counted apart); the daemon exits with 0 at SIGINT afterwards. The latency figures are printed here
and measured by load_grpc.py.
"""

import json
import re
import shutil

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED
from load_grpc import PROGRAM
from grpc_probe import allowed_call_s, held_by_the_daemon

QEL = BUILD_DIR / "daemon" / "qel"
CONNECTIONS, STREAMS, CALLS = 100, 50, 100000
PING_SECONDS, PING_CONNECTIONS = 5, 4
FLOOD_SECONDS = 15
PING_REASON = "PING frames too fast"
# A sender ended by the daemon: its connection reset (or closed under its send).
ENDED_BY_SERVER = ("ConnectionResetError", "BrokenPipeError")
# load_grpc.py's scenario, and then the gate's lines from the daemon's log.
SCENARIO = PROGRAM + r'''
lines = open(LOG, errors="replace").read().splitlines() if os.path.exists(LOG) else []
print("GATE " + json.dumps([l for l in lines if "gRPC API server: clos" in l]))
'''
GATE_LINE = re.compile(r"closing the connection of (\S+) \((.*?)\)(?:; (\d+) more closed since the line before, "
                       r"the last of (\S+) \((.*)\))?$")

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
    # The box's root is the host's: the flooder runs inside from the host's /usr/bin.
    pytest.mark.skipif(shutil.which("h2load") is None,
                       reason="h2load is not installed (Debian's nghttp2-client, scripts/setup.sh)"),
]


@pytest.fixture(scope="module")
def report():
    args = [CONNECTIONS, STREAMS, CALLS, PING_SECONDS, PING_CONNECTIONS, FLOOD_SECONDS, 0, "/tmp"]
    result = run_python_in_box(SCENARIO, args=[str(a) for a in args], timeout=300, memory="1G")
    found = road.report_of(result)
    found["gate_lines"] = next((json.loads(l[len("GATE "):]) for l in result.stdout.splitlines() if l.startswith("GATE ")), None)
    print({k: v for k, v in found.items() if k != "log_tail"})
    return found


def test_the_gate_ends_the_ping_flood(report):
    assert report["started"]
    ended_by = report["ping"]["senders_ended_by"]
    assert len(ended_by) == PING_CONNECTIONS and all(e in ENDED_BY_SERVER for e in ended_by), report["ping"]
    # The PING flooders connect from 127.0.0.1 (h2load from 127.0.0.2, whose every request is
    # answered below); the probe, also from 127.0.0.1, gets every answer.
    named = []
    for line in report["gate_lines"] or []:
        found = GATE_LINE.search(line)
        assert found, line
        named += [(peer, reason) for peer, reason in (found.group(1, 2), found.group(4, 5)) if peer]
    reasons = {reason for peer, reason in named if peer.rsplit(":", 1)[0].endswith("127.0.0.1")}
    assert reasons == {PING_REASON}, "\n".join(report["gate_lines"] or ["the gate logged no closed connection"])


def test_h2load_gets_every_request_answered(report):
    summary = " ".join(report["h2load"]["summary"])
    found = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
                      r"(\d+) timeout", summary)
    assert found, summary
    total, started, done, succeeded, failed, errored, timeout = map(int, found.groups())
    # h2load runs for a time: the calls under way at its end are neither done nor failed.
    ended = [line for line in report["gate_lines"] or [] if "127.0.0.2" in line]
    assert (failed, errored, timeout) == (0, 0, 0) and succeeded == done, (summary, ended[-5:])
    assert done >= CONNECTIONS and started - done <= CONNECTIONS * STREAMS, summary


def test_the_app_keeps_its_answers_during_the_floods_and_after(report):
    assert report["quiet"]["calls"] > 0 and report["quiet"]["failed"] == 0, report["quiet"]
    # The daemon keeps answering the app before, while and after h2load's calls keep coming: each
    # call within the app's own deadline (4.5 s), and none that took a second of the time the daemon
    # could work on it (grpc_probe.held_by_the_daemon): the call's time less the moments the box was
    # not run and the longest wait of a thread of the daemon or of the app for the box's processor.
    # h2load floods at nice 10 (another device's CPU), so that what the app waits for is the daemon,
    # not h2load's share of the box's processor; up to one in fifty of a window's calls (in a shorter
    # window, one answer under 1.5 s) may lapse or take longer (the probe cannot tell every wait for the
    # processor on a call's way). A loop that blocks for a second holds the calls under way however
    # busy the host, and fails here (tried: a 3 s sleep every 10 s in the core's one-second tick).
    # Some calls must be answered. The order in which
    # the daemon takes waiting calls (address by address) is the unit tests' to show
    # (waiting_calls_test.cpp): this test passes with a single queue as well (tried).
    allowed_s = allowed_call_s()
    windows = {"quiet": report["quiet"], "ping": report["ping"]["probe"], "h2load": report["h2load"]["probe"],
               "after": report["after"]}
    held = {}
    for name, window in windows.items():
        answered = window["calls"] - window["failed"] - window.get("lost_to_host", 0)
        if answered == 0 or held_by_the_daemon(window, allowed_s):
            held[name] = window
    assert not held, f"calls held by the daemon (a call may take {allowed_s} s of the time it could work): {held}"


def test_the_daemon_stops_cleanly_after_the_floods(report):
    assert report["rc"] == 0
