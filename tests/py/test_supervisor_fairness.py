"""The administrator gets in while strangers fill qel-supervisor's pools: the real daemon on
loopback, flooded by tests/py/ws_flood.py (a process of its own) from 127.1.x.x, the administrator's
page coming from 127.0.0.1.

- 64 idle pages that never log in, 8 per address (the daemon's bound of one address) from 8
  addresses, and again from 40 addresses, each opened again as soon as it is closed: the daemon's
  64 connections are taken, and a page of the address holding the most gives way to the
  administrator's.
- 1,200 sockets that send the start of a request and stop, from one address and from 40: the
  daemon's 256 sockets are taken, and a handshake of the address holding the most gives way.

Each time the administrator's page is opened, logs in and is closed, 20 times; every log-in must
take at most 2 s (scaled for the machine's load) from the connection's start. The figures are
printed."""
import asyncio
import os
import signal
import statistics
import subprocess
import sys
import time

import pytest

from test_supervisor import GREETING_TYPES, Supervisor, log_text, logged_in, login, receive, root, run, settings_file  # noqa: F401
from tool_process import scaled
import websockets

PASSWORD = "Sail away"
FLOOD = os.path.join(os.path.dirname(__file__), "ws_flood.py")
LOG_INS = 20


@pytest.fixture
def daemon(root):  # noqa: F811
    """qel-supervisor of a unit with an administrator password."""
    settings_file(root).write_text(f'adminpassword="{PASSWORD}"\n')
    instance = Supervisor(root)
    yield instance
    instance.assert_clean_exit(how=signal.SIGINT)


class Flood:
    def __init__(self, port, mode, count, addresses):
        self.proc = subprocess.Popen([sys.executable, FLOOD, str(port), mode, str(count), str(addresses)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "READY"

    def stats(self):
        """The flood's last report: opened, closed, held."""
        line = ""
        while not line.startswith("STATS"):
            line = self.proc.stdout.readline()
            assert line, "the flood ended"
        return dict(field.split("=") for field in line.split()[1:])

    def stop(self):
        """Ends the flood; its last report."""
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=scaled(10))
        lines = [line for line in out.splitlines() if line.startswith("STATS")]
        return dict(field.split("=") for field in lines[-1].split()[1:]) if lines else {}


async def administrator_logs_in(url):
    """Seconds from the start of the connection to the log-in's acceptance; None when the page was
    closed or refused, or did not get there within the deadline."""
    start = time.monotonic()

    async def attempt():
        async with websockets.connect(url, ping_interval=None, compression=None, max_size=None,
                                      open_timeout=None, local_addr=("127.0.0.1", 0)) as page:
            await receive(page, len(GREETING_TYPES), timeout=10)
            await page.send(login(PASSWORD))
            assert await logged_in(page)
            return time.monotonic() - start

    try:
        return await asyncio.wait_for(attempt(), scaled(2))
    except (asyncio.TimeoutError, OSError, websockets.exceptions.WebSocketException):
        return None


def log_ins_under(daemon, flood_args, settle):
    """Starts the flood, waits until it holds what it can, then has the administrator log in
    LOG_INS times: the seconds each took (None: not within the bound)."""
    flood = Flood(daemon.port, *flood_args)
    try:
        deadline = time.monotonic() + scaled(30)
        while int(flood.stats()["held"]) < settle:
            assert time.monotonic() < deadline, "the flood did not get its connections"
        times = [run(administrator_logs_in(daemon.url)) for _ in range(LOG_INS)]
    finally:
        stats = flood.stop()
    done = [t for t in times if t is not None]
    print(f"\n{flood_args}: {len(done)} of {LOG_INS} log-ins within {scaled(2):.1f} s; "
          f"median {statistics.median(done) if done else float('nan'):.3f} s, "
          f"slowest {max(done) if done else float('nan'):.3f} s; flood {stats}")
    return times


@pytest.mark.parametrize("addresses", [8, 40])
def test_the_administrator_logs_in_beside_64_idle_pages_that_reconnect(root, daemon, addresses):
    times = log_ins_under(daemon, ("pages", 64, addresses), settle=64)
    assert None not in times, times
    log = log_text(root)
    assert "to make room for 127.0.0.1" in log, log[-3000:]


@pytest.mark.parametrize("addresses", [1, 40])
def test_the_administrator_logs_in_beside_1200_stalled_handshakes(root, daemon, addresses):
    # The new connections' budget (32 a second in all, 10 of one address, after their bursts) lets
    # the flood hold far fewer than the 256 sockets it would otherwise fill: what its first seconds
    # get is enough to stand beside.
    times = log_ins_under(daemon, ("handshakes", 1200, addresses), settle=48)
    assert None not in times, times
