"""An idle daemon pays nothing for the gates in front of its gRPC APIs (load_idle_syscalls.py's
scenario, for this build only): `qel -c vcan0` in the box without any client, after 10 s to settle.

- No thread wakes while idle but the daemon's loop and gRPC's own timer threads: every other
  thread (the gates', the end points' polling threads, gRPC's executors) makes no context switch
  over 10 s. A gate that polls on a thread of its own, however seldom, fails here.
- The whole process makes no more system calls than the daemon before the connection guard
  (6ffd0fc) did. That tree cannot be built here, so its figure is kept below, with the measurement
  it came from: load_idle_syscalls.py with 6ffd0fc's, 7dfe285's (the netlink guard's, which looked
  at the API's connections ten times a second on the loop) and the gate's build side by side in
  one box run, three rounds each, strace -c -f over 20 s. Counted are the calls that do work:
  not the vDSO's clock_gettime and gettimeofday (real system calls only in the box's user-mode
  kernel), nor the returns of the loop's epoll_wait (how often a wait ends with nothing to do grows
  with the host's load). And they are counted per look of the CAN handler at its interface's
  link state (one SIOCGIFFLAGS ioctl each, a few a second on the loop's timer), the daemon's own
  clockwork: a loaded host delays the loop's timers and so moves the calls per second by some
  6 % between rounds of one build, the calls per look by 2 % at most. The guard's tree made 16 %
  more calls per look than 6ffd0fc.
"""

import shutil

import pytest

import road
from box import BUILD_DIR
from marks import NOT_SANITIZED
from load_idle_syscalls import measure

QEL = BUILD_DIR / "daemon" / "qel"
# 6ffd0fc's idle daemon in the box, calls of work per look: 22.05, 22.25 (one run), 22.38, 22.27,
# 21.99 (another, on a host with a load of 20 on 8 cores); 7dfe285: 26.09, 25.96, 26.03, 25.48,
# 25.72. Per second the same rounds gave 6ffd0fc 207.8 to 217.0, 7dfe285 231.8 to 249.9.
BEFORE_THE_GUARD = 22.2
# The spread of one build's rounds, on top.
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
    found = road.report_of(measure([BUILD_DIR], rounds=1))
    entry = next(iter(found["builds"].values()))["rounds"][0]
    print(entry)
    assert entry["started"] and entry["rc"] == 0, entry
    return entry


def test_no_thread_but_the_loop_and_grpcs_timers_wakes_while_idle(idle):
    loop = f"qel/{idle['pid']}"
    awake = {name: n for name, n in idle["thread_switches"].items()
             if n > 0 and name != loop and name.split("/")[0] not in GRPC_TIMERS}
    assert not awake, idle["thread_switches"]


def test_idle_system_calls_are_no_more_than_before_the_guard(idle):
    assert idle["work_per_look"] <= BEFORE_THE_GUARD * (1 + SPREAD), idle["counts"]
