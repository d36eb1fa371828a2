"""Runs scripts inside the box (tests/box/box-run.sh) for the system tests.

    from box import run_in_box, run_python_in_box

    rc, out, err = run_in_box("candump -n 1 vcan0 & cansend vcan0 123#11; wait",
                              files={"/etc/qel/qel.conf": "..."}, timeout=30)
    result = run_python_in_box("import n2k; ...", timeout=30)

Each call boots a fresh box (about 4 s): vcan0 up, softdog at /dev/watchdog, lo only, a
throw-away root. The source directory is passed through read-only and the build directory
read-write, both at their host paths; QEL_SOURCE_DIR and QEL_BUILD_DIR are set inside.
``files`` are placed into the box's root before the script starts (under /etc, /var/lib/qel,
/tmp, ...), never on the host. Calls are independent and may run in parallel.

Time on a loaded machine: QEL_TEST_TIME_SCALE (a number, default 1; scripts/test.sh sets more)
multiplies every wait bound of the tests. ``run_in_box`` scales its ``timeout`` by itself and
passes the factor into the box; anywhere else (a test, a script inside the box, the helpers of
tests/py) write a bound as ``scaled(seconds)``:

    from box import scaled
    deadline = time.monotonic() + scaled(30)      # wait for the event, at most 30 s times the factor

A test waits for the event it checks (a log line, a frame, a reply) up to such a bound, never
sleeps a fixed time and then asserts. A test that checks an interval compares time stamps taken
where the event happens (the daemon's log, the frames' reception) and allows the slack a loaded
machine needs, while a plainly wrong interval still fails.
"""

from __future__ import annotations

import bisect
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path, PurePosixPath
from typing import Mapping, NamedTuple, Optional, Sequence, Union

