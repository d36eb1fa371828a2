#!/usr/bin/python3
"""The system calls of an idle daemon, side by side for several builds in one box run: for each
round and each build given, `qel -c vcan0` starts with no client, settles for --settle seconds and
is then counted by `strace -c -f` (every thread) for --seconds, and right after by `strace -c` on
its main thread alone (the loop's) for as long; then it stops at SIGINT.

Prints for each build the calls a second of every round, over every thread: all of them; those
that the unit's kernel answers without entering it (clock_gettime and gettimeofday, served by the
vDSO on the unit but real system calls in the box's user-mode kernel) left out; the daemon's work:
epoll_wait left out as well (how often the loop's wait ends grows with the host's load, in the
user-mode kernel's timers, the work done does not), and so are the allocator's madvise and brk
(how often a free gives memory back depends on where the heap's top lies, which any client moves).
Then the loop's work (the same calls left out) per look of the CAN handler at its interface (its
two timers, the daemon's own clockwork, which a loaded host slows down), counted on the loop's
thread alone: the other threads that wake keep clocks of their own. Then the calls by name of both
counts; and, over a window of half that time before strace attaches, the context switches of each
thread (a thread blocked for good has none). The rounds alternate the
builds, so that a change of the machine's load meets each of them. With --clients N the same
daemon is counted once more after N clients of each gRPC API came and went (a call each on a
connection of its own, and two raw connections the gate ends), settled again: "after_clients" in
each round.

    QEL_BUILD_DIR=$PWD/build /usr/bin/python3 tests/system/load_idle_syscalls.py [BUILD_DIR ...]
        [--rounds 2] [--settle 10] [--seconds 20] [--clients 10]

Without build directories it counts the build of QEL_BUILD_DIR. An older tree's daemon is built
by hand beside it, e.g.:

    git worktree add /tmp/qel-old 6ffd0fc && cmake -S /tmp/qel-old -B /tmp/qel-old/build -G Ninja \\
        && cmake --build /tmp/qel-old/build --target qel
"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import BUILD_DIR, run_python_in_box  # noqa: E402
from road import print_report  # noqa: E402

# Served by the vDSO on the unit: no kernel entry there.
VDSO_CALLS = ("clock_gettime", "gettimeofday", "time", "getcpu")
# The loop's waits, and the allocator giving memory back after a free (madvise in a thread's
# arena, brk in the main one): how often either happens is not work the daemon schedules.
NOT_WORK = ("epoll_wait", "madvise", "brk")

PROGRAM = r"""
import json, os, re, signal, socket, subprocess, sys, time
from box import scaled
from road import stop_daemon, wait_for_log

CONFIG = json.loads(sys.argv[1])
VDSO = set(CONFIG["vdso"])
NOT_WORK = set(CONFIG["not_work"])


def strace_counts(pid, seconds, every_thread):
    # ({syscall: calls} from strace's summary, the seconds counted): of every thread of pid, or
    # (strace without -f, given the thread id that is the pid) of its main thread alone; from
    # strace's first line (attached) to its stop.
    out = "/tmp/strace-%d.txt" % pid
    tracer = subprocess.Popen(["strace", "-c"] + (["-f"] if every_thread else []) + ["-p", str(pid), "-o", out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    tracer.stderr.readline()
    start = time.monotonic()
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    span = time.monotonic() - start
    tracer.communicate(timeout=scaled(30))
    counts = {}
    for line in open(out):
        fields = line.split()
        # "% time  seconds  usecs/call  calls  [errors]  syscall"
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts, span


def work_of(counts):
    # The calls that do work: not the vDSO's, nor the returns of the loop's epoll_wait (how often a
    # wait ends with nothing to do grows with the host's load, in the user-mode kernel's timers; the
    # work done does not), nor the allocator's (a free gives memory back or not as the heap lies: a
    # fresh daemon made 0.9 madvise a state look in one count, the same daemon after its clients 0.7).
    return sum(n for c, n in counts.items() if c not in VDSO and c not in NOT_WORK)


def switches(pid):
    # {thread name and id: voluntary + involuntary context switches} of every thread of pid.
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            status = open("/proc/%d/task/%s/status" % (pid, tid)).read()
        except OSError:
            continue
        name = re.search(r"^Name:\s*(.*)$", status, re.M).group(1)
        found[name + "/" + tid] = sum(int(n) for n in re.findall(r"ctxt_switches:\s*(\d+)", status))
    return found


def clients():
    # Clients of both APIs come and go: on each, connections that make a call and close, and raw
    # connections that the gate ends (a malformed preface; one that says nothing and leaves).
    sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
    import grpc, grpc_gen
    stubs = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO, grpc_gen.INTERNAL_PROTO))
    pub, pub_grpc = stubs[grpc_gen.PUBLIC_PROTO]
    internal, internal_grpc = stubs[grpc_gen.INTERNAL_PROTO]
    own = [("grpc.use_local_subchannel_pool", 1)]
    answered = 0
    for _ in range(CONFIG["clients"]):
        for port, call in (("50051", lambda c: pub_grpc.ChannelApiStub(c).GetApiKey(
                               pub.ApiKeyRequest(clientKey="idle-check"), timeout=scaled(20))),
                           ("50052", lambda c: internal_grpc.QelInternalApiStub(c).SetQelLogLevel(
                               internal.LogLevel(logLevelType=0), timeout=scaled(20)))):
            channel = grpc.insecure_channel("127.0.0.1:" + port, options=own)
            try:
                call(channel)
                answered += 1
            except grpc.RpcError as error:  # an answer all the same (a key the unit does not know)
                answered += error.code() not in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED)
            channel.close()
            for data in (b"GET / HTTP/1.1\r\n\r\n", b""):
                with socket.create_connection(("127.0.0.1", int(port)), timeout=scaled(10)) as raw:
                    raw.sendall(data)
    return answered


