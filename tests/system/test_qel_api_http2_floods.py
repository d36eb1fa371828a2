"""HTTP/2 floods on the real daemon's gRPC APIs in the box (load_http2_floods.py's scenario).

For one flood kind (http2_floods.py: continuation-slow, continuation-fast, rapid-reset, ping,
settings, window-update), three stages one after the other: the flood from 1, 4 and 32 connections
for QEL_FLOOD_SECONDS (default 30) each, on the public API (from 127.0.0.2) and at the same time on
the internal API (from 127.0.0.3), every flooding connection opened again at once whenever the
daemon closes it. Meanwhile a well-behaved app (grpc_probe: grpcio, from 127.0.0.1) calls GetApiKey
every 200 ms and the supervisor's probe calls SetQelLogLevel and opens a net-list stream in turn
every 500 ms. What must hold:

- the gate ended every flood for that flood's reason: in every stage its log names the flood's
  address and the reason (a header block too long for the CONTINUATION floods, new streams too
  fast for rapid reset, PING, SETTINGS or WINDOW_UPDATE frames too fast), never another reason for
  a flooder (but for a connection whose flooder got no CPU to send its preface within 10 s, and
  connections refused because their address reconnects faster than allowed) and never the probes'
  address; and its lines count (nearly) every connection the flooders saw the daemon close;
- every flood kept flooding: the flooders (at nice 10, another device's CPU: they take what the
  daemon and the probes leave) waited for the daemon to take their bytes for at most a quarter of
  each stage, besides the time the host did not run the box; the frames the daemon's kernel took
  from them reach the gate's bound on every connection it closed after the connection's opening (so
  that neither a stalled flooder nor a gate that ends connections before their flood broke a bound
  passes); for the rapid reset, whose new-stream tokens are kept per address across reconnects,
  the frames reach the address's refill (two frames for each of 20 new streams a second) over the
  time the flooder was neither held nor stalled;
- the daemon's VmHWM stays within 16 MiB of its idle figure (before any client connected);
- the app and the supervisor's probe get every answer, judged by the time the daemon could work on
  each call (grpc_probe.held_by_the_daemon): the call's time less the moments the host did not run
  the box (a stall watch at the box's highest priority notes them, and the host tells how long the
  box's processes waited for a processor) and the longest time a thread of the daemon or of the
  probe waited for the box's one processor during the call, which a flood keeps busy (the
  flooders, the probes and the daemon's threads take turns on it). No call, answered or not, may
  take a second of that time, before the floods or during them: a loop that blocks (a 3 s sleep
  every 10 s in the core's one-second tick, tried) fails whatever the host's load, while the same
  calls on a busy host take many times longer without failing. Up to one in fifty of a window's
  calls (in a shorter window, one answer under 1.5 s) may lapse or take longer than that (the
  probe sees the longest wait of one thread, not every wait on a call's way);
- the daemon ends with status 0 within 2 s (scaled, the box's stalls left out) of SIGINT, sent
  after the last stage (once the probes' calls under way at its end have come back, at most their
  4.5 s deadline later);
- the gates say at most one line a second each (over any span of their lines, give or take one
  second for the log's stamps).

The box has 384 MiB: without bounds, the CONTINUATION floods take the daemon's memory at some
20 MiB a second until the kernel's out-of-memory killer ends it, well within one stage.

One ctest entry per flood kind (tests/CMakeLists.txt sets QEL_HTTP2_FLOODS=<kind>), so that the
boxes run side by side; each takes about 3 x QEL_FLOOD_SECONDS plus a minute. Run by hand without
QEL_HTTP2_FLOODS, the file runs every kind, one box after the other.
"""

import json
import os

import pytest

import road
from box import BUILD_DIR, scaled
from marks import NOT_SANITIZED
from http2_floods import KINDS
from load_http2_floods import run
from grpc_probe import SLOW_ANSWER_S, allowed_call_s, held_by_the_daemon

