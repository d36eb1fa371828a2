"""An idle daemon pays nothing for the gates in front of its gRPC APIs (load_idle_syscalls.py's
scenario, for this build only): `qel -c vcan0` in the box without any client, after 10 s to settle,
and the same daemon idle again after clients of both APIs came and went.

- No thread wakes while idle but the daemon's loop and gRPC's own timer threads: every other
  thread (the gates', the end points' polling threads, gRPC's executors) makes no context switch
  over 10 s, neither before any client came nor after they left. A gate that polls on a thread of
  its own, however seldom, fails here.
- What the clients left behind costs the loop nothing: the loop makes no more system calls once
  they have gone than it did before the first came, both counted in the same run of the same box
  (the reference is the daemon's own fresh idle, so that the host's load meets both counts alike).
  A timer or a polled record that a connection leaves running on the loop fails here. Counted are
  the calls that do work: not the vDSO's clock_gettime and gettimeofday (real system calls only in
  the box's user-mode kernel), nor the returns of the loop's epoll_wait (how often a wait ends with
  nothing to do grows with the host's load), nor the allocator's madvise and brk (whether a free
  gives memory back depends on how the heap lies, which the clients change). And they are counted
  per look of the CAN handler at its interface (at its link state, one SIOCGIFINDEX ioctl every
  100 ms, or at whether it is there, one netlink bind every 50 ms, both on the loop's timers), the
  daemon's own clockwork: a loaded host delays the loop's timers and so moves the calls per second
  by some 6 % between two counts. Per look of only the 100 ms timer the figure moved by 6 % between
  two counts of the same daemon on a busy host, with how late the loop was.
  They are counted on the loop's thread alone (strace on the main thread, without -f). gRPC's timer
  threads keep clocks of their own: counted with them, on a busy host where the loop looked rarely
  their calls weighed on few looks, and the same daemon made 7.846 calls a look fresh and 8.298
  after clients that had left nothing behind. Work left on another thread is the first check's:
  any thread but the loop and gRPC's timers that wakes fails there. What gRPC's timer threads do
  is weighed by neither check (the calls a second of every thread are printed, not judged).
"""

import json
import shutil

import pytest

import road
from box import BUILD_DIR
from marks import NOT_SANITIZED
from load_idle_syscalls import measure

QEL = BUILD_DIR / "daemon" / "qel"
# Clients of each API that come and go between the two counts.
CLIENTS = 10
# The spread of two counts of the same idle daemon, on top: a tenth more work fails.
SPREAD = 0.05
# Threads that wake by design while idle: the loop (the main thread) and gRPC's timer threads.
GRPC_TIMERS = ("grpc_global_tim", "timer_manager")

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
    # The box's root is the host's: strace runs inside from the host's /usr/bin.
    pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed (scripts/setup.sh)"),
]


@pytest.fixture(scope="module")
def idle():
    found = road.report_of(measure([BUILD_DIR], rounds=1, clients=CLIENTS))
    entry = next(iter(found["builds"].values()))["rounds"][0]
    print({k: v for k, v in entry.items() if k != "after_clients"}, entry.get("after_clients"), sep="\n")
    assert entry["started"] and entry["rc"] == 0, entry
    assert entry["answered"] == 2 * CLIENTS, entry
    return entry


@pytest.mark.parametrize("phase", ["fresh", "after_clients"])
def test_no_thread_but_the_loop_and_grpcs_timers_wakes_while_idle(idle, phase):
    counted = idle if phase == "fresh" else idle["after_clients"]
    loop = f"qel/{idle['pid']}"
    awake = {name: n for name, n in counted["thread_switches"].items()
             if n > 0 and name != loop and name.split("/")[0] not in GRPC_TIMERS}
    assert not awake, counted["thread_switches"]


def test_clients_gone_leave_no_idle_work_behind(idle):
    before, after = idle["work_per_look"], idle["after_clients"]["work_per_look"]
    print(f"the loop's calls of work per look: {before} fresh, {after} after the clients")
    counts = {"fresh": idle["loop_counts"], "after the clients": idle["after_clients"]["loop_counts"]}
    assert before is not None and after is not None, json.dumps(counts)
    assert after <= before * (1 + SPREAD), json.dumps(counts)
