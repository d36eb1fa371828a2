"""A well-behaved app of the public gRPC API for the flood scenarios inside the box, and the
daemon's figures from /proc.

The probe runs in a process of its own (Python grpcio, its own connection): one GetApiKey call
every 200 ms with a deadline of 4.5 s. Only a call that returns OK counts as answered: the daemon
must know the probe's key (API_SETTINGS, with master checksum 0 so that no bus master is needed);
load_grpc.py counts every reply within the deadline.

The supervisor's probe (``Probe(50052, ..., supervisor=True)``) calls the internal API as the
supervisor does, every 500 ms in turn: SetQelLogLevel (level zero, which leaves debug and trace
output off) and a net-list stream (SetNetListSetup), answered when its first message arrives,
after which it is cancelled, as the supervisor abandons the stream once its acknowledgement came.
Like an app, the probe waits for its channel to be ready before its first call.

`StallWatch` notes the moments the box itself did not run (the host gave its CPU to others): a
slow call then says nothing of the daemon, and `Probe.figures` tells each call's time the box was
running ("awake") beside its plain latency.
"""

import os
import statistics
import subprocess
import sys
import threading
import time

from box import Stalls, read_pairs, running_total

DEADLINE = 4.5
KEY = "probe"
# The API configuration file that lets the probe's calls through.
API_SETTINGS_FILE = "/var/lib/qel/graphics/configuration/api-settings.json"
API_SETTINGS = {"apiGuid": "flood-probe", "masterChecksum": 0, "clients": [{"clientGuid": KEY, "channels": []}]}

_PROBE = '''
import os, sys, time
sys.path.insert(0, sys.argv[2])
import grpc, grpc_gen
SUPERVISOR = sys.argv[6] == "supervisor"
proto = grpc_gen.INTERNAL_PROTO if SUPERVISOR else grpc_gen.PUBLIC_PROTO
pb2, pb2_grpc = grpc_gen.generate(sys.argv[3], protos=(proto,))[proto]
channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
deadline = float(sys.argv[4])
# A busy box takes a while to set the connection up; the timed calls begin once it is ready.
grpc.channel_ready_future(channel).result(timeout=60 * float(os.environ.get("QEL_TEST_TIME_SCALE") or 1))

def api_key():
    stub.GetApiKey(pb2.ApiKeyRequest(clientKey=sys.argv[5]), timeout=deadline)

def log_level():
    stub.SetQelLogLevel(pb2.LogLevel(logLevelType=0), timeout=deadline)

def net_list():
    stream = stub.SetNetListSetup(pb2.NetListSetup(destination=33), timeout=deadline)
    try:
        next(stream)
    finally:
        stream.cancel()

if SUPERVISOR:
    stub, calls, pause = pb2_grpc.QelInternalApiStub(channel), (log_level, net_list), 0.5
else:
    stub, calls, pause = pb2_grpc.ChannelApiStub(channel), (api_key,), 0.2
turn = 0
while True:
    call = calls[turn % len(calls)]
    turn += 1
    start = time.monotonic()
    try:
        call()
        latency, code = time.monotonic() - start, "OK"
    except grpc.RpcError as error:
        latency, code = time.monotonic() - start, error.code().name
    except StopIteration:
        latency, code = time.monotonic() - start, "ENDED"
    print(start, latency, code, call.__name__, flush=True)
    time.sleep(pause)
'''


# Beside the box's work, at a real-time priority below the stall ticker's: every `period` seconds
# "<CLOCK_MONOTONIC> <seconds waited>", the time the daemon's main thread (the one that runs its
# loop; /proc/PID/schedstat is the thread group leader's) has so far spent runnable but waiting for
# the processor. Ends with the daemon, or at once where the kernel keeps no such figure.
_LOOP_WAITS = r"""
import os, sys, time
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(40))
except OSError:
    pass
path, period = "/proc/%s/schedstat" % sys.argv[1], float(sys.argv[2])
while True:
    try:
        with open(path) as figures:
            waited = int(figures.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        break
    sys.stdout.write("%.4f %.6f\n" % (time.monotonic(), waited))
    sys.stdout.flush()
    time.sleep(period)
"""


