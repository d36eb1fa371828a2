"""The box runner's promises beyond CAN: time limit, exit status, boxes side by side,
further interfaces and modules, D-Bus and avahi, refusal of what it cannot do."""

import os
import subprocess
import sys
import threading
import uuid

import pytest

from box import TIMED_OUT, BoxError, run_in_box, run_python_in_box


def test_time_limit_inside_the_box():
    # The limit counts from the command's start; a loaded box may take seconds to run "echo".
    rc, out, _ = run_in_box("echo started; sleep 600; echo not reached", timeout=10)
    assert rc == TIMED_OUT
    assert out == "started\n"


def test_boxes_side_by_side_are_apart():
    """Two boxes at once, each with three vcan interfaces and slcan: each sees its own
    files, its own bus and no network but lo."""
    tokens = [uuid.uuid4().hex for _ in range(2)]
    results = {}
    script = """
set -eu
echo "$TOKEN" >/etc/qel-box-token
candump -L -n 3 vcan2 >/tmp/dump &
dump=$!
while kill -0 $dump 2>/dev/null; do    # until candump has seen three frames
    cansend vcan2 "123#${TOKEN:0:8}"
    sleep 0.2
done
sleep 1
cat /etc/qel-box-token
cut -d' ' -f3 /tmp/dump
ls /sys/class/net | tr '\\n' ' '; echo
[ -d /sys/module/slcan ] && echo slcan
"""

    def one(token):
        results[token] = run_in_box(script, timeout=60, env={"TOKEN": token}, can_interfaces=3,
                                    modules=["slcan"])

    threads = [threading.Thread(target=one, args=(t,)) for t in tokens]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for token in tokens:
        rc, out, err = results[token]
        assert rc == 0, err
        assert out.splitlines() == [token] + [f"123#{token[:8].upper()}"] * 3 + [
            "lo vcan0 vcan1 vcan2 ", "slcan"]


def test_avahi_publishes_on_lo():
    script = """
avahi-publish-service qel-box-test _qeltest._tcp 50051 "serial=QEL-0001" >/dev/null 2>&1 &
for i in $(seq 20); do
    out=$(avahi-browse -rpt _qeltest._tcp | grep '^=')
    [ -n "$out" ] && break
    sleep 0.5
done
echo "$out"
"""
    rc, out, err = run_in_box(script, timeout=60, services=True)
    assert rc == 0, err
    assert out.strip(), f"avahi-browse found nothing:\n{err}"
    fields = out.strip().splitlines()[0].split(";")
    # =;lo;IPv4;qel-box-test;_qeltest._tcp;local;box.local;127.0.0.1;50051;"serial=QEL-0001"
    assert fields[1:5] == ["lo", "IPv4", "qel-box-test", "_qeltest._tcp"]
    assert fields[7:10] == ["127.0.0.1", "50051", '"serial=QEL-0001"']


def test_box_failure_is_an_error_not_a_status():
    with pytest.raises(BoxError, match="cannot load the kernel modules"):
        run_in_box("true", modules=["no_such_module"], timeout=10)


def test_files_cannot_go_to_a_shared_directory(tmp_path):
    with pytest.raises(ValueError):
        run_in_box("true", files={str(tmp_path / "x"): "x"}, read_write=[tmp_path])


def test_stalls_count_the_processor_the_host_gives_to_others():
    """A host task as busy as the box on the box's one host processor takes it away from the box in
    slices of a few milliseconds, too short for a ticker inside to notice one by one: the box's
    Stalls count what the host says the box waited, about half of a busy window."""
    cpu = min(os.sched_getaffinity(0))
    # The hog in a session of its own, as the box is (linux.uml makes one): where the kernel groups
    # tasks by session, a group's weight on a processor is shared with its tasks on the others, so a
    # hog left in the test's session, beside the suite's other busy work there, got an eighth of the
    # processor and the box the rest.
    hog = subprocess.Popen([sys.executable, "-c", "while True: pass"], start_new_session=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    found = {}

    def pinned_box():  # the box's processes take this thread's processor
        os.sched_setaffinity(0, {cpu})
        found["result"] = run_python_in_box(
            "import time\nfrom box import Stalls\nstalls = Stalls()\ntime.sleep(0.5)\n"
            "start = time.monotonic()\n"
            "while time.monotonic() - start < 4:\n    sum(range(10000))\n"
            "end = time.monotonic()\ntime.sleep(0.5)\n"
            "ticker = sum(max(0.0, min(b, end) - max(a, start)) for a, b in stalls.intervals)\n"
            "print('ticker', ticker, 'host', stalls.host_waited(start, end), 'figures', len(stalls._waits),\n"
            "      'window', end - start)\n"
            "print(stalls.lost(start, end) / (end - start))\n", timeout=60)

    try:
        box = threading.Thread(target=pinned_box)
        box.start()
        box.join()
    finally:
        hog.kill()
        hog.wait()
    result = found["result"]
    assert result.rc == 0, result.stderr[-2000:]
    assert float(result.stdout.split()[-1]) >= 0.3, result.stdout


def test_the_run_delays_count_a_busy_box_and_not_a_daemon_that_stands_still():
    """grpc_probe's readings around a call (RunDelays, longest_wait, StallWatch.daemon_ran): a
    daemon kept busy beside a hog in the box waits for the box's processor about half the time,
    which daemon_ran leaves out; a stopped daemon waits for none, so all the time the box ran stays
    the daemon's."""
    result = run_python_in_box(
        "import os, signal, subprocess, sys, time\n"
        "from grpc_probe import RunDelays, StallWatch, longest_wait\n"
        "busy = 'while True: pass'\n"
        "daemon = subprocess.Popen([sys.executable, '-c', busy])\n"
        "watch = StallWatch(daemon=daemon.pid)\n"
        "delays = RunDelays([os.getpid(), daemon.pid])\n"
        "hog = subprocess.Popen([sys.executable, '-c', 'print(1, flush=True)\\n' + busy], stdout=subprocess.PIPE)\n"
        "hog.stdout.readline()\n"
        "before = delays.read(); a = time.monotonic(); time.sleep(4); b = time.monotonic()\n"
        "busy_wait = longest_wait(before, delays.read())\n"
        "hog.kill(); hog.wait()\n"
        "daemon.send_signal(signal.SIGSTOP)\n"
        "before = delays.read(); c = time.monotonic(); time.sleep(4); d = time.monotonic()\n"
        "stopped_wait = longest_wait(before, delays.read())\n"
        "daemon.send_signal(signal.SIGCONT)\n"
        "time.sleep(0.5)\n"
        "print('busy', b - a, watch.stalled(a, b), busy_wait, watch.daemon_ran(a, b - a, busy_wait))\n"
        "print('stopped', d - c, watch.stalled(c, d), stopped_wait, watch.daemon_ran(c, d - c, stopped_wait))\n"
        "watch.stop(); daemon.kill()\n", timeout=60)
    assert result.rc == 0, result.stderr[-2000:]
    figures = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in result.stdout.splitlines()
               if line.split()[:1] in (["busy"], ["stopped"])}
    window, stalled, waited, could = figures["busy"]
    assert waited >= 0.3 * (window - stalled) and could <= window - waited + 0.01, result.stdout
    window, stalled, waited, could = figures["stopped"]
    assert waited < 0.1 and abs(could - (window - stalled)) < 0.1, result.stdout