QEL = BUILD_DIR / "daemon" / "qel"
SECONDS = float(os.environ.get("QEL_FLOOD_SECONDS") or 30)
SELECTED = [k for k in (os.environ.get("QEL_HTTP2_FLOODS") or ",".join(KINDS)).split(",") if k]
COUNTS = (1, 4, 32)
PORTS = ("50051", "50052")
HWM_MARGIN_MIB = 16
STOP_S = 2.0
# What ends each kind of flood in the gate (the text in its log line), and the flood frames a
# connection that sent its opening must have sent before that bound lets the gate end it: more than
# 64 new streams at once; more than 200 control frames at once; none for a header block, which also
# ends when it is unfinished for 1 s (a flooder that was not run for a second).
REASONS = {
    "continuation-slow": {"a header block of 3 frames", "a header block unfinished for 1 s"},
    "continuation-fast": {"a header block of 3 frames", "a header block unfinished for 1 s"},
    "rapid-reset": {"new streams too fast"},
    "ping": {"PING frames too fast"},
    "settings": {"SETTINGS frames too fast"},
    "window-update": {"WINDOW_UPDATE frames too fast"},
}
# A flooder the box left without CPU for the gate's 10 s after it connected.
STARVED = "no HTTP/2 preface within 10 s"
# A flooder that reconnects faster than an address may: the gate's own rate, or the daemon's budget
# of new connections (its address's share, or the budget in all).
TOO_FAST = {"connections too fast", "new connections past its address's share of the budget",
            "new connections past the budget in all"}
# The kinds whose bound is kept per address, across reconnects: the frames of the streams its
# refill allows (new streams a second, frames a stream).
PER_ADDRESS_RATE = {"rapid-reset": 20 * 2}
BOUND_FRAMES = {"continuation-slow": 0, "continuation-fast": 0, "rapid-reset": 2 * 64, "ping": 200,
                "settings": 200, "window-update": 200}
GATES = {"50051": "gRPC API server", "50052": "Internal api"}
FLOODER_ADDRESSES = {"50051": "127.0.0.2", "50052": "127.0.0.3"}
PROBES_ADDRESS = "127.0.0.1"
# The share of a stage a flooder may wait for the daemon to take its bytes.
HELD_SHARE = 1 / 4


def address(peer):
    """The address of a peer as the gate names it ("127.0.0.2:40112", "ipv4:127.0.0.2:40112")."""
    return peer.rsplit(":", 1)[0].split(":")[-1] if peer else None


pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]


@pytest.fixture(scope="module", params=SELECTED)
def report(request):
    kind = request.param
    if kind not in KINDS:
        pytest.fail(f"unknown flood {kind} in QEL_HTTP2_FLOODS (known: {', '.join(KINDS)})")
    found = road.report_of(run([kind], COUNTS, SECONDS))
    print(json.dumps({k: v for k, v in found.items() if k not in ("log_tail", "gate_lines")}))
    print(*[f"{l['stamp']} {l['gate']}: {l['peer']} ({l['reason']}), {l['more']} more" for l in found.get("gate_lines", [])[:20]],
          sep="\n")
    found["kind"] = kind
    return found


def outcome(report):
    """What to show when a check fails: the stages' figures, the kernel's lines and the log's end."""
    return json.dumps({"stages": report["stages"], "kernel": report.get("kernel"),
                       "log_tail": report.get("log_tail", [])[-10:]}, indent=1)


def stages(report):
    """The stages, in order; the test fails when the daemon did not live through all three."""
    found = report["stages"]
    assert [s["connections"] for s in found] == list(COUNTS), f"the daemon ended during a flood\n{outcome(report)}"
    assert all(s["running"] for s in found), f"the daemon ended during a flood\n{outcome(report)}"
    return found


def test_the_gate_ends_every_flood_for_its_reason(report):
    reasons = REASONS[report["kind"]]
    wrong, missing = [], []
    logged = {port: 0 for port in GATES}
    for line in report["gate_lines"]:
        port = next(p for p, gate in GATES.items() if gate == line["gate"])
        for peer, reason in ((line["peer"], line["reason"]), (line["last_peer"], line["last_reason"])):
            if peer is not None and (address(peer) != FLOODER_ADDRESSES[port] or reason not in reasons | {STARVED} | TOO_FAST):
                wrong.append(f"{line['stamp']} {line['gate']}: {peer} ({reason})")
        logged[port] += 1 + line["more"]
    for stage in stages(report):
        for port, gate in GATES.items():
            since, until = stage["wall"][0], stage["wall"][1] + 1
            if not any(line["gate"] == gate and since <= line["t"] <= until and line["reason"] in reasons
                       for line in report["gate_lines"]):
                missing.append(f"{stage['connections']} connections on {port}: no line of the gate with {sorted(reasons)}")
    assert not wrong and not missing, "\n".join(wrong[:10] + missing) + "\n" + outcome(report)
    for port in GATES:
        closed = sum(s["flooders"][port]["closed_by_server"] for s in report["stages"])
        # The connections closed after the gate's last line are counted by no line: at most the
        # last stage's connections and what it closed in two seconds.
        last = report["stages"][-1]
        flood = last["flooders"][port]
        unlogged = last["connections"] + 2 * flood["closed_by_server"] / flood["seconds"]
        assert closed > 0 and logged[port] >= closed - unlogged, \
            f"port {port}: the gate's lines count {logged[port]} closed connections, the flooders saw {closed} " \
            f"(up to {unlogged:.0f} after its last line)\n{outcome(report)}"


