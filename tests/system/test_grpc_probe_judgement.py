"""grpc_probe.held_by_the_daemon, the flood tests' judgement of a window's probe calls, on made-up
figures (Probe.figures with a StallWatch): which calls count against the daemon. Runs on the host,
no box."""

import pytest

from grpc_probe import CALL_S, held_by_the_daemon


def window(calls, held=(), failed=()):
    """Figures of a window of `calls` calls: `held` answered calls and `failed` failed ones, each as
    (code, seconds the daemon could work)."""
    return {"calls": calls, "failed": len(failed),
            "held_calls": [[float(i), code, could] for i, (code, could) in enumerate(held)],
            "failed_calls": [[float(i), code, could] for i, (code, could) in enumerate(failed)]}


LAPSE = "DEADLINE_EXCEEDED"
# (what, figures, how many calls count against the daemon)
CASES = [
    ("a quick window", window(100), 0),
    ("an answer in under the bound is listed, never counted", window(40, held=[("OK", CALL_S - 0.1)]), 0),
    ("one slow answer in fifty calls is excused", window(50, held=[("OK", 2.5)]), 0),
    ("one slow answer in under fifty calls is not", window(49, held=[("OK", 2.5)]), 1),
    ("one answer a little past the bound is excused however few the calls", window(20, held=[("OK", 1.2)]), 0),
    ("... but not a lapse", window(20, failed=[(LAPSE, 1.2)]), 1),
    ("... nor two of them", window(20, held=[("OK", 1.2)] * 2), 1),
    ("a block every 10 s of a 30 s window (150 calls)", window(150, held=[("OK", 2.0)] * 4), 1),
    ("a block every 10 s of a 30 s window (40 calls)", window(40, held=[("OK", 2.0)] * 3), 3),
    ("a block in a 13 s window beside an answer a little slow", window(33, held=[("OK", 1.2), ("OK", 2.6)]), 1),
    ("slow answers and lapses share the allowance",
     window(100, held=[("OK", 1.5)], failed=[(LAPSE, 0.2), (LAPSE, 3.0)]), 1),
    ("a lapse while the daemon could work little is excused too, once in fifty",
     window(100, failed=[(LAPSE, 0.0)] * 3), 1),
    ("the daemon's answer with another code always counts", window(500, failed=[("UNAVAILABLE", 0.1)]), 1),
]


@pytest.mark.parametrize("figures,counted", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_which_calls_count_against_the_daemon(figures, counted):
    assert len(held_by_the_daemon(figures)) == counted, held_by_the_daemon(figures)


def test_without_a_stall_watch_every_failure_counts():
    assert len(held_by_the_daemon({"calls": 100, "failed": 2})) == 2
