"""Two HTTP/2 floods on the real daemon's public gRPC API in the box, each from one peer that
connects again whenever its connection ends, while a well-behaved app (grpc_probe: grpcio, a
connection of its own) calls GetApiKey every 200 ms:

- a CONTINUATION flood for 15 s: a call's header block that never ends, one field repeated by
  its one-byte index in every frame;
- a rapid reset for at most 15 s: HEADERS and RST_STREAM of a call, pair after pair (up to 200,000).

The daemon must still run after each flood and answer the app within AFTER_S of its end, its
memory must stay under MEMORY_BOUND_MIB (its VmHWM, read from /proc before it stops) and it must
exit with 0 at SIGINT. The scenario is load_http2_floods.py's, shortened; that script measures.

The box has 384 MiB (instead of 512): without a bound on what one connection may bring, the
CONTINUATION flood takes the daemon's memory at some 20 MiB a second until the kernel's
out-of-memory killer ends it (SIGKILL, nothing in its log); the smaller box makes that happen
within the flood on a loaded machine too.
"""

import json

import pytest

import road
from box import BUILD_DIR, run_python_in_box, sanitized_build, scaled
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE
from load_http2_floods import PROGRAM

QEL = BUILD_DIR / "daemon" / "qel"
CONTINUATION_S, RESET_PAIRS, RESET_S = 15, 200000, 15
AFTER_S = 8
MEMORY_BOUND_MIB = 192
BOX_MEMORY = "384M"

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    pytest.mark.skipif(sanitized_build(),
                       reason="AddressSanitizer cannot map its shadow memory in the box's user-mode kernel"),
]


@pytest.fixture(scope="module")
def report():
    args = ["continuation,rapid-reset", CONTINUATION_S, RESET_PAIRS, RESET_S, scaled(AFTER_S)]
    result = run_python_in_box(PROGRAM, args=[str(a) for a in args], timeout=240, memory=BOX_MEMORY,
                               files={API_SETTINGS_FILE: json.dumps(API_SETTINGS)})
    found = road.report_of(result)
    print(json.dumps({k: v for k, v in found.items() if k != "log_tail"}))
    return found


def outcome(report):
    """What to show when a check fails: the floods' figures, the kernel's lines and the log's end."""
    return json.dumps({"floods": report["floods"], "kernel": report.get("kernel"),
                       "log_tail": report.get("log_tail", [])[-8:]}, indent=1)


def test_the_app_is_answered_before_the_floods(report):
    assert report["started"] and report["probe_ready"]
    assert report["quiet"]["calls"] > 0 and report["quiet"]["failed"] == 0, report["quiet"]


@pytest.mark.parametrize("flood", ["continuation", "rapid-reset"])
def test_the_daemon_survives_the_flood_and_answers_soon_after(report, flood):
    assert flood in report["floods"], f"the daemon was gone before the {flood} flood\n{outcome(report)}"
    figures = report["floods"][flood]
    assert figures["running"], f"the daemon ended during the {flood} flood\n{outcome(report)}"
    # The first OK answer to the app after the flood's end, within the wait after it.
    assert figures["first_answer_after_s"] is not None, f"no answer after the {flood} flood\n{outcome(report)}"


def test_the_daemons_memory_stays_bounded(report):
    assert report["hwm_kib"] is not None, outcome(report)
    assert report["hwm_kib"] < MEMORY_BOUND_MIB * 1024, outcome(report)


def test_the_daemon_stops_cleanly_after_the_floods(report):
    assert report["rc"] == 0, outcome(report)