def test_every_flood_keeps_flooding(report):
    assert report["started"] and report["probes_ready"], outcome(report)
    weak = []
    for stage in stages(report):
        for port in PORTS:
            flood = stage["flooders"][port]
            if not isinstance(flood, dict):
                weak.append(f"{stage['connections']} connections on {port}: {flood}")
                continue
            allowed = HELD_SHARE * flood["seconds"] + stage["stalled_s"]
            bound = BOUND_FRAMES[report["kind"]] * flood["opened_and_closed"]
            if report["kind"] in PER_ADDRESS_RATE:
                bound = PER_ADDRESS_RATE[report["kind"]] * max(0.0, flood["seconds"] - allowed)
            if (flood["connections"] < stage["connections"] or flood["held_s"] > allowed
                    or flood["frames"] < bound):
                weak.append(f"{stage['connections']} connections on {port}: {flood} (held at most {allowed:.1f} s; "
                            f"at least {bound} frames for the connections the daemon closed after their opening)")
    assert not weak, "\n".join(weak)


def test_the_daemons_memory_stays_within_16_mib_of_its_idle_figure(report):
    stages(report)
    assert report["idle_hwm_kib"] and report["hwm_kib"], outcome(report)
    grown = (report["hwm_kib"] - report["idle_hwm_kib"]) / 1024
    assert grown <= HWM_MARGIN_MIB, f"VmHWM {report['idle_hwm_kib']} -> {report['hwm_kib']} KiB\n{outcome(report)}"


def test_the_app_and_the_supervisor_get_every_answer(report):
    assert report["quiet"]["app"]["failed"] == 0 and report["quiet"]["supervisor"]["failed"] == 0, report["quiet"]
    bad = []
    allowed_s = allowed_call_s()
    windows = [("quiet", report["quiet"])] + [(f"{s['connections']} connections", s) for s in stages(report)]
    for name, window in windows:
        for who in ("app", "supervisor"):
            figures = window[who]
            if figures["calls"] == 0 or held_by_the_daemon(figures, allowed_s):
                bad.append(f"{who}, {name}: {figures} (a call may take {allowed_s} s of the time the daemon could "
                           f"work; past one in fifty (or one answer under {SLOW_ANSWER_S * allowed_s} s in fewer "
                           f"calls), a lapse or a longer call counts)")
    assert not bad, "\n".join(bad) + "\n" + outcome(report)


def test_the_daemon_stops_with_0_within_2_s_of_sigint_after_the_floods(report):
    stages(report)
    assert report["rc"] == 0, outcome(report)
    took = report["stop_s"] - report["stop_stalled_s"]
    assert took <= scaled(STOP_S), f"stopped after {report['stop_s']} s ({report['stop_stalled_s']} s of them the box " \
                                   f"was not run)\n{outcome(report)}"


def test_each_gate_says_at_most_one_line_a_second(report):
    crowded = []
    for gate in GATES.values():
        lines = [line for line in report["gate_lines"] if line["gate"] == gate]
        # The log's stamps are taken after the gate's own clock decided on the line: a line may
        # come late and the next in time, so each span of lines is allowed one second more.
        for i, first in enumerate(lines):
            for j in range(i + 2, len(lines)):
                if lines[j]["t"] - first["t"] < j - i - 1:
                    crowded.append(f"{gate}: {j - i + 1} lines from {first['stamp']} to {lines[j]['stamp']}")
                    break
    assert not crowded, "\n".join(crowded[:10])
