"""Connection churn from 256 and from 4,096 addresses on qel-supervisor's administration port: the real
daemon (a unit with a password) on loopback, and tests/tools/address_flood opening connections from
127.3.0.1 on, completing the WebSocket upgrade and resetting each at once, as fast as the daemon
takes them (128 at a time).

Beside it the administrator, who logged in from his address before the attack, logs in again from
it, each time within 2 s of the start of the connection; and logs in for the first time from a new
address on every attempt, each within the bound a first log-in has (both bounds scaled for the
machine's load). The daemon's log must grow by at most 150 KiB a minute meanwhile. The daemon's
processor share, the log's growth, the log-in times and the flood's counts are printed.

Run against another build's daemon: QEL_BUILD_DIR=... ; the attacker comes from QEL_ADDRESS_FLOOD
when that build has none."""
import signal
import time

import pytest

from supervisor_attack import (KNOWN_ADDRESS, KNOWN_ADDRESS_BOUND, LOG_BYTES_A_MINUTE, NEW_ADDRESS_BOUND, Churn,
                               Meter, failures, log_ins, make_known, new_addresses, start_daemon, summary)
from test_supervisor import root  # noqa: F401
from tool_process import scaled

KNOWN_LOG_INS = 6
NEW_LOG_INS = 4
# The shortest stretch over which the log's growth is judged: long enough that the lines a throttle
# writes at once when a flood starts weigh no more than they would in a minute.
SHORTEST_WINDOW = 30


@pytest.fixture
def daemon(root):  # noqa: F811
    instance = start_daemon(root)
    yield instance
    instance.assert_clean_exit(how=signal.SIGINT)


@pytest.mark.parametrize("churners", [256, 4096])
def test_the_administrator_logs_in_while_many_addresses_churn_connections(daemon, churners):
    make_known(daemon.url)
    addresses = new_addresses()
    meter = Meter(daemon)
    churn = Churn(daemon.port, churners)
    try:
        time.sleep(2)  # under way
        known = log_ins(daemon.url, [KNOWN_ADDRESS] * KNOWN_LOG_INS, scaled(KNOWN_ADDRESS_BOUND))
        new = log_ins(daemon.url, [next(addresses) for _ in range(NEW_LOG_INS)], scaled(NEW_ADDRESS_BOUND))
        while time.monotonic() - meter.started < SHORTEST_WINDOW:
            time.sleep(0.5)
        figures = meter.read()
    finally:
        flood = churn.stop()
    print(f"\nchurn from {churners} addresses for {figures['seconds']:.0f} s: {flood}\n"
          f"qel-supervisor: {figures['cpu_share'] * 100:.0f} % of a core, log "
          f"{figures['log_bytes_a_minute'] / 1024:.1f} KiB a minute ({figures['log_bytes']} bytes), "
          f"heaviest lines {daemon.heaviest(3)}\n"
          f"known address: {summary(known)}\nnew addresses: {summary(new)}")
    assert not failures(known), known
    assert not failures(new), new
    assert figures["log_bytes_a_minute"] <= LOG_BYTES_A_MINUTE, daemon.heaviest()