class StallWatch(Stalls):
    """The box's stalls (box.Stalls) as the probes use them: `stalled(since, until)` is the time of
    the window (CLOCK_MONOTONIC) during which the box was not run. Inside the box CPU-time figures
    do not show this: the user-mode kernel charges the time the host did not run it to whatever it
    was running.

    With `daemon` (its process id), also the time the daemon's loop waited for the box's one
    processor while it had work (`loop_waited`): in a box that a flood keeps busy the daemon's loop
    shares the processor with the flooders, the probes and the daemon's own other threads, and a
    call's answer waits for its turn even while the box runs."""

    def __init__(self, daemon=None):
        # Coarser than the default: a stall under 10 ms is no part of a call's lapse.
        super().__init__(tick=0.02, slack=0.01, path="/tmp/probe-stalls.txt")
        self._loop, self._loop_waits, self._loop_offset = None, [], 0
        if daemon is not None:
            with open(LOOP_WAITS_PATH, "w") as out:
                self._loop = subprocess.Popen([sys.executable, "-c", _LOOP_WAITS, str(daemon), "0.1"],
                                              stdout=out, stderr=subprocess.DEVNULL)

    stalled = Stalls.lost

    def ran(self, start, deadline):
        """How long the box ran during the `deadline` seconds from `start`."""
        return deadline - self.stalled(start, start + deadline)

    def _loop_figures(self):
        """The loop's figures so far, read on from where the last read ended."""
        self._loop_offset = read_pairs(LOOP_WAITS_PATH, self._loop_offset,
                                        lambda t, waited: self._loop_waits.append((t, waited)))
        return self._loop_waits

    def wait_loop_figures(self, timeout=10.0):
        """Waits (up to `timeout` s) until the sampler has written its first two figures, so that
        a window begun now is covered from its start: in a busy box the sampler may start late.
        Whether it has (always without `daemon`)."""
        give_up = time.monotonic() + timeout
        while self._loop is not None and len(self._loop_figures()) < 2:
            if time.monotonic() > give_up:
                return False
            time.sleep(0.05)
        return True

    def loop_waited(self, start, end):
        """Seconds of [start, end] in which the daemon's loop was runnable but waited for the box's
        processor (0 without `daemon`; the part of the window past the last figure counts nothing).
        A daemon that stands still, blocked or stopped, waits for no processor."""
        if self._loop is None:
            return 0.0
        figures = self._loop_figures()
        if len(figures) < 2:
            return 0.0
        return max(0.0, running_total(figures, end) - running_total(figures, start))

    def daemon_ran(self, start, deadline):
        """How long of the `deadline` seconds from `start` the daemon's loop could work on a call:
        the box ran and the loop did not wait for the processor behind other work (the larger of
        the two times is left out, so a wait during a stall is not left out twice)."""
        end = start + deadline
        return deadline - max(self.stalled(start, end), self.loop_waited(start, end))

    def stop(self):
        super().stop()
        if self._loop is not None:
            self._loop.kill()
            self._loop.wait()

    def lapsed_by_host(self, start, deadline):
        """Whether a call begun at `start` whose deadline lapsed had under HOST_ONLY_S of it in
        which the box ran: the host, not the server, kept it from its answer."""
        return self.ran(start, deadline) < HOST_ONLY_S


LOOP_WAITS_PATH = "/tmp/probe-loop-waits.txt"
# A call whose deadline lapsed while the box ran for less than this of it says nothing of the
# daemon: the host kept the box from answering ("lost_to_host").
HOST_ONLY_S = 1.0
# The time a call may take in a box beside a flood: the bound for a quiet host, unscaled, plus this
# many times the probe's own 99th percentile before the flood, as the box ran.
CALL_S = 1.0
QUIET_FACTOR = 4


def allowed_call_s(quiet):
    """The time a call may take in the box during a flood, from the probe's `quiet` figures (its
    Probe.figures before the flood, with a StallWatch)."""
    return CALL_S + QUIET_FACTOR * quiet.get("awake_p99_ms", 0) / 1000


def held_by_the_daemon(figures, bound_s, share=1 / 50):
    """The calls of a window's `figures` (Probe.figures with a StallWatch) that failed for the
    daemon: every failed call but, up to `share` of the window's calls, those whose deadline lapsed
    while the daemon's loop could work for less than `bound_s` of it (StallWatch.daemon_ran: the
    box ran and the loop was not waiting for the box's processor), the time a test allows a call
    to take in that box. On a host that shares each processor among several tasks the box runs at
    a fraction of its speed, and in a box that a flood keeps busy the loop waits its turn behind
    the flooders and the probes; a deadline the daemon caps at 5 s is then too short to tell one
    slow answer from a daemon that stood still. A daemon that stands still again and again still
    fails, and one that stands still once while the box is not kept busy (a loop blocked or stopped
    waits for no processor). A lapse of whose deadline the box ran under HOST_ONLY_S is never
    counted ("lost_to_host"); a failure with any other code is the daemon's answer and always
    counts. Each as [seconds into the window, code, seconds the loop could work]."""
    if "failed_calls" not in figures:  # no StallWatch: every failure counts
        return [[None, None, None]] * figures["failed"]
    lapsed = [c for c in figures["failed_calls"] if c[1] == "DEADLINE_EXCEEDED"]
    others = [c for c in figures["failed_calls"] if c[1] != "DEADLINE_EXCEEDED"]
    short = [c for c in lapsed if HOST_ONLY_S <= c[2] < bound_s]
    return others + [c for c in lapsed if c[2] >= bound_s] + short[int(figures["calls"] * share):]


