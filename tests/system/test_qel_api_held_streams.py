"""Clients that make the real daemon's public gRPC API hold what they send, in the box
(load_http2_floods.py's scenario with http2_floods.py's holding kinds), one stage after the other,
each from 100 connections of one address (127.0.0.2) reconnecting whenever closed, for
QEL_HOLD_SECONDS (default 30: in 15 s stages a gate without the per-address bounds let the
acknowledged reconnects' harm stay within the allowance, tried; in 30 s it fails there):

- held-unacknowledged: 127 calls of headers alone on each connection, the server's settings never
  acknowledged, the connection then held;
- server-reset-churn: unacknowledged connections whose streams carry 64 KiB of a request that never
  ends, a new one for each stream the server resets;
- reconnect-acknowledged: connections that acknowledge the settings, make and cancel a new
  connection's burst of calls, are closed by the flooder and opened again at once;
- reconnect-unacknowledged: 127 calls of headers alone, the connection closed by the flooder as soon
  as they are taken, and opened again at once.

Meanwhile a well-behaved app (grpc_probe: grpcio, from 127.0.0.1) calls GetApiKey every 200 ms,
another app holds its notification stream for the whole run (reopening it whenever it ends), a page
on port 3000 subscribes to a channel every 500 ms and the administrator on port 3001 (qel-supervisor
beside qel) sets qel's log level every 500 ms (stream_probe.py).
What must hold: the daemon lives through every stage in a box of 512 MiB and its VmHWM stays
within 32 MiB of its idle figure (before any client connected); in every stage the app gets at
least 95 % of its calls answered within their deadline: every lapse, and every answered call that
took a fixed second or more of the time the daemon could work on it (grpc_probe: the call's time
less the box's stalls or the longest wait of one of the daemon's or the probe's threads for the
processor), counts against the daemon, and up to one in twenty of a stage's calls is excused (in a
shorter stage, one answer under 1.5 s; grpc_probe.held_by_the_daemon, the flood tests' rule with
the 95 % share); the page's and the
administrator's requests are judged alike; the app's notification stream does not end during any
stage, unless the daemon could work less than two seconds of the keep-alive's ten before it ended;
the daemon ends with status 0 at SIGINT afterwards.
"""

import json
import os

import pytest

import road
from box import BUILD_DIR
from marks import NOT_SANITIZED
from http2_floods import HOLDING_KINDS
from load_http2_floods import run
from grpc_probe import SLOW_ANSWER_S, allowed_call_s, held_by_the_daemon

QEL = BUILD_DIR / "daemon" / "qel"
SECONDS = float(os.environ.get("QEL_HOLD_SECONDS") or 30)
CONNECTIONS = {kind: [100] for kind in HOLDING_KINDS}
HWM_MARGIN_MIB = 32
UNANSWERED_SHARE = 1 / 20

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]


@pytest.fixture(scope="module")
def report():
    found = road.report_of(run(HOLDING_KINDS, CONNECTIONS, SECONDS, internal=False, memory="512M", beside=True))
    print(json.dumps({k: v for k, v in found.items() if k not in ("log_tail", "gate_lines")}))
    print(*[f"{l['stamp']} {l['gate']}: {l['peer']} ({l['reason']}), {l['more']} more"
            for l in found.get("gate_lines", [])[:20]], sep="\n")
    return found


def outcome(report):
    return json.dumps({"quiet": report.get("quiet"), "stages": report.get("stages"), "kernel": report.get("kernel"),
                       "log_tail": report.get("log_tail", [])[-10:]}, indent=1)


def stages(report):
    found = report.get("stages") or []
    assert [s["kind"] for s in found] == list(HOLDING_KINDS) and all(s["running"] for s in found), \
        f"the daemon ended during a stage\n{outcome(report)}"
    return found


def test_the_daemons_memory_stays_within_32_mib_of_its_idle_figure(report):
    stages(report)
    assert report["idle_hwm_kib"] and report["hwm_kib"], outcome(report)
    grown = (report["hwm_kib"] - report["idle_hwm_kib"]) / 1024
    assert grown <= HWM_MARGIN_MIB, f"VmHWM {report['idle_hwm_kib']} -> {report['hwm_kib']} KiB\n{outcome(report)}"


def test_the_app_gets_its_calls_answered_beside_each_attack(report):
    assert report["probes_ready"] and report["quiet"]["app"]["failed"] == 0, outcome(report)
    short = []
    allowed_s = allowed_call_s()
    for stage in stages(report):
        app = stage["app"]
        if app["calls"] == 0 or held_by_the_daemon(app, allowed_s, UNANSWERED_SHARE):
            short.append(f"{stage['kind']}: {app} (lapses and calls that took {allowed_s:.2f} s of the "
                         f"daemon's time or more, past one in twenty, or one answer under "
                         f"{SLOW_ANSWER_S * allowed_s:.2f} s in fewer than twenty calls)")
    assert not short, "\n".join(short) + "\n" + outcome(report)


def test_the_apps_notification_stream_is_not_ended_by_the_attacks(report):
    assert report["probes_ready"] and report["quiet"]["stream_ends"] == [], outcome(report)
    # The daemon ends the stream when the app's acknowledgement of a keep-alive does not come in
    # time: when of that time its loop could not work for the keep-alive to go out and the
    # acknowledgement's call to be answered, each as long as a call may take, the host kept it.
    allowed_s = allowed_call_s()
    ended = {s["kind"]: [end for end in s["stream_ends"]
                         if not (end[2].startswith("Keep alive ACK not received") and end[3] < 2 * allowed_s)]
             for s in stages(report)}
    ended = {kind: ends for kind, ends in ended.items() if ends}
    assert not ended, f"the stream ended (seconds into the stage, code, details): {ended}\n{outcome(report)}"


@pytest.mark.parametrize("watcher", ["page", "admin"])
def test_pages_and_the_administrator_are_served_beside_each_attack(report, watcher):
    assert report["probes_ready"] and report["quiet"][watcher]["failed"] == 0, outcome(report)
    allowed_s = allowed_call_s()
    short = [f"{stage['kind']}: {stage[watcher]}" for stage in stages(report)
             if stage[watcher]["calls"] == 0 or held_by_the_daemon(stage[watcher], allowed_s, UNANSWERED_SHARE)]
    assert not short, "\n".join(short) + f"\n(allowed {allowed_s:.2f} s a request)\n" + outcome(report)


def test_the_daemon_stops_with_0_after_the_attacks(report):
    stages(report)
    assert report["rc"] == 0, outcome(report)
