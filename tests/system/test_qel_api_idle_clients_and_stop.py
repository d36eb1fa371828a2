"""The real daemon's gRPC end points in the box with many idle API clients and at shutdown.

With debug logging on and the display bridge of road.py reporting its channels every half second
(each report is a status notification for every public API client), 100 apps connect to the public
API once each (own connections, so 100 client records without a stream) and then stay idle. The
notifications must not cost a log line per idle client each, the idle records must be removed by
the clean-up while the notifications flow, and the daemon must still answer a log-level change on
the internal API. Then an app opens a notification stream and the supervisor an internal stream,
and SIGINT stops the daemon: both end points' shutdowns run together (the "stopping" lines of both
come before the "stopped" line of either) under one deadline, one second after the stop began as the
daemon's own log tells, the open streams hold both servers until it and both are down soon after;
and the daemon exits with 0, promptly: the time from the signal to the process's end is measured
with the box's clock, less the time the box stood still meanwhile (box.Stalls).
"""

import re
from contextlib import contextmanager
from datetime import datetime, timedelta

import pytest

import road
from box import BUILD_DIR, run_python_in_box, scaled
from marks import NOT_SANITIZED
from test_qel_public_api import API_GUID, API_SETTINGS_FILE, BRIDGE_CHECKSUM, UNIT_FILES

QEL = BUILD_DIR / "daemon" / "qel"
IDLE_CLIENTS = 100
# The end points' shutdown grace (kShutdownGrace): calls still open after it are cancelled.
GRACE_S = 1.0

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

