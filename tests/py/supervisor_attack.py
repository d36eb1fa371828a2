"""What the attack tests on qel-supervisor's administration port share: the daemon of a unit with a
password, whose log lines are counted as it writes them; its processor time; the attackers (the C++
connection churner tests/tools/address_flood and the log-in guesser tests/py/admin_guessers.py, each
a process of its own, on loopback addresses of their own); and the administrator's log-ins, timed
from the start of the connection.

Addresses (Linux routes all of 127.0.0.0/8 to lo): churners 127.3.x.x, guessers 127.5.x.x, pages that
send refused frames 127.8.x.x, the administrator's known address 127.6.0.1 and a new address of
127.7.x.x for each of his first log-ins.
"""
import asyncio
import collections
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import time

import websockets
import websockets.exceptions

from test_supervisor import BUILD_DIR, GREETING_TYPES, Supervisor, login, settings_file
from tool_process import scaled

PASSWORD = "Sail away"
KIND = re.compile(r"[0-9]+")
KNOWN_ADDRESS = "127.6.0.1"
# The longest a first log-in from a new address may take from the start of its connection, however
# many guess or churn (before the machine's load is allowed for).
NEW_ADDRESS_BOUND = 20.0
# The longest a log-in from an address that gave the right password lately may take.
KNOWN_ADDRESS_BOUND = 2.0
# How long the administrator's page waits before it tries again when its connection was refused.
RETRY_PAUSE = 1.0
# What the daemon may write to its log in a minute under any flood.
LOG_BYTES_A_MINUTE = 150 * 1024

ADDRESS_FLOOD = os.environ.get("QEL_ADDRESS_FLOOD") or os.path.join(BUILD_DIR, "tests", "address_flood")
GUESSERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "admin_guessers.py")


def new_addresses():
    """127.7.0.1, 127.7.0.2, ...: an address never used before for each first log-in."""
    for n in itertools.count():
        yield f"127.7.{n // 250}.{1 + n % 250}"


class CountedSupervisor(Supervisor):
    """qel-supervisor whose standard output (its log lines, the same as its log file's, which is
    emptied at 10 MiB) is counted byte by byte; the first lines are kept for wait_line."""

    KEPT = 2000

    def _read_stdout(self):
        self.log_bytes = 0
        self.kinds = collections.Counter()
        kept = 0
        for line in self.proc.stdout:
            self.log_bytes += len(line.encode())
            self.kinds[KIND.sub("#", line.rsplit("] ", 1)[-1])[:70]] += len(line)
            if kept < self.KEPT:
                kept += 1
                self.lines.put(line.rstrip("\n"))

    def heaviest(self, count=5):
        """The kinds of line that took the most of the log: (bytes, the line's start)."""
        return [(size, kind) for kind, size in self.kinds.most_common(count)]

    def cpu_seconds(self):
        """User and system time the daemon has spent so far."""
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_daemon(root):
    settings_file(root).write_text(f'adminpassword="{PASSWORD}"\n')
    return CountedSupervisor(root)


class Meter:
    """The daemon's log bytes and processor time over a stretch of time."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.started = time.monotonic()
        self.bytes0 = daemon.log_bytes
        self.cpu0 = daemon.cpu_seconds()

    def read(self):
        seconds = time.monotonic() - self.started
        return {"seconds": seconds,
                "log_bytes": self.daemon.log_bytes - self.bytes0,
                "log_bytes_a_minute": (self.daemon.log_bytes - self.bytes0) * 60 / seconds,
                "cpu_share": (self.daemon.cpu_seconds() - self.cpu0) / seconds}


class Churn:
    """tests/tools/address_flood on the administration port: connections from ``count`` addresses
    that complete the upgrade and are reset at once, as fast as the daemon takes them."""

    def __init__(self, port, count, concurrency=128, base="127.3.0.1"):
        if not os.path.exists(ADDRESS_FLOOD):
            raise FileNotFoundError(f"no attacker tool at {ADDRESS_FLOOD} (build the address_flood target)")
        self.proc = subprocess.Popen([ADDRESS_FLOOD, "--mode", "ws", "--port", str(port), "--v4-base", base,
                                      "--count", str(count), "--concurrency", str(concurrency),
                                      "--duration", "600", "--quiet"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def stop(self):
        """Ends the flood: its summary's fields."""
        self.proc.send_signal(signal.SIGINT)
        try:
            out, _ = self.proc.communicate(timeout=scaled(20))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        summary = [line for line in out.splitlines() if line.startswith("SUMMARY")]
        assert summary, out
        return dict(field.split("=") for field in summary[-1].split()[1:])