def count(proc, entry):
    # Which threads wake at all: their context switches over a window without the tracer,
    # which stops and wakes every thread it attaches to.
    before = switches(proc.pid)
    time.sleep(CONFIG["seconds"] / 2)
    after = switches(proc.pid)
    entry["thread_switches"] = {name: after[name] - before[name] for name in after if name in before}
    counts, span = strace_counts(proc.pid, CONFIG["seconds"], every_thread=True)
    entry["seconds"] = round(span, 2)
    entry["per_second"] = round(sum(counts.values()) / span, 1)
    entry["per_second_without_vdso"] = round(sum(n for c, n in counts.items() if c not in VDSO) / span, 1)
    entry["per_second_of_work"] = round(work_of(counts) / span, 1)
    entry["counts"] = counts
    # The loop's work per look of the CAN handler at its interface: at its link state (one
    # SIOCGIFINDEX ioctl each, every 100 ms) or at whether it is there (one netlink bind each,
    # every 50 ms), both on the loop's timers and both the daemon's own clockwork. The host's load
    # delays the loop's timers and so changes the calls per second by several per cent, not the
    # calls per look; per look of only one of the two timers it would move with how late the loop
    # is (a loop 10 ms late on each tick runs the 50 ms timer a sixth slower, the 100 ms one an
    # eleventh). Counted on the loop's thread alone: the other threads that wake (gRPC's timer
    # threads) keep clocks of their own, and on a busy host, where the loop looks rarely, their
    # calls weigh on few looks (a fresh daemon 7.846 calls a look over every thread, the same
    # daemon 8.298 after clients that had left nothing behind).
    loop_counts, _ = strace_counts(proc.pid, CONFIG["seconds"], every_thread=False)
    looks = loop_counts.get("ioctl", 0) + loop_counts.get("bind", 0)
    entry["looks"] = looks
    entry["work_per_look"] = round(work_of(loop_counts) / looks, 3) if looks else None
    entry["loop_counts"] = loop_counts


report = {"builds": {b: {"rounds": []} for b in CONFIG["builds"]}}
for round_ in range(CONFIG["rounds"]):
    for build in CONFIG["builds"]:
        if os.path.exists("/var/log/qel.log"):
            os.remove("/var/log/qel.log")
        proc = subprocess.Popen([os.path.join(build, "daemon", "qel"), "-c", "vcan0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        entry = {}
        try:
            entry["started"] = (wait_for_log("Starting gRPC API server at localhost:50051", 30)
                                and wait_for_log("Starting internal api on port gRPC at localhost:50052", 30))
            entry["pid"] = proc.pid
            time.sleep(CONFIG["settle"])
            count(proc, entry)
            if CONFIG["clients"]:
                # The same daemon idle again once its APIs have had clients: what they left behind
                # (a timer, a polled record) is idle work that was not there before.
                entry["answered"] = clients()
                entry["after_clients"] = {}
                time.sleep(CONFIG["settle"])
                count(proc, entry["after_clients"])
            entry["rc"] = stop_daemon(proc, 30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        report["builds"][build]["rounds"].append(entry)
print("REPORT " + json.dumps(report))
"""


def measure(builds, rounds=1, settle=10, seconds=20, clients=0):
    """The box run's result: `rounds` times, each build's idle daemon counted in turn; with
    `clients`, counted again after that many clients of each API have come and gone."""
    config = json.dumps({"builds": [str(Path(b).resolve()) for b in builds], "rounds": rounds, "settle": settle,
                         "seconds": seconds, "vdso": VDSO_CALLS, "not_work": NOT_WORK,
                         "clients": clients})
    others = [Path(b).resolve() for b in builds if Path(b).resolve() != BUILD_DIR.resolve()]
    phases = 2 if clients else 1
    # Each phase: the settling, the window of context switches (half the seconds), the two counts.
    return run_python_in_box(PROGRAM, args=[config], read_only=others,
                             timeout=int(rounds * len(builds) * (phases * (settle + 2.5 * seconds) + 40 + clients) + 60))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", help="build directories (default: QEL_BUILD_DIR)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--clients", type=int, default=0,
                        help="count again after this many clients of each API came and went")
    args = parser.parse_args()
    result = measure(args.builds or [BUILD_DIR], args.rounds, args.settle, args.seconds, args.clients)
    return print_report(result.stdout, result.stderr)


if __name__ == "__main__":
    sys.exit(main())