SCENARIO = r'''
import json, os, re, signal, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from box import Stalls, scaled
from link_node import BusWatcher
from road import QEL_LOG as LOG, Bridge, stop_daemon, wait_for_claims, wait_for_log

WORD = bytes.fromhex(sys.argv[1])
CHECKSUM = int(sys.argv[2])
GUID = sys.argv[3]
IDLE = int(sys.argv[4])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
report = {}

def log_text():
    return open(LOG, errors="replace").read() if os.path.exists(LOG) else ""

def wait_count(text, count, timeout):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if log_text().count(text) >= count:
            return True
        time.sleep(0.2)
    return False

stubs = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO, grpc_gen.INTERNAL_PROTO))
pub, pub_grpc = stubs[grpc_gen.PUBLIC_PROTO]
internal, internal_grpc = stubs[grpc_gen.INTERNAL_PROTO]
# Every app its own connection: grpcio shares connections of equal channels unless told not to.
OWN_CONNECTION = [("grpc.use_local_subchannel_pool", 1)]

# From the start: its Python takes long to start in a busy box.
stalls = Stalls()
watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-d"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bridge = None
try:
    report["started"] = (wait_for_log("Starting gRPC API server at localhost:50051", 30)
                         and wait_for_log("Starting internal api on port gRPC at localhost:50052", 30))
    supervisor = grpc.insecure_channel("127.0.0.1:50052")
    internal_stub = internal_grpc.QelInternalApiStub(supervisor)
    internal_stub.SetQelLogLevel(internal.LogLevel(logLevelType=2), timeout=scaled(30))
    report["debug_on"] = wait_for_log("API CALL: SET LOG LEVEL2", 10)
    # The daemon restarts the interface when its link starts: the bridge joins after its claim.
    wait_for_claims(watcher)
    time.sleep(1.0)
    bridge = Bridge(WORD)

    # Notifications while the idle clients are there: how many clients each reached. Counted from
    # before the first is made: each client is removed some 20 s after its call, so in a box the
    # host starves, where making the 100 takes minutes, most are gone before the last is made.
    def reached():
        return [int(n) for n in re.findall(r"number of Api clients (\d+)", log_text())]
    before = len(reached())

    # The idle apps: one call each on a connection of its own, then nothing.
    answered = 0
    start = time.monotonic()
    for _ in range(IDLE):
        channel = grpc.insecure_channel("127.0.0.1:50051", options=OWN_CONNECTION)
        try:
            pub_grpc.ChannelApiStub(channel).GetApiKey(pub.ApiKeyRequest(clientKey="deck-panel"), timeout=scaled(20))
            answered += 1
        except grpc.RpcError as error:
            answered += error.code() in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED)
        channel.close()
    report["idle_answered"] = answered
    report["idle_made_s"] = round(time.monotonic() - start, 1)

    # Until the count is well past the bound, or no idle client is left to reach.
    deadline = time.monotonic() + scaled(60)
    while time.monotonic() < deadline:
        since = reached()[before:]
        if sum(since) >= 10 * IDLE or (since and since[-1] == 0):
            break
        time.sleep(0.2)
    report["client_notifications"] = sum(reached()[before:])
    report["expired_lines"] = log_text().count("Call data stream is expired")

    # The loop still serves the internal API promptly.
    start = time.monotonic()
    internal_stub.SetQelLogLevel(internal.LogLevel(logLevelType=2), timeout=scaled(30))
    end = time.monotonic()
    # Less the time the box stood still meanwhile, as for the stop below.
    report["level_change_s"] = end - start - stalls.lost(start, end)

    # The clean-up removes every idle client while the notifications flow on.
    report["removed"] = wait_count("Removing unused client", IDLE, 90)
    none_left = log_text().count("number of Api clients 0")
    report["clients_after"] = wait_count("number of Api clients 0", none_left + 1, 30)

    # An app's notification stream and the supervisor's net-list stream stay open into the stop.
    app = grpc.insecure_channel("127.0.0.1:50051", options=OWN_CONNECTION)
    key = pub.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid=GUID, clientKey="deck-panel")
    # The key holds the checksum the bridge announces every 2 s: a bridge that a busy box has kept
    # from announcing in time counts as gone until it does, and the key is turned down meanwhile.
    report["key_denied"] = 0
    deadline = time.monotonic() + scaled(30)
    while True:
        app_stream = pub_grpc.ChannelApiStub(app).GetNotificationStream(
            pub.ChannelSubscriptionRequest(apiKey=key, subscriptionTypes=[0], channelIdentifier=[10]), timeout=120)
        try:
            report["app_first"] = next(app_stream).messageType
            break
        except grpc.RpcError as error:
            if error.code() != grpc.StatusCode.PERMISSION_DENIED or time.monotonic() > deadline:
                raise
            report["key_denied"] += 1
            time.sleep(1.0)
    net_list = internal_stub.SetNetListSetup(internal.NetListSetup(destination=33), timeout=120)
    report["net_list_first"] = next(net_list).ByteSize()
    ends = {}
    def drain(name, stream):
        # How the stream ended: its status code and details.
        try:
            for _ in stream:
                pass
            ends[name] = {"code": "OK", "details": ""}
        except grpc.RpcError as error:
            ends[name] = {"code": error.code().name, "details": error.details()}
    readers = [threading.Thread(target=drain, args=pair) for pair in (("app", app_stream), ("net_list", net_list))]
    for reader in readers:
        reader.start()

    def stamp(seconds):
        # As the log stamps its lines.
        return time.strftime("%y-%m-%d %H:%M:%S", time.localtime(seconds)) + ".%03d" % (seconds % 1 * 1000)
    report["stop_sent"] = stamp(time.time())
    start = time.monotonic()
    report["rc"] = stop_daemon(qel, 30)
    end = time.monotonic()
    report["stop_ended"] = stamp(time.time())
    report["stop_wall_s"] = end - start
    # The part of it in which the box stood still, its processor taken by the host's other work.
    report["stop_stalled_s"] = stalls.lost(start, end)
    for reader in readers:
        reader.join(10)
    report["stream_ends"] = ends
    app.close()
    supervisor.close()
finally:
    stalls.stop()
    if bridge is not None:
        bridge.running = False
    if qel.poll() is None:
        qel.kill()
        qel.wait()
lines = log_text().splitlines()
report["stop_lines"] = [line for line in lines if any(t in line for t in (
    "[INFO] Shutting down", "[INFO] gRPC API server stopping", "[INFO] gRPC API server stopped",
    "[INFO] Internal api stopping", "[INFO] Internal api stopped",
    "[INFO] gRPC API server cancels the calls still open at", "[INFO] Internal api cancels the calls still open at"))]
report["last_line"] = lines[-1] if lines else ""
# The stop's own steps as the log tells them (what a slow stop waited for), and the lines of every
# level before it (what the loop did until it took the signal; the log's end when it never did).
shutdown = next((i for i, line in enumerate(lines) if "[INFO] Shutting down" in line), len(lines))
report["stop_steps"] = [line for line in lines[shutdown:] if "[DEBUG]" not in line and "[TRACE]" not in line][:40]
report["before_stop"] = lines[max(0, shutdown - 60):shutdown]
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    files = {API_SETTINGS_FILE: UNIT_FILES[API_SETTINGS_FILE]}
    result = run_python_in_box(SCENARIO, args=[road.manufacturer_word(BUILD_DIR).hex(), str(BRIDGE_CHECKSUM),
                                               API_GUID, str(IDLE_CLIENTS)],
                               files=files, timeout=280)
    found = road.report_of(result)
    print({k: v for k, v in found.items() if k not in ("stop_lines", "before_stop")}, *found["stop_lines"], sep="\n")
    return found


def test_idle_clients_cost_no_line_per_notification_and_are_cleaned_up(report):
    assert report["started"] and report["debug_on"]
    assert report["idle_answered"] == IDLE_CLIENTS
    # Notifications reached the idle clients several times each (how many depends on the box's
    # speed before the clean-up removes them), and each client said at most once that it has no
    # stream: a line per notification would pass the bound below.
    assert report["client_notifications"] >= 3 * IDLE_CLIENTS
    assert report["expired_lines"] <= IDLE_CLIENTS + 5
    # A generous bound: the call waited for the loop for about 20 s before.
    assert report["level_change_s"] < 10
    # Every idle client is gone: a notification found none left. (The clean-up's own lines are not
    # counted: with debug logging on, the log file can reach its size limit and roll over.)
    assert report["clients_after"]


def _stop_story(report):
    """The stop as the scenario saw it: how each stream ended, the 60 log lines before the daemon
    took the signal, the time SIGINT was sent, every step of the stop and the time the process
    ended."""
    ends = ["%s stream: %s %r" % (name, end["code"], end["details"])
            for name, end in sorted(report.get("stream_ends", {}).items())]
    return "\n".join(ends + ["--- the log's last %d lines before the stop" % len(report["before_stop"]),
                             *report["before_stop"], "---", "%s SIGINT sent" % report.get("stop_sent"),
                             *report["stop_steps"], "%s process ended" % report.get("stop_ended")])


@contextmanager
def _told_if_failing(report):
    """Prints the stop's story when a check inside fails."""
    try:
        yield
    except AssertionError:
        print(_stop_story(report))
        raise


def _time(line):
    return datetime.strptime(re.match(r"(\S+ \S+)", line).group(1), "%y-%m-%d %H:%M:%S.%f")


def _deadline(line):
    """The time a "cancels the calls still open at HH:MM:SS.m" line names (milliseconds unpadded),
    on the day of the line's own stamp or the next."""
    stamp = _time(line)
    clock, millis = re.search(r"still open at (\d+:\d+:\d+)\.(\d+)$", line).groups()
    day = stamp.strftime("%y-%m-%d ")
    named = datetime.strptime(day + clock, "%y-%m-%d %H:%M:%S") + timedelta(milliseconds=int(millis))
    return named if named >= stamp - timedelta(hours=1) else named + timedelta(days=1)


def test_sigint_shuts_both_end_points_down_together(report):
    with _told_if_failing(report):
        assert report["app_first"] == 5 and report["net_list_first"] == 0  # keep-alive; an empty wrapper
        assert report["rc"] == 0
        assert set(report["stream_ends"]) == {"app", "net_list"}
        lines = report["stop_lines"]
        kinds = [re.search(r"\[INFO\] (.*)", line).group(1) for line in lines]
        assert kinds[0] == "Shutting down"
        stopping = [i for i, k in enumerate(kinds) if k.endswith(" stopping")]
        stopped = [i for i, k in enumerate(kinds) if k.endswith(" stopped")]
        assert len(stopping) == 2 and len(stopped) == 2, kinds
        # Both shutdowns began before either ended: they ran together, not one after the other.
        assert max(stopping) < min(stopped), kinds
        # One deadline for both, one grace (GRACE_S) after the moment the stop began: between the
        # signal's line and the first "stopping" line, whatever kept the daemon busy. Stamps are in
        # whole milliseconds.
        deadlines = {_deadline(line) for line in lines if "cancels the calls still open at" in line}
        assert len(deadlines) == 1, lines
        deadline = deadlines.pop()
        began = deadline - timedelta(seconds=GRACE_S)
        tick = timedelta(milliseconds=1)
        print("stop began %.3f s after the signal's line; servers stopped %s s after the deadline" % (
            (began - _time(lines[0])).total_seconds(),
            ["%.3f" % (_time(lines[i]) - deadline).total_seconds() for i in stopped]))
        assert _time(lines[0]) - tick <= began <= _time(lines[stopping[0]]) + tick, (began, lines)
        # The open streams held both servers until the deadline; then gRPC cancelled them and each
        # server went down once its connections were closed (a wait on the apps, so scaled).
        for i in stopped:
            assert deadline - tick <= _time(lines[i]) <= deadline + timedelta(seconds=scaled(1.0)), (deadline, lines)


def test_sigint_ends_the_process_promptly(report):
    # From the signal to the end of the process as the box's clock sees it: the grace, the last
    # events of both end points, the other parts' stops, the destructors and the exit, less the time
    # the box stood still meanwhile (a loaded host's doing, not the daemon's: a daemon that is busy
    # or waits does not make it stand still). A stop that waits for a whole period of something (a
    # longer grace, a browse pass, a sleep) passes the bound.
    ran = report["stop_wall_s"] - report["stop_stalled_s"]
    print("SIGINT to exit: %.3f s, of which the box stood still %.3f s" % (
        report["stop_wall_s"], report["stop_stalled_s"]))
    # A slow stop shows what it waited for: each step whole, what the loop did before it took the
    # signal, and how the streams ended.
    with _told_if_failing(report):
        assert ran < GRACE_S + scaled(2.0), (report["stop_wall_s"], report["stop_stalled_s"])
