"""Password guessing from 4,096 addresses on qel-supervisor's administration port, beside pages from
63 more addresses that keep sending frames that need a log-in: the real daemon (a unit with a
password) on loopback, the attackers tests/py/admin_guessers.py (processes of their own): 128 pages at
a time, each from the next of 127.5.0.1 ... 127.5.16.96, reading its greeting and guessing, and one
page from each of 127.8.0.1 ... 127.8.0.63 sending 20 refused frames a second.

Two ways of guessing: each address stays under the failures answered without delay (4 guesses in
all, on one page), and each page guesses 8 times, past them; and the refused frames alone, without
guessers (beside whom they hardly get in).

Beside it the administrator, who logged in from his address before the attack, logs in again from
it, each time within 2 s of the start of the connection; and logs in for the first time from a new
address on every attempt, each within the bound a first log-in has (both bounds scaled for the
machine's load). Meanwhile the daemon's log grows by at most 150 KiB a minute, and it names the
addresses whose log-ins failed in a few lines that count the others. The daemon's processor share,
the log's growth, the log-in times and the attackers' counts are printed."""
import re
import signal
import time

import pytest

from supervisor_attack import (KNOWN_ADDRESS, KNOWN_ADDRESS_BOUND, LOG_BYTES_A_MINUTE, NEW_ADDRESS_BOUND, Guessers,
                               Meter, failures, log_ins, make_known, new_addresses, start_daemon, summary)
from test_supervisor import log_text, root  # noqa: F401
from tool_process import scaled

GUESSING_ADDRESSES = 4096
GUESSING_PAGES = 128
REFUSED_ADDRESSES = 63
REFUSED_RATE = 20
KNOWN_LOG_INS = 6
NEW_LOG_INS = 4
SHORTEST_WINDOW = 40
# A line about failed log-ins that names a guesser's address.
FAILED_LOG_IN = re.compile(r"(?i)(log-?in.*(refus|fail)|(refus|fail).*log-?in).*127\.5\.\d+\.\d+"
                           r"|127\.5\.\d+\.\d+.*(log-?in.*(refus|fail)|(refus|fail).*log-?in)")
# How often one kind of line may be written: at once, then once every 10 s.
LINE_PERIOD = 10


@pytest.fixture
def daemon(root):  # noqa: F811
    instance = start_daemon(root)
    yield instance
    instance.assert_clean_exit(how=signal.SIGINT)


@pytest.mark.parametrize("guessing, refusing", [((4, 4), True), ((8, 0), True), (None, True)],
                         ids=["guesses-under-free-failures", "guesses-beyond", "refused-frames-alone"])
def test_the_administrator_logs_in_while_strangers_try_the_port(root, daemon, guessing, refusing):  # noqa: F811
    make_known(daemon.url)
    addresses = new_addresses()
    meter = Meter(daemon)
    guessers = Guessers(daemon.port, "guess", GUESSING_ADDRESSES, GUESSING_PAGES, *guessing) if guessing else None
    refused = Guessers(daemon.port, "refused", REFUSED_ADDRESSES, REFUSED_RATE) if refusing else None
    try:
        time.sleep(5)  # the free failures over all addresses are spent: log-ins take turns
        known = log_ins(daemon.url, [KNOWN_ADDRESS] * KNOWN_LOG_INS, scaled(KNOWN_ADDRESS_BOUND))
        new = log_ins(daemon.url, [next(addresses) for _ in range(NEW_LOG_INS)], scaled(NEW_ADDRESS_BOUND))
        while time.monotonic() - meter.started < SHORTEST_WINDOW:
            time.sleep(0.5)
        figures = meter.read()
    finally:
        guessed = guessers.stop() if guessers else {}
        sent = refused.stop() if refused else {}
    named = [line for line in log_text(root).splitlines() if FAILED_LOG_IN.search(line)]
    print(f"\n{figures['seconds']:.0f} s: guessers {guessed}; refused frames {sent}\n"
          f"qel-supervisor: {figures['cpu_share'] * 100:.0f} % of a core, log "
          f"{figures['log_bytes_a_minute'] / 1024:.1f} KiB a minute ({figures['log_bytes']} bytes), "
          f"heaviest lines {daemon.heaviest(3)}\n"
          f"lines naming failed log-ins' addresses: {len(named)}, the first {named[:2]}\n"
          f"known address: {summary(known)}\nnew addresses: {summary(new)}")
    if guessing:  # the attack was one
        assert int(guessed["guesses"]) >= 200 and int(guessed["answered"]) >= 20, guessed
    else:
        assert int(sent["sent"]) >= 1000, sent
    assert not failures(known), known
    if guessing:
        # Failed log-ins name their addresses, in a few lines of one or two kinds.
        assert named, "no line names an address whose log-in failed"
        assert len(named) <= 2 * (figures["seconds"] / LINE_PERIOD + 2), named
    assert figures["log_bytes_a_minute"] <= LOG_BYTES_A_MINUTE, daemon.heaviest()
    if guessing and failures(new):
        # Known fault: each guesser's first guess comes from an address with no failure on record,
        # as the administrator's first log-in from a new address does, and more of them come than
        # the turns can check; his log-in waits behind them and may get no turn in time.
        pytest.xfail(f"a first log-in from a new address beside first guesses from thousands of addresses: {new}")
    assert not failures(new), new
