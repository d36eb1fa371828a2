"""What the attack tests share: the attacker program (tests/tools/address_flood.cpp), and inside the
box the daemon's processor time in the watchdog's windows and its log's growth, sampled from /proc
and the file system.

`FLOOD`: the attacker program of the build under test, or the one named by QEL_ADDRESS_FLOOD (a
build of an older tree has none: point it at a newer build's). `flood_dirs()`: the host directories
the box must see for it.
"""

import os
import threading
import time
from pathlib import Path

from box import BUILD_DIR

FLOOD = Path(os.environ.get("QEL_ADDRESS_FLOOD") or BUILD_DIR / "tests" / "address_flood").resolve()
# The attackers run at this niceness inside the box: another device's processor, which the box's one
# processor stands for, serves them beside the daemon.
FLOOD_NICE = 10
# The watchdog's rule (daemon/watchdog.cpp, docs/qel.md): a keep-alive every 10 s while the
# daemon's processor time over the last 10 s stays at or under 95 % of one processor.
WATCHDOG_PERIOD_S = 10
WATCHDOG_THRESHOLD = 95.0
# What one minute of any flood may add to the daemon's log (docs/limits.md).
LOG_BYTES_PER_MINUTE = 150 * 1024


def flood_dirs():
    """The host directory of the attacker program when the box would not see it otherwise."""
    return [] if BUILD_DIR.resolve() in FLOOD.parents else [FLOOD.parent]


def flood_command(mode, port, first, count, seconds, *extra):
    """The attacker's command line: `count` source addresses from `first`, for `seconds`, at
    FLOOD_NICE."""
    return ["nice", "-n", str(FLOOD_NICE), str(FLOOD), "--mode", mode, "--port", str(port),
            "--v4-base", first, "--count", str(count), "--duration", str(seconds), "--quiet", *map(str, extra)]


def summary(output):
    """The attacker's SUMMARY line as a dict of numbers, or None."""
    for line in output.splitlines():
        if line.startswith("SUMMARY "):
            return {key: float(value) for key, value in (w.split("=") for w in line.split()[1:])}
    return None


# Inside the box.

def cpu_ticks(pid):
    """The process's user and system time in clock ticks, as the watchdog reads it."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class DaemonWatch(threading.Thread):
    """Samples a daemon every 0.25 s: its processor time and the size of its log. `cpu_windows`
    gives its load over each WATCHDOG_PERIOD_S window in a time span (percent of one processor),
    `log_growth` what its log grew by (a log emptied when full counts from empty)."""

    def __init__(self, pid, log):
        super().__init__(daemon=True)
        self.pid, self.log, self.samples, self.running = pid, log, [], True
        self.tick = os.sysconf("SC_CLK_TCK")
        self.start()

    def run(self):
        while self.running:
            try:
                ticks = cpu_ticks(self.pid)
            except OSError:
                break
            size = os.path.getsize(self.log) if os.path.exists(self.log) else 0
            self.samples.append((time.monotonic(), ticks, size))
            time.sleep(0.25)

    def stop(self):
        self.running = False
        self.join()

    def cpu_windows(self, since, until, stalls=None):
        """[percent, percent leaving out the box's stalls] of each whole window from `since`. The
        box's kernel charges a stall to whatever ran then: the second figure takes the stall out
        of both the time used and the time passed."""
        found, start = [], since
        while start + WATCHDOG_PERIOD_S <= until + 0.3:
            window = [s for s in self.samples if start <= s[0] <= start + WATCHDOG_PERIOD_S]
            if len(window) >= 2 and window[-1][0] > window[0][0]:
                passed = window[-1][0] - window[0][0]
                used = (window[-1][1] - window[0][1]) / self.tick
                lost = stalls.lost(window[0][0], window[-1][0]) if stalls is not None else 0.0
                found.append([round(100 * used / passed, 1),
                              round(100 * max(0.0, used - lost) / max(0.001, passed - lost), 1)])
            start += WATCHDOG_PERIOD_S
        return found

    def log_growth(self, since, until):
        """Bytes the log grew by in the span."""
        window = [s for s in self.samples if since <= s[0] <= until]
        grown = 0
        for before, after in zip(window, window[1:]):
            grown += after[2] - before[2] if after[2] >= before[2] else after[2]
        return grown
