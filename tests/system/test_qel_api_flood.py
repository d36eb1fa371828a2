"""Floods on the real daemon's public gRPC API in the box, by peers nobody here wrote.

The scenario is load_grpc.py's, shortened: a well-behaved app (grpcio, a connection of its own)
calls GetApiKey every 200 ms throughout; four raw HTTP/2 connections send PING frames for 5 s and
never read the acknowledgements; then h2load (Debian's nghttp2-client) makes calls on 100
connections x 50 streams for 15 s, from an address of its own. The flood's calls are served, the app keeps getting its answers
during the flood and after it, and the daemon exits with 0 at SIGINT afterwards. The latency
figures are printed here and measured by load_grpc.py.
"""

import re
import shutil

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED
from load_grpc import PROGRAM

QEL = BUILD_DIR / "daemon" / "qel"
CONNECTIONS, STREAMS, CALLS = 100, 50, 100000
PING_SECONDS, PING_CONNECTIONS = 5, 4
FLOOD_SECONDS = 15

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
    result = run_python_in_box(PROGRAM, args=[str(a) for a in args], timeout=300, memory="1G")
    found = road.report_of(result)
    print({k: v for k, v in found.items() if k != "log_tail"})
    return found


def answered(figures):
    return figures["calls"] - figures["failed"]


def test_the_flood_is_served_and_the_app_keeps_its_answers(report):
    assert report["started"]
    assert report["quiet"]["calls"] > 0 and report["quiet"]["failed"] == 0
    assert answered(report["ping"]["probe"]) > 0
    summary = " ".join(report["h2load"]["summary"])
    succeeded = re.search(r"(\d+) succeeded", summary)
    assert succeeded and int(succeeded.group(1)) > 0, summary
    # The flood comes from an address of its own; the daemon takes the waiting calls address by
    # address, so the app's calls do not wait behind the flood's: each is answered within the
    # app's own deadline (4.5 s).
    during = report["h2load"]["probe"]
    assert during["calls"] > 0 and during["failed"] == 0, during
    assert answered(report["after"]) > 0, report["after"]


def test_the_daemon_stops_cleanly_after_the_floods(report):
    assert report["rc"] == 0
