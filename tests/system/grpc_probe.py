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
running ("awake") beside its plain latency. With the daemon's process id (`StallWatch(daemon=...)`),
the probe also reads, just before and just after each call, how long the daemon's threads and its
own have so far waited for the box's processor (`RunDelays`), and `Probe.figures` tells the time
the daemon could work on each call (`held_by_the_daemon` judges it).
"""

import inspect
import os
import statistics
import subprocess
import sys
import threading
import time

from box import Stalls

DEADLINE = 4.5
KEY = "probe"
# The API configuration file that lets the probe's calls through.
API_SETTINGS_FILE = "/var/lib/qel/graphics/configuration/api-settings.json"
API_SETTINGS = {"apiGuid": "flood-probe", "masterChecksum": 0, "clients": [{"clientGuid": KEY, "channels": []}]}


class RunDelays:
    """How long the threads of the processes `pids` have so far been runnable but waited for a
    processor (the kernel's run delay, the second figure of /proc/PID/task/TID/schedstat; a process
    gone, or a kernel that keeps no such figure, adds none). Each thread's file stays open and is
    read again from its start, one system call a thread: system calls are slow in the box, and the
    probe reads around every call."""

    def __init__(self, pids):
        self.pids, self.files = list(pids), {}

    def read(self, new_threads=True):
        """{thread id: seconds waited so far}; with `new_threads`, threads begun since the last
        read are looked for first."""
        if new_threads:
            for pid in self.pids:
                try:
                    tasks = os.listdir("/proc/%d/task" % pid)
                except OSError:
                    continue
                for task in tasks:
                    if task not in self.files:
                        try:
                            self.files[task] = os.open("/proc/%d/task/%s/schedstat" % (pid, task), os.O_RDONLY)
                        except OSError:
                            pass
        found = {}
        for task, fd in list(self.files.items()):
            try:
                found[task] = int(os.pread(fd, 128, 0).split()[1]) / 1e9
            except (OSError, IndexError, ValueError):  # the thread has ended
                os.close(fd)
                del self.files[task]
        return found


def longest_wait(before, after):
    """The longest a single thread waited for a processor between two readings of RunDelays (a
    thread first seen in `after` began since `before`: all of its wait is new)."""
    return max([delay - before.get(task, 0.0) for task, delay in after.items()] + [0.0])


# The probe's script reads the waits with the same functions, just before and just after each call.
_PROBE = "import os\n" + inspect.getsource(RunDelays) + inspect.getsource(longest_wait) + '''
import sys, time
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
# With the daemon's process id: its threads and the probe's own, whose waits for a processor the
# call shares (on its way through the probe, the daemon's gate, gRPC's threads and the loop).
# A thread begun during a call is left out of that call (only the reading before a call looks
# for new threads): its wait counts from the next call on.
delays = RunDelays([os.getpid(), int(sys.argv[7])] if int(sys.argv[7]) else [])
turn = 0
while True:
    call = calls[turn % len(calls)]
    turn += 1
    before = delays.read()
    start = time.monotonic()
    try:
        call()
        latency, code = time.monotonic() - start, "OK"
    except grpc.RpcError as error:
        latency, code = time.monotonic() - start, error.code().name
    except StopIteration:
        latency, code = time.monotonic() - start, "ENDED"
    waited = longest_wait(before, delays.read(new_threads=False))
    print(start, latency, code, call.__name__, "%.4f" % waited, flush=True)
    time.sleep(pause)
'''


class StallWatch(Stalls):
    """The box's stalls (box.Stalls) as the probes use them: `stalled(since, until)` is the time of
    the window (CLOCK_MONOTONIC) during which the box was not run. Inside the box CPU-time figures
    do not show this: the user-mode kernel charges the time the host did not run it to whatever it
    was running.

    With `daemon` (its process id), the probes given this watch also note how long the daemon's
    threads and their own waited for the box's one processor during each call: in a box that a
    flood keeps busy they share it with the flooders and each other, and a call's answer waits for
    its turn even while the box runs."""

    def __init__(self, daemon=None):
        # Coarser than the default: a stall under 10 ms is no part of a call's lapse.
        super().__init__(tick=0.02, slack=0.01, path="/tmp/probe-stalls.txt")
        self.daemon = daemon

    stalled = Stalls.lost

    def ran(self, start, deadline):
        """How long the box ran during the `deadline` seconds from `start`."""
        return deadline - self.stalled(start, start + deadline)

    def daemon_ran(self, start, took, waited):
        """How long of a call's `took` seconds from `start` the daemon could work on it: the time less
        the box's stalls or `waited`, the longest time one thread of the daemon or of the probe
        waited for the processor behind other work during the call, whichever is larger (a wait
        during a stall is not left out twice). In a box kept busy every runnable thread waits about the same share of the
        time, so the longest wait of one thread tells the share the call lost to the others; a loop
        that blocks (a sleep, a wait on anything but the processor) or is stopped waits for none,
        and keeps all of that time."""
        return max(0.0, took - max(self.stalled(start, start + took), waited))

    def lapsed_by_host(self, start, deadline):
        """Whether a call begun at `start` whose deadline lapsed had under HOST_ONLY_S of it in
        which the box ran: the host, not the server, kept it from its answer."""
        return self.ran(start, deadline) < HOST_ONLY_S


# A call whose deadline lapsed while the box ran for less than this of it says nothing of the
# daemon: the host kept the box from answering ("lost_to_host").
HOST_ONLY_S = 1.0
# The time a call may take of the time the daemon could work on it (StallWatch.daemon_ran), however
# busy the host or the box. A fixed figure: once the stalls and the waits for a processor are left
# out, what is left of a call's time is the daemon's own, and a daemon that also stands still while
# quiet must not lengthen its own bound.
CALL_S = 1.0
# Answered calls that took this much of the daemon's time or more are listed ("held_calls").
HELD_FIGURE_S = CALL_S / 2
# An answer that took under this many times the bound is a slow one, not one a blocked loop held.
SLOW_ANSWER_S = 1.5


def allowed_call_s(quiet=None):
    """The time a call may take of the time the daemon could work on it: CALL_S. The figures of a
    quiet window (`quiet`, which callers may still pass) take no part: the waits of a busy box are
    left out of each call instead."""
    return CALL_S


def held_by_the_daemon(figures, bound_s=CALL_S, share=1 / 50):
    """The calls of a window's `figures` (Probe.figures with a StallWatch that knows the daemon)
    that the daemon held: every failure with another code than a lapsed deadline (the daemon's
    answer), and, past `share` of the window's calls, every call, answered or not, in which the
    daemon could work for `bound_s` (at least HELD_FIGURE_S) or more (StallWatch.daemon_ran) and
    every call whose deadline lapsed while the daemon could work less than that. The probe sees
    the longest wait of one thread for the processor, not the waits of the threads a call passes
    through one after the other, nor the daemon's work for others that a call waits behind; on a
    host that shares each processor among several tasks and in a box a flood keeps busy, a call
    now and then takes longer than it would in a quiet box, and a deadline the daemon caps at 5 s
    is too short to tell one slow answer from a daemon that stood still. A loop that blocks holds
    every call under way for as long as it blocks, whatever the host's load: blocks of `bound_s`
    more often than `share` of the calls fail. In a window of fewer calls than that allows one
    (a probe that calls every half second has under fifty in a stage), one answer that took under
    SLOW_ANSWER_S times `bound_s` is excused: the waits left in of a call that passed through
    several threads in turn take a call a little past `bound_s` on a host kept busy, now and then,
    while a loop that blocks for seconds holds its calls for most of a block (1.4 to 3 s of the
    daemon's time each in a 3 s block, tried). A lapse of whose deadline the box ran under
    HOST_ONLY_S is never counted ("lost_to_host"). Each as [seconds into the window, code, seconds
    the daemon could work]."""
    if "failed_calls" not in figures:  # no StallWatch: every failure counts
        return [[None, None, None]] * figures["failed"]
    assert bound_s >= HELD_FIGURE_S, f"answered calls are listed from {HELD_FIGURE_S} s of the daemon's time"
    others = [c for c in figures["failed_calls"] if c[1] != "DEADLINE_EXCEEDED"]
    lapsed = [c for c in figures["failed_calls"] if c[1] == "DEADLINE_EXCEEDED"]
    held = sorted([c for c in figures["held_calls"] if c[2] >= bound_s] + lapsed, key=lambda c: c[0])
    allowance = int(figures["calls"] * share)
    slow = [c for c in held if c[1] != "DEADLINE_EXCEEDED" and c[2] < SLOW_ANSWER_S * bound_s]
    if allowance == 0 and slow:
        held.remove(slow[0])
    return others + held[allowance:]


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
    """Prints "<start> <latency in s> <status code> <call> <longest wait>" per call (CLOCK_MONOTONIC,
    as here; the longest time one thread of the daemon or of the probe waited for a processor during
    the call, 0 without a StallWatch that knows the daemon); ``samples`` holds (start, latency or
    None for a call not answered, code, seconds the call took, longest wait). A call is answered
    when it returns OK, or with `any_reply` when it returns anything but a lapsed deadline. With a
    StallWatch, `figures` also gives the calls' latencies less the time the box was not run, and
    the time the daemon could work on each."""

    def __init__(self, port, work, any_reply=False, supervisor=False, stalls=None):
        self.any_reply, self.stalls = any_reply, stalls
        daemon = stalls.daemon if stalls is not None and stalls.daemon is not None else 0
        err = open(os.path.join(work + ".err"), "w") if work else subprocess.DEVNULL
        self.proc = subprocess.Popen([sys.executable, "-c", _PROBE, str(port),
                                      os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"), work + "-stubs",
                                      str(DEADLINE), KEY, "supervisor" if supervisor else "app", str(daemon)],
                                     stdout=subprocess.PIPE, stderr=err, text=True)
        self.samples = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            start, took, code, _, waited = line.split()
            answered = code == "OK" or (self.any_reply and code != "DEADLINE_EXCEEDED")
            self.samples.append((float(start), float(took) if answered else None, code, float(took), float(waited)))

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
        while not any(s[0] > moment for s in self.samples) and time.monotonic() < deadline:
            time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def figures(self, since, until):
        """Every call that was under way at some time of the window: how many, how many failed,
        and the latency of the others. With a StallWatch: "awake_p99_ms", the 99th percentile of
        the latencies less the time the box was not run during each call, "lost_to_host", the
        calls whose deadline lapsed while the box ran for under HOST_ONLY_S of it (not counted in
        "failed"), "failed_calls", each other failed call as [seconds into the window, code,
        seconds of it the daemon could work (StallWatch.daemon_ran)], "held_calls", each answered
        call in which the daemon could work HELD_FIGURE_S or more, likewise, and "daemon_p99_ms",
        the 99th percentile of that time over the answered calls."""
        picked = [s for s in self.samples if s[0] < until and s[0] + s[3] >= since]
        done = sorted(s[1] * 1000 for s in picked if s[1] is not None)
        failures = sorted({s[2] for s in picked if s[1] is None})
        found = {"calls": len(picked), "failed": len(picked) - len(done), "failures": failures}
        if self.stalls is not None:
            could = [(start, latency, code, self.stalls.daemon_ran(start, took, waited))
                     for start, latency, code, took, waited in picked]
            lost = [c for c in could if c[1] is None and c[2] == "DEADLINE_EXCEEDED"
                    and self.stalls.lapsed_by_host(c[0], DEADLINE)]
            found["failed"] -= len(lost)
            found["lost_to_host"] = len(lost)
            found["failed_calls"] = [[round(start - since, 2), code, round(c, 2)] for start, latency, code, c in could
                                     if latency is None and (start, latency, code, c) not in lost]
            answered = [(start, code, c) for start, latency, code, c in could if latency is not None]
            found["held_calls"] = [[round(start - since, 2), code, round(c, 2)] for start, code, c in answered
                                   if c >= HELD_FIGURE_S]
            if answered:
                daemon = sorted(c for _, _, c in answered)
                found["daemon_p99_ms"] = round(1000 * daemon[min(len(daemon) - 1, int(len(daemon) * 0.99))], 1)
            awake = sorted((s[1] - self.stalls.stalled(s[0], s[0] + s[1])) * 1000 for s in picked if s[1] is not None)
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
        answers = [s[0] + s[1] for s in self.samples if s[1] is not None]
        later = [t for t in answers if t >= moment]
        return round(min(later) - moment, 2) if later else None
