"""HTTP/2 floods on the real daemon's gRPC APIs in the box (load_http2_floods.py's scenario).

For one flood kind (http2_floods.py: continuation-slow, continuation-fast, rapid-reset, ping,
settings, window-update), three stages one after the other: the flood from 1, 4 and 32 connections
for QEL_FLOOD_SECONDS (default 60) each, on the public API (from 127.0.0.2) and at the same time on
the internal API (from 127.0.0.3), every flooding connection opened again at once whenever the
daemon closes it. Meanwhile a well-behaved app (grpc_probe: grpcio, from 127.0.0.1) calls GetApiKey
every 200 ms and the supervisor's probe calls SetQelLogLevel and opens a net-list stream in turn
every 500 ms. What must hold:

- every flood had its strength: the bytes and flood frames the daemon's kernel acknowledged on each
  API reach a floor that a working flood passes many times over (a flood that stalls, as a flooder
  that waits on a connection the server no longer reads does, fails here instead of passing);
- the daemon's VmHWM stays within 16 MiB of its idle figure (before any client connected);
- the app gets every answer, the 99th percentile under 1 s (times QEL_TEST_TIME_SCALE: the bound
  is for a quiet host); the supervisor's log-level calls and net-list streams are all answered;
- the daemon ends with status 0 within 2 s (scaled) of SIGINT, sent after the last stage (once the
  probes' calls under way at its end have come back, at most their 4.5 s deadline later);
- the gates say at most one line a second each.

The box has 384 MiB: without bounds, the CONTINUATION floods take the daemon's memory at some
20 MiB a second until the kernel's out-of-memory killer ends it.

One ctest entry per flood kind (tests/CMakeLists.txt sets QEL_HTTP2_FLOODS=<kind>), so that the
boxes run side by side; each takes about 3 x QEL_FLOOD_SECONDS plus a minute. Run by hand without
QEL_HTTP2_FLOODS, the file runs every kind, one box after the other.
"""

import json
import os
from datetime import datetime

import pytest

import road
from box import BUILD_DIR, TIME_SCALE, scaled
from marks import NOT_SANITIZED
from http2_floods import KINDS, SLOW_RATE, Pattern
from load_http2_floods import run

QEL = BUILD_DIR / "daemon" / "qel"
SECONDS = float(os.environ.get("QEL_FLOOD_SECONDS") or 60)
SELECTED = [k for k in (os.environ.get("QEL_HTTP2_FLOODS") or ",".join(KINDS)).split(",") if k]
COUNTS = (1, 4, 32)
PORTS = ("50051", "50052")
HWM_MARGIN_MIB = 16
P99_S = 1.0
STOP_S = 2.0
# The least a working flood gets taken by the daemon's kernel on each API in a stage: a share of
# its rate, divided by QEL_TEST_TIME_SCALE for a machine whose boxes share fewer cores, but never
# less than twice what the old test's flooder sent before it stalled (508 CONTINUATION frames, some
# 120 kB), nor more than half of what the slow flood sends at its pace. The slow CONTINUATION flood:
# a third of its 8 KiB a second per connection (the gate cuts each connection after a few frames,
# so its 32 connections become a hundred new connections a second, which reached 60 to 90 % of the
# rate on a host with a load of 20 on 8 cores). The fast floods: 512 KiB a second (they reached
# 1.5 MB a second and more per API there, mostly 3 to 15 MB).
SLOW_SHARE = 1 / 3
FAST_FLOOR = 512 * 1024
STALLED = 2 * 508 * 235


def floor_bytes(kind, count):
    if kind == "continuation-slow":
        paced = SLOW_RATE * count * SECONDS
        return min(max(STALLED, paced * SLOW_SHARE / TIME_SCALE), paced / 2)
    return max(STALLED, FAST_FLOOR * SECONDS / TIME_SCALE)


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
    print(*[" ".join(line) for line in found.get("gate_lines", [])[:20]], sep="\n")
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


def test_every_flood_has_its_strength(report):
    assert report["started"] and report["probes_ready"], outcome(report)
    unit = Pattern(report["kind"])
    weak = []
    for stage in stages(report):
        for port in PORTS:
            flood = stage["flooders"][port]
            floor = floor_bytes(report["kind"], stage["connections"])
            frames = floor // len(unit.unit) * unit.frames_per_unit
            if not isinstance(flood, dict) or flood["bytes_acked"] < floor or flood["frames"] < frames:
                weak.append(f"{stage['connections']} connections on {port}: {flood} (floor {floor:.0f} bytes, {frames:.0f} frames)")
    assert not weak, "\n".join(weak)


def test_the_daemons_memory_stays_within_16_mib_of_its_idle_figure(report):
    stages(report)
    assert report["idle_hwm_kib"] and report["hwm_kib"], outcome(report)
    grown = (report["hwm_kib"] - report["idle_hwm_kib"]) / 1024
    assert grown <= HWM_MARGIN_MIB, f"VmHWM {report['idle_hwm_kib']} -> {report['hwm_kib']} KiB\n{outcome(report)}"


def test_the_app_and_the_supervisor_get_every_answer(report):
    assert report["quiet"]["app"]["failed"] == 0 and report["quiet"]["supervisor"]["failed"] == 0, report["quiet"]
    bad = []
    for stage in stages(report):
        for who in ("app", "supervisor"):
            figures = stage[who]
            if figures["calls"] == 0 or figures["failed"] > 0:
                bad.append(f"{who}, {stage['connections']} connections: {figures}")
        if stage["app"].get("p99_ms", float("inf")) >= scaled(P99_S) * 1000:
            bad.append(f"app's 99th percentile, {stage['connections']} connections: {stage['app']}")
    assert not bad, "\n".join(bad) + "\n" + outcome(report)


def test_the_daemon_stops_with_0_within_2_s_of_sigint_after_the_floods(report):
    stages(report)
    assert report["rc"] == 0, outcome(report)
    assert report["stop_s"] <= scaled(STOP_S), f"stopped after {report['stop_s']} s\n{outcome(report)}"


def test_each_gate_says_at_most_one_line_a_second(report):
    last = {}
    crowded = []
    for stamp, gate, text in report["gate_lines"]:
        moment = datetime.strptime(stamp, "%y-%m-%d %H:%M:%S.%f")
        # The log's stamps are the loop's clock; a line may come a little early after a late one.
        if gate in last and (moment - last[gate]).total_seconds() < 0.9:
            crowded.append(f"{stamp} {gate}: {text}")
        last[gate] = moment
    assert not crowded, "\n".join(crowded[:10])