SOURCE_DIR = Path(os.environ.get("QEL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BUILD_DIR = Path(os.environ.get("QEL_BUILD_DIR") or SOURCE_DIR / "build").resolve()  # also when given relative
BOX_RUN = SOURCE_DIR / "tests" / "box" / "box-run.sh"
HELPERS_DIR = Path(__file__).resolve().parent  # n2k.py and box.py, importable inside
# The files of an example unit at their paths on the unit (device information, image version,
# production data, graphics package, API settings): the demo, scripts/unit_box.py and the tests
# whose fixtures they are.
UNIT_ROOT = SOURCE_DIR / "examples" / "unit-root"

# Exit status of box-run.sh when the box itself failed (did not boot, bad usage, ...).
BOX_FAILED = 125
# Exit status of a command stopped by the time limit inside the box.
TIMED_OUT = 124

FileContent = Union[str, bytes, tuple]  # text, bytes, or (text or bytes, mode)

TIME_SCALE = max(1.0, float(os.environ.get("QEL_TEST_TIME_SCALE") or 1))


def scaled(seconds: float) -> float:
    """A wait bound or time limit of ``seconds`` on an idle machine, for this machine's load."""
    return seconds * TIME_SCALE


SANITIZER_REASON = "AddressSanitizer cannot map its shadow memory in the box's user-mode kernel"


def sanitized_build(build_dir=None) -> bool:
    """Whether the build under test (or the one in ``build_dir``) is instrumented with
    AddressSanitizer, which cannot map its shadow memory in the box's user-mode kernel."""
    cache = Path(build_dir or BUILD_DIR) / "CMakeCache.txt"
    return cache.is_file() and re.search(r"^QEL_SANITIZE:BOOL=ON$", cache.read_text(), re.M) is not None


class BoxResult(NamedTuple):
    rc: int
    stdout: str
    stderr: str


class BoxError(RuntimeError):
    """The box did not run the script (no status came back)."""


def example_unit_files(*paths: str) -> dict:
    """{path: text} of files of the example unit (UNIT_ROOT), for the ``files`` of run_in_box."""
    return {path: (UNIT_ROOT / path.lstrip("/")).read_text() for path in paths}


def _place_files(root: Path, files: Mapping[str, FileContent],
                 host_dirs: Sequence[Path]) -> None:
    for guest_path, content in files.items():
        path = PurePosixPath(guest_path)
        if not path.is_absolute() or ".." in path.parts or len(path.parts) < 2:
            raise ValueError(f"box file path must be absolute, without '..': {guest_path!r}")
        for d in host_dirs:
            if path == PurePosixPath(d) or PurePosixPath(d) in path.parents:
                raise ValueError(f"{guest_path} is in {d}, which the box shares with the host")
        mode = None
        if isinstance(content, tuple):
            content, mode = content
        data = content.encode() if isinstance(content, str) else bytes(content)
        target = root.joinpath(*path.parts[1:])
        # Directories the box does not have yet get these modes; existing ones keep theirs.
        parent = root
        for part in path.parts[1:-1]:
            parent = parent / part
            parent.mkdir(exist_ok=True)
            parent.chmod(0o755)
        target.write_bytes(data)
        target.chmod(mode if mode is not None else 0o644)


HOST_WAITS_ENV = "QEL_BOX_HOST_WAITS"


class _HostWaits(threading.Thread):
    """On the host, beside a running box: how long the box's processes have waited for a host
    processor, summed over the box's process tree (the kernel's run delay, the second figure of
    /proc/PID/task/TID/schedstat), written every ``period`` seconds as "<wall time> <seconds>" to
    ``path``, which the box reads (Stalls.lost). A box that is idle, or whose daemon is busy or
    hung, waits for nothing; a box that wants a processor the host gives to others waits, also in
    slices too short for a ticker inside the box to notice one by one. Without schedstat (a kernel
    without CONFIG_SCHED_INFO) the file stays empty."""

    def __init__(self, root_pid: int, path: Path, period: float = 0.25):
        super().__init__(daemon=True)
        self.root_pid, self.path, self.period = root_pid, path, period
        self.done = threading.Event()

    def _tasks(self):
        pids, tasks = [self.root_pid], []
        while pids:
            pid = pids.pop()
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                tasks.append(tid)
                try:
                    with open(f"/proc/{pid}/task/{tid}/children") as f:
                        pids.extend(int(c) for c in f.read().split())
                except OSError:
                    pass
        return tasks

    def run(self) -> None:
        last, total, first = {}, 0, True
        with open(self.path, "w") as out:
            while not self.done.wait(self.period):
                now = {}
                for tid in self._tasks():
                    try:
                        with open(f"/proc/{tid}/schedstat") as f:
                            now[tid] = int(f.read().split()[1])
                    except (OSError, IndexError, ValueError):
                        pass
                if not now:
                    continue
                # A task first seen began since the last look (but at the first look): all of its
                # wait is new. A task gone takes its last figure with it.
                total += sum(d - last.get(tid, 0 if not first else d) for tid, d in now.items())
                last, first = now, False
                out.write(f"{time.time():.3f} {total / 1e9:.4f}\n")
                out.flush()


def _terminate_with_parent() -> None:
    """In the child before exec: SIGTERM (on which box-run.sh halts the box) when the thread that
    started it ends, as it does when the caller is killed."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _stop(proc: subprocess.Popen) -> None:
    proc.terminate()  # box-run.sh halts the box and cleans up on SIGTERM
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_in_box(script: str, *, timeout: int = 60, files: Optional[Mapping[str, FileContent]] = None,
               env: Optional[Mapping[str, str]] = None, args: Sequence[str] = (),
               can_interfaces: int = 1, modules: Sequence[str] = (), services: bool = False,
               softdog_options: Optional[str] = None, read_write: Sequence[Union[str, Path]] = (),
               read_only: Sequence[Union[str, Path]] = (), cwd: Optional[Union[str, Path]] = None,
               memory: Optional[str] = None, check_box: bool = True,
               host_line: Optional[int] = None, trees: Sequence[Union[str, Path]] = (),
               own_session: bool = False) -> BoxResult:
    """Runs a script in a fresh box and returns (rc, stdout, stderr).

    script          the script text; without a "#!" line it runs with /bin/bash
    timeout         seconds the script may run inside the box (124 when it expires), scaled
    files           {guest path: content or (content, mode)} placed before the script runs
    env             extra environment of the script
    args            arguments of the script
    can_interfaces  number of vcan interfaces (vcan0..)
    modules         further kernel modules to load (e.g. ["slcan"])
    services        start the system D-Bus and avahi-daemon first
    softdog_options softdog module options instead of the box's default
    read_write      further host directories passed through read-write
    read_only       further host directories passed through read-only
    cwd             working directory inside (default: the build directory, else /)
    memory          memory of the box (default 512M)
    check_box       raise BoxError when the box itself failed (status 125)
    host_line       an open descriptor of the host (one end of a socket pair) that becomes the
                    box's serial line /dev/ttyS1 (see host_line.py)
    trees           host directories whose trees are copied into the box's root (box-run.sh -F),
                    before ``files``: examples/unit-root holds the unit's files
    own_session     run the box in a session of its own, so that a Ctrl-C in the terminal reaches
                    only the caller, which stops the box's script its own way; the box is stopped
                    when the calling thread ends
    """
    if not script.startswith("#!"):
        script = "#!/bin/bash\n" + script
    rw_dirs = [Path(d).resolve() for d in read_write]
    ro_dirs = [SOURCE_DIR.resolve()] + [Path(d).resolve() for d in read_only]
    if BUILD_DIR.is_dir():
        rw_dirs.insert(0, BUILD_DIR.resolve())
    shared = rw_dirs + ro_dirs
    if cwd is None:
        cwd = BUILD_DIR if BUILD_DIR.is_dir() else "/"
    environment = {"QEL_SOURCE_DIR": str(SOURCE_DIR), "QEL_BUILD_DIR": str(BUILD_DIR),
                   "QEL_TEST_TIME_SCALE": str(TIME_SCALE)}
    timeout = int(scaled(timeout))
    environment.update(env or {})

    work = Path(tempfile.mkdtemp(prefix="qel-box-call."))
    try:
        script_file = work / "script"
        script_file.write_text(script)
        command = [str(BOX_RUN), "-B", "-t", str(int(timeout)), "-c", str(can_interfaces),
                   "-s", str(script_file)]
        for tree in trees:
            command += ["-F", str(Path(tree).resolve())]
        if files:
            tree = work / "files"
            tree.mkdir(mode=0o755)
            tree.chmod(0o755)
            _place_files(tree, files, shared)
            command += ["-F", str(tree)]
        if modules:
            command += ["-k", ",".join(modules)]
        if services:
            command.append("-a")
        if softdog_options is not None:
            command += ["-W", softdog_options]
        if memory:
            command += ["-m", memory]
        if host_line is not None:
            command += ["-L", str(host_line)]
        # What the host kept from the box: the box reads it where a timer lapsed.
        waits_file = work / "host-waits.txt"
        waits_file.touch()
        work.chmod(0o755)
        command += ["-r", str(work), "-e", f"{HOST_WAITS_ENV}={waits_file}"]
        for d in rw_dirs:
            command += ["-b", str(d)]
        for d in ro_dirs:
            command += ["-r", str(d)]
        for name, value in environment.items():
            command += ["-e", f"{name}={value}"]
        command += ["--", *args]
        host_cwd = Path(cwd) if Path(cwd).is_dir() else Path("/")
        setup = int(scaled(60))  # for boot, set-up and halt
        proc = subprocess.Popen(command, cwd=host_cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=() if host_line is None else (host_line,),
                                env={**os.environ, "BOX_SETUP_LIMIT": str(setup)},
                                start_new_session=own_session,
                                preexec_fn=_terminate_with_parent if own_session else None)
        waits = _HostWaits(proc.pid, waits_file)
        waits.start()
        try:
            # box-run.sh stops the box itself after timeout + setup; this is the last resort.
            out, err = proc.communicate(timeout=timeout + setup + 40)
        except subprocess.TimeoutExpired:
            _stop(proc)
            raise BoxError(f"box-run.sh did not return in {timeout + setup + 40} s")
        except BaseException:  # e.g. KeyboardInterrupt: do not leave the box running
            _stop(proc)
            raise
        finally:
            waits.done.set()
            waits.join()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result = BoxResult(proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
    if check_box and result.rc == BOX_FAILED:
        raise BoxError(f"the box failed (status {BOX_FAILED}):\n{result.stderr[-3000:]}")
    return result


_TICKER = r"""
import os, sys, time
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))  # before everything else in the box
except OSError:
    pass