class Guessers:
    """tests/py/admin_guessers.py: guesses or refused frames from many addresses (see there)."""

    def __init__(self, port, *args):
        self.proc = subprocess.Popen([sys.executable, GUESSERS, str(port), *map(str, args)],
                                     stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().strip()
        assert ready == "READY", ready

    def stop(self):
        """Ends the attack: its last report's fields."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=scaled(30))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        lines = [line for line in out.splitlines() if line.startswith("STATS")]
        assert lines, out
        return dict(field.split("=") for field in lines[-1].split()[1:])


async def administrator_logs_in(url, address, bound):
    """The administrator's page opens a connection from ``address``, reads its greeting and logs in
    with the right password. A connection refused before the WebSocket is open (the daemon turning
    strangers away at the door) is tried again after RETRY_PAUSE, as a page does; a page closed once
    open (pushed out to make room for another) has failed. The seconds from the start of the first
    connection to the log-in's acceptance, and the connections it took; or why it did not get
    there within ``bound`` seconds."""
    start = time.monotonic()
    tries = []

    async def attempt():
        while True:
            tries.append(time.monotonic())
            try:
                page = await websockets.connect(url, ping_interval=None, compression=None, max_size=None,
                                                open_timeout=None, close_timeout=1, local_addr=(address, 0))
                break
            except (OSError, websockets.exceptions.WebSocketException):
                await asyncio.sleep(RETRY_PAUSE)
        try:
            greeting = [json.loads(await page.recv()) for _ in GREETING_TYPES]
            assert [frame["messageType"] for frame in greeting] == GREETING_TYPES, greeting
            await page.send(login(PASSWORD))
            frames = [json.loads(await page.recv()) for _ in range(2)]
            assert frames[1] == {"messageType": 2, "isAuthenticated": True}, f"refused: {frames}"
            taken = time.monotonic() - start
            assert json.loads(await page.recv())["messageType"] == 33  # the network settings
            return taken
        finally:
            await page.close()

    try:
        return await asyncio.wait_for(attempt(), bound), len(tries)
    except asyncio.TimeoutError:
        return f"not logged in within {bound:.1f} s", len(tries)
    except websockets.exceptions.ConnectionClosed as closed:
        return f"pushed out after {time.monotonic() - start:.2f} s: {closed.rcvd}", len(tries)


def log_ins(url, addresses, bound):
    """One log-in from each address in turn: the seconds each took, or why it failed."""
    return [asyncio.run(administrator_logs_in(url, address, bound)) for address in addresses]


def make_known(url):
    """The administrator logs in from KNOWN_ADDRESS before any attack, as he did some time before."""
    outcome, _ = asyncio.run(administrator_logs_in(url, KNOWN_ADDRESS, scaled(10)))
    assert isinstance(outcome, float), outcome


def summary(outcomes):
    """The log-ins' times and the connections each took (FAILED: not within the bound)."""
    done = [t for t, _ in outcomes if isinstance(t, float)]
    shown = ", ".join((f"{t:.2f}" if isinstance(t, float) else "FAILED") + (f" ({n} tries)" if n > 1 else "")
                      for t, n in outcomes)
    return f"{len(done)} of {len(outcomes)} in time [{shown}]" + (f", slowest {max(done):.2f} s" if done else "")


def failures(outcomes):
    return [(t, n) for t, n in outcomes if not isinstance(t, float)]