def read_status(pid):
    """The numeric fields of /proc/PID/status (kB for the memory ones), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            lines = status.read().splitlines()
    except OSError:
        return None
    fields = {}
    for line in lines:
        name, _, value = line.partition(":")
        words = value.split()
        if words and words[0].isdigit():
            fields[name] = int(words[0])
    return fields


class Probe:
    """Prints "<start> <latency in s> <status code>" per call (CLOCK_MONOTONIC, as here);
    ``samples`` holds (start, latency or None for a call not answered, code). A call is answered
    when it returns OK, or with `any_reply` when it returns anything but a lapsed deadline. With a
    StallWatch, `figures` also gives the calls' latencies less the time the box was not run."""

    def __init__(self, port, work, any_reply=False, supervisor=False, stalls=None):
        self.any_reply, self.stalls = any_reply, stalls
        err = open(os.path.join(work + ".err"), "w") if work else subprocess.DEVNULL
        self.proc = subprocess.Popen([sys.executable, "-c", _PROBE, str(port),
                                      os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"), work + "-stubs",
                                      str(DEADLINE), KEY, "supervisor" if supervisor else "app"],
                                     stdout=subprocess.PIPE, stderr=err, text=True)
        self.samples = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            start, latency, code, _ = line.split()
            answered = code == "OK" or (self.any_reply and code != "DEADLINE_EXCEEDED")
            self.samples.append((float(start), float(latency) if answered else None, code))

    def wait_ready(self, timeout):
        """Whether the first call came back (the interpreter, gRPC and the stubs take a while in
        the box) within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not self.samples and time.monotonic() < deadline:
            time.sleep(0.2)
        return bool(self.samples)

    def wait_past(self, moment, timeout):
        """Waits until a call that began after `moment` has ended (every call begun before it has
        ended then), at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while not any(start > moment for start, _, _ in self.samples) and time.monotonic() < deadline:
            time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def figures(self, since, until):
        """Every call that was under way at some time of the window: how many, how many failed,
        and the latency of the others. With a StallWatch: "awake_p99_ms", the 99th percentile of
        the latencies less the time the box was not run during each call, "lost_to_host", the
        calls whose deadline lapsed while the box ran for under HOST_ONLY_S of it (not counted in
        "failed"), and "failed_calls", each failed call as [seconds into the window, code, seconds
        of its deadline the daemon's loop could work (StallWatch.daemon_ran)]."""
        picked = [s for s in self.samples if s[0] < until and s[0] + (s[1] or DEADLINE) >= since]
        done = sorted(latency * 1000 for _, latency, _ in picked if latency is not None)
        failures = sorted({code for _, latency, code in picked if latency is None})
        found = {"calls": len(picked), "failed": len(picked) - len(done), "failures": failures}
        if self.stalls is not None:
            failed = [(start, code, self.stalls.ran(start, DEADLINE), self.stalls.daemon_ran(start, DEADLINE))
                      for start, latency, code in picked if latency is None]
            lost = [f for f in failed if f[1] == "DEADLINE_EXCEEDED" and f[2] < HOST_ONLY_S]
            awake = sorted((latency - self.stalls.stalled(start, start + latency)) * 1000
                           for start, latency, _ in picked if latency is not None)
            found["failed"] -= len(lost)
            found["lost_to_host"] = len(lost)
            found["failed_calls"] = [[round(start - since, 2), code, round(could, 2)] for start, code, _, could in failed]
            if awake:
                found["awake_p99_ms"] = round(awake[min(len(awake) - 1, int(len(awake) * 0.99))], 1)
        if not done:
            return found
        return dict(found, median_ms=round(statistics.median(done), 1),
                    p95_ms=round(done[min(len(done) - 1, int(len(done) * 0.95))], 1),
                    p99_ms=round(done[min(len(done) - 1, int(len(done) * 0.99))], 1),
                    max_ms=round(done[-1], 1))

    def first_answer_after(self, moment):
        """Seconds from `moment` to the first answer that came after it, or None."""
        answers = [start + latency for start, latency, _ in self.samples if latency is not None]
        later = [t for t in answers if t >= moment]
        return round(min(later) - moment, 2) if later else None