tick, slack = float(sys.argv[1]), float(sys.argv[2])
before = time.monotonic()
while True:
    time.sleep(tick)
    now = time.monotonic()
    late = now - before - tick
    if late > slack:
        sys.stdout.write("%.4f %.4f\n" % (now, late))
        sys.stdout.flush()
    before = now
"""


def read_pairs(path: str, offset: int, take) -> int:
    """Calls take(a, b) for each whole line "a b" of numbers that another process has written to
    ``path`` past ``offset``; the offset to read on from next time (callers ask once a call, so
    only what is new is read)."""
    with open(path) as f:
        f.seek(offset)
        for line in f:
            if not line.endswith("\n"):
                break  # still being written
            offset += len(line)
            fields = line.split()
            if len(fields) == 2:
                take(float(fields[0]), float(fields[1]))
    return offset


def running_total(figures: list, moment: float) -> float:
    """A running total at ``moment`` from ``figures``, [(time, total so far)] in time order:
    between two figures as a straight line, before the first its value, after the last its value."""
    i = bisect.bisect_left(figures, (moment,))
    if i == 0:
        return figures[0][1]
    if i == len(figures):
        return figures[-1][1]
    (t0, w0), (t1, w1) = figures[i - 1], figures[i]
    return w0 + (w1 - w0) * (moment - t0) / (t1 - t0) if t1 > t0 else w1


# How long Stalls waits for the host's figure past the end of a window.
HOST_FIGURE_WAIT_S = 2.0


class Stalls:
    """Inside the box: the time the box stood still. On a loaded host the user-mode kernel waits for
    a host processor, and everything in the box stops meanwhile, its clock excepted: a wait there
    ends late, a peer's timer expires before the daemon had the time to answer. A ticker at real-time
    priority wakes every ``tick`` seconds and notes each wake-up more than ``slack`` late; the
    processes of the box cannot delay it (it preempts them), so a daemon that is slow, busy or hung
    adds nothing, while the host taking the box's processor away adds all the time it did so.

        stalls = Stalls()                  # from here on
        start = time.monotonic(); ...; end = time.monotonic()
        ran = end - start - stalls.lost(start, end)    # the seconds the box actually ran
    """

    def __init__(self, tick: float = 0.01, slack: float = 0.001, path: str = "/tmp/box-stalls.txt"):
        self.path = path
        self._found, self._offset = [], 0
        self._waits, self._waits_offset = [], 0  # the host's figures: (wall time, seconds waited)
        self._waits_given_up = -1  # how many figures there were when one past a window's end never came
        with open(path, "w") as out:
            self._proc = subprocess.Popen([sys.executable, "-c", _TICKER, str(tick), str(slack)],
                                          stdout=out, stderr=subprocess.DEVNULL)

    @property
    def intervals(self) -> list:
        """(from, to) of each time the box stood still so far (time.monotonic() of the box)."""
        self._offset = read_pairs(self.path, self._offset, lambda woke, late: self._found.append((woke - late, woke)))
        return list(self._found)

    def lost(self, start: float, end: float) -> float:
        """Seconds of [start, end] (time.monotonic() of the box) in which the box stood still: the
        larger of what the ticker noticed and what the host says the box's processes waited for a
        processor in that time (a host that shares its processors among more tasks than it has
        takes the box's away in slices of a few milliseconds, each too short for the ticker)."""
        ticker = sum(max(0.0, min(to, end) - max(since, start)) for since, to in self.intervals)
        return round(min(end - start, max(ticker, self.host_waited(start, end))), 3)

    def host_waited(self, start: float, end: float) -> float:
        """Seconds the box's processes waited for a host processor in [start, end] (time.monotonic()
        of the box; the box's wall clock is the host's), from the host's figures (box.py's
        _HostWaits); 0 where the host gives none. The part of the window past the host's last
        figure counts nothing (for a window that has ended, that figure is waited for up to
        HOST_FIGURE_WAIT_S)."""
        path = os.environ.get(HOST_WAITS_ENV)
        if not path:
            return 0.0
        to_wall = time.time() - time.monotonic()

        def read():
            self._waits_offset = read_pairs(path, self._waits_offset, lambda t, waited: self._waits.append((t, waited)))
            return bool(self._waits) and self._waits[-1][0] >= end + to_wall

        # The host writes a figure every quarter of a second, later when it is busy itself: for a
        # window that has ended, wait a little for a figure past its end. Where none comes, wait
        # again only once new figures have come.
        if not read() and end <= time.monotonic() and len(self._waits) != self._waits_given_up:
            give_up = time.monotonic() + HOST_FIGURE_WAIT_S
            while not read() and time.monotonic() < give_up:
                time.sleep(0.05)
            if not read():
                self._waits_given_up = len(self._waits)
        if len(self._waits) < 2:
            return 0.0
        return max(0.0, running_total(self._waits, end + to_wall) - running_total(self._waits, start + to_wall))

    def longest(self, start: float, end: float) -> float:
        """The longest time of [start, end] for which the box stood still at once."""
        return max([min(to, end) - max(since, start) for since, to in self.intervals
                    if to > start and since < end] or [0.0])

    def stop(self) -> None:
        self._proc.kill()
        self._proc.wait()


def run_python_in_box(program: str, **kwargs) -> BoxResult:
    """Runs a Python program with Debian's python3 inside the box.

    tests/system is on PYTHONPATH, so the program can ``import n2k``. Takes the keyword
    arguments of run_in_box (args become sys.argv[1:]).
    """
    env = {"PYTHONPATH": str(HELPERS_DIR), "PYTHONDONTWRITEBYTECODE": "1",
           "PYTHONUNBUFFERED": "1"}
    env.update(kwargs.pop("env", None) or {})
    return run_in_box("#!/usr/bin/python3\n" + program, env=env, **kwargs)
