"""Who may reach qel-supervisor's administration port and what a hostile client gets out of it: the
browser's origin rule (with headless Chromium on pages of two origins) and the names a page may
address the unit by (a rebound web site's name is not one), slowed log-in guessing from one address
and from many, the log-in timing, pages let in by an open unit when a password is set, and what a
page that has not logged in is told."""
import asyncio
import itertools
import json
import os
import re
import shutil
import signal
import socket
import statistics
import tempfile
import time
from pathlib import Path

import pytest
import websockets
import websockets.exceptions

from test_supervisor import (GREETING_TYPES, HASH, OPEN_GREETING_TYPES, Supervisor, authenticated, connect, info,
                             log_text, login, receive, run, settings_file)
from test_supervisor_browser import serve
from test_ws_browser import CHROMIUM, devtools_port, read_result, start_browser, stop_browser
from tool_process import scaled


@pytest.fixture
def root(tmp_path):
    (tmp_path / "var" / "lib" / "qel" / "graphics" / "web").mkdir(parents=True)
    return tmp_path


@pytest.fixture
def daemon(root):
    instance = Supervisor(root)
    yield instance
    instance.assert_clean_exit(how=signal.SIGINT)


# ----- origin -----

def test_handshake_with_a_foreign_origin_is_refused_and_tools_without_one_get_in(root, daemon):
    async def scenario():
        for origin in ("http://evil.example.com", "null", "http://127.0.0.2:8000"):
            with pytest.raises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError)):
                async with websockets.connect(daemon.url, origin=origin, ping_interval=None):
                    pass
        # The unit's own page (same host, another port), and a tool that sends no origin.
        async with websockets.connect(daemon.url, origin="http://127.0.0.1:80", ping_interval=None) as page:
            assert [f["messageType"] for f in await receive(page, len(OPEN_GREETING_TYPES))] == OPEN_GREETING_TYPES
        async with connect(daemon.url) as tool:
            assert [f["messageType"] for f in await receive(tool, len(OPEN_GREETING_TYPES))] == OPEN_GREETING_TYPES

    run(scenario())
    # One line for the three: the first at once, the others counted in the next such line (10 s on).
    assert log_text(root).count("Refusing a WebSocket connection from 127.0.0.1") == 1
    assert not settings_file(root).exists()


# The page tries to take over an open unit by setting the administrator password.
TAKEOVER_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>%NAME%</title></head>
<body><pre id="result"></pre>
<script>
const log = {opened: false, received: [], error: false, close: null};
const ws = new WebSocket("ws://127.0.0.1:%PORT%/");
function finish() { document.getElementById("result").textContent = JSON.stringify(log); }
ws.onopen = () => { log.opened = true; };
ws.onmessage = (event) => {
  const message = JSON.parse(event.data);
  log.received.push(message.messageType);
  if (message.messageType === 112) {
    ws.send(JSON.stringify({messagetype: 48, password: "%PASSWORD%"}));
  }
  if (message.messageType === 17) {
    ws.close(1000, "done");
  }
};
ws.onerror = () => { log.error = true; };
ws.onclose = (event) => { log.close = event.code; finish(); };
</script></body></html>
"""


def _browse(page_url, workdir, extra=()):
    profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
    browser = start_browser(page_url, profile, extra)
    try:
        return asyncio.run(read_result(devtools_port(profile, browser), page_url))
    finally:
        stop_browser(browser)


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_browser_page_of_another_site_cannot_reach_an_open_unit(root, daemon):
    workdir = tempfile.mkdtemp(prefix="qel-supervisor-origin-")
    server = None
    try:
        for name, password in (("evil", "pwned"), ("own", "Sail away")):
            Path(workdir, name + ".html").write_text(
                TAKEOVER_PAGE.replace("%NAME%", name).replace("%PORT%", str(daemon.port))
                .replace("%PASSWORD%", password), encoding="utf-8")
        server = serve(workdir)
        web_port = server.server_address[1]

        # A web site's page (its name resolved to this machine), in the browser of someone on board.
        evil = _browse(f"http://evil.example.com:{web_port}/evil.html", workdir,
                       ["--host-resolver-rules=MAP evil.example.com 127.0.0.1"])
        assert evil == {"opened": False, "received": [], "error": True, "close": 1006}
        assert "Refusing a WebSocket connection" in log_text(root)
        assert not settings_file(root).exists()

        # The same page from the unit's own host is served.
        own = _browse(f"http://127.0.0.1:{web_port}/own.html", workdir)
        assert own["opened"] is True and own["error"] is False and own["close"] == 1000
        assert own["received"] == OPEN_GREETING_TYPES + [17]
        assert HASH.match(settings_file(root).read_text().strip())
    finally:
        if server is not None:
            server.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)


def _connect_as(daemon, host_header, origin=None):
    """A handshake to the daemon on 127.0.0.1 whose Host header is ``host_header``, as a browser sends
    it for a page of that name (the port is the daemon's)."""
    return websockets.connect(f"ws://{host_header}/", host="127.0.0.1", port=daemon.port, origin=origin,
                              ping_interval=None, compression=None)


def test_rebound_web_site_name_is_refused_and_the_units_own_names_are_let_in(root, daemon):
    port = daemon.port

    async def scenario():
        # A web site whose name now resolves to the unit: its page and the WebSocket share the name.
        with pytest.raises((websockets.exceptions.InvalidHandshake, ConnectionError, EOFError)):
            async with _connect_as(daemon, f"attacker.example:{port}", origin="http://attacker.example"):
                pass
        # The unit's own pages, under an address, the loop-back name, a multicast DNS name or the
        # machine's host name; and a tool without Origin under any name, as before.
        own = socket.gethostname().lower()
        for host, origin in ((f"127.0.0.1:{port}", "http://127.0.0.1"),
                             (f"[::1]:{port}", "http://[::1]:8080"),
                             (f"localhost:{port}", "http://localhost"),
                             (f"qel-unit.local:{port}", "http://qel-unit.local"),
                             (f"{own}:{port}", f"http://{own}"),
                             (f"attacker.example:{port}", None)):
            async with _connect_as(daemon, host, origin=origin) as page:
                frames = await receive(page, len(OPEN_GREETING_TYPES))
                assert [f["messageType"] for f in frames] == OPEN_GREETING_TYPES, host

    run(scenario())
    refusals = [line for line in log_text(root).splitlines() if "Refusing a WebSocket connection" in line]
    assert len(refusals) == 1, refusals
    assert f'for host "attacker.example:{port}"' in refusals[0]
    assert not settings_file(root).exists()


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_browser_page_of_a_rebound_web_site_cannot_reach_an_open_unit(root, daemon):
    workdir = tempfile.mkdtemp(prefix="qel-supervisor-rebind-")
    server = None
    try:
        Path(workdir, "rebound.html").write_text(
            TAKEOVER_PAGE.replace("%NAME%", "rebound").replace("ws://127.0.0.1:", "ws://attacker.example:")
            .replace("%PORT%", str(daemon.port)).replace("%PASSWORD%", "pwned"), encoding="utf-8")
        server = serve(workdir)
        # The site's name resolved to the unit for the page and for its WebSocket alike.
        rebound = _browse(f"http://attacker.example:{server.server_address[1]}/rebound.html", workdir,
                          ["--host-resolver-rules=MAP attacker.example 127.0.0.1"])
        assert rebound == {"opened": False, "received": [], "error": True, "close": 1006}
        assert f'for host "attacker.example:{daemon.port}"' in log_text(root)
        assert not settings_file(root).exists()
    finally:
        if server is not None:
            server.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)


# ----- open unit -----

def test_password_set_on_an_open_unit_logs_out_the_other_pages(root, daemon):
    async def scenario():
        async with connect(daemon.url) as owner, connect(daemon.url) as other:
            await receive(owner, len(OPEN_GREETING_TYPES))
            await receive(other, len(OPEN_GREETING_TYPES))
            await owner.send(json.dumps({"messagetype": 48, "password": "Sail away"}))
            assert await receive(owner, 1) == [info(0x30)]
            assert await receive(other, 1) == [authenticated(False)]
            # The other page is refused until it logs in with the new password.
            await other.send(json.dumps({"messagetype": 0x42}))
            assert await receive(other, 1) == [authenticated(False)]
            await other.send(login("Sail away"))
            assert (await receive(other, 3))[:2] == [info(0x40), authenticated(True)]

    run(scenario())


# ----- log-in guessing -----

def set_password(daemon, password):
    async def scenario():
        async with connect(daemon.url) as owner:
            await receive(owner, len(OPEN_GREETING_TYPES))
            await owner.send(json.dumps({"messagetype": 48, "password": password}))
            assert await receive(owner, 1) == [info(0x30)]
    run(scenario())


def test_pipelined_guesses_are_cut_short_and_other_pages_stay_served(root, daemon):
    set_password(daemon, "Sail away")
    licence_request = json.dumps({"messagetype": 0x61, "package": "none"})

    async def scenario():
        async with connect(daemon.url) as good, connect(daemon.url) as attacker:
            await receive(good, len(GREETING_TYPES))
            await good.send(login("Sail away"))
            assert (await receive(good, 3))[:2] == [info(0x40), authenticated(True)]
            await receive(attacker, len(GREETING_TYPES))

            attacker_frames = []
            closed = asyncio.get_running_loop().create_future()

            async def read_attacker():
                try:
                    async for frame in attacker:
                        attacker_frames.append(json.loads(frame))
                except websockets.exceptions.ConnectionClosed:
                    pass
                closed.set_result(attacker.close_code)

            reader = asyncio.create_task(read_attacker())
            try:
                for i in range(300):
                    await attacker.send(login(f"guess {i}"))
            except websockets.exceptions.ConnectionClosed:
                pass  # the daemon has had enough
            await good.send(licence_request)
            reply = (await receive(good, 1, timeout=20))[0]
            seen_before_reply = len(attacker_frames)
            close_code = await asyncio.wait_for(closed, scaled(20))
            await reader
            return reply, seen_before_reply, close_code, attacker_frames

    reply, seen_before_reply, close_code, attacker_frames = run(scenario())
    assert reply["messageType"] == 0x61
    # Without the limit the page waits for all 300 checks (600 answers) before its own; with it, the
    # first few guesses are answered, the rest wait, and the flood closes the connection.
    print(f"\nattacker answers before the page's reply: {seen_before_reply}; in all: {len(attacker_frames)}")
    assert seen_before_reply < 40
    assert close_code == 1008
    assert len(attacker_frames) < 40
    assert all(f in (info(0x41), authenticated(False)) for f in attacker_frames)
    assert "keeps sending log-ins while" in log_text(root)


def test_sequential_guesses_wait_longer_and_longer_across_connections(root, daemon):
    set_password(daemon, "Sail away")
    tries = 9

    async def scenario():
        stamps = []  # (guess sent, answer received), on the page's side
        started = time.monotonic()
        for i in range(tries):
            # A fresh connection for every guess: the address is what is slowed down.
            async with connect(daemon.url) as attacker:
                await receive(attacker, len(GREETING_TYPES))
                sent = time.monotonic()
                await attacker.send(login(f"guess {i}"))
                assert await receive(attacker, 2, timeout=30) == [info(0x41), authenticated(False)]
                stamps.append((sent, time.monotonic()))
        return time.monotonic() - started, stamps

    elapsed, stamps = run(scenario())
    seen = [answered - sent for sent, answered in stamps]
    print(f"\n{tries} sequential guesses took {elapsed:.2f} s ({tries / elapsed:.2f} a second); "
          f"each answered after (ms): {[round(wait * 1000) for wait in seen]}")
    # Failed log-ins are logged naming their address, the first at once, then at most one line
    # every 10 s counting the others.
    lines = re.findall(r"Log-in refused for 127\.0\.0\.1:\d+ \((\d+) failures from the address", log_text(root))
    assert lines and lines[0] == "1", lines
    assert len(lines) <= 1 + int(elapsed / 10) + 1, lines
    # The page sees those waits: guess 6 onwards is answered 0.5, 1, 2, 4 s after the answer to the
    # guess before it, less the time the page took to come back (a new connection and its greeting).
    for i in range(5, tries):
        owed = 0.5 * 2 ** (i - 5)
        came_back = stamps[i][0] - stamps[i - 1][1]
        assert seen[i] >= 0.8 * owed - came_back, (i, seen[i], came_back)
    assert seen[-1] > 3


ATTACKERS = [f"127.0.0.{n}" for n in range(2, 42)]
ADMINISTRATOR = "127.0.0.42"
# Today's ceiling of the wait before a log-in is checked (the delay after many failures).
LONGEST_DELAY = 8


def connect_from(url, address):
    return websockets.connect(url, ping_interval=None, compression=None, max_size=None, local_addr=(address, 0))


def test_guessing_from_many_addresses_is_paced_over_all_and_the_administrator_still_gets_in(root, daemon):
    set_password(daemon, "Sail away")
    attack = 12  # seconds of guessing

    async def scenario():
        loop = asyncio.get_running_loop()
        answered = []  # time stamps of the refusals the attackers got within the attack
        start = loop.time()
        deadline = start + attack

        async def attacker(address):
            async with connect_from(daemon.url, address) as page:
                await receive(page, len(GREETING_TYPES), timeout=20)
                for i in range(10000):
                    await page.send(login(f"{address} guess {i}"))
                    assert await receive(page, 2, timeout=60) == [info(0x41), authenticated(False)]
                    if loop.time() > deadline:
                        return
                    answered.append(loop.time() - start)

        async def administrator():
            # Well into the attack, when today's free failures of every address are long spent.
            await asyncio.sleep(attack / 3)
            async with connect_from(daemon.url, ADMINISTRATOR) as page:
                await receive(page, len(GREETING_TYPES), timeout=20)
                sent = loop.time()
                await page.send(login("Sail away"))
                first = await receive(page, 1, timeout=30)
                waited = loop.time() - sent
                frames = first + await receive(page, 2)
                accepted = frames[:2] == [info(0x40), authenticated(True)] and frames[2]["messageType"] == 33
                return accepted, waited

        attackers = [asyncio.create_task(attacker(address)) for address in ATTACKERS]
        admin = await administrator()
        done, pending = await asyncio.wait(attackers, timeout=max(0.0, deadline - loop.time()))
        for task in pending:  # still waiting for an answer at the end of the attack
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        for task in done:
            task.result()
        return answered, admin

    # The refusals the attackers got within the attack (stamped from its start), in all and in its
    # last two thirds.
    answered, (accepted, admin_wait) = run(scenario())
    later = [stamp for stamp in answered if stamp > attack / 3]
    print(f"\n{len(ATTACKERS)} addresses: {len(answered)} refused guesses answered in {attack} s "
          f"({len(answered) / attack:.1f} a second; {len(later) / (attack * 2 / 3):.1f} a second in the last "
          f"two thirds); the administrator's right password answered after {admin_wait:.2f} s")
    # Paced over all addresses: 30 failures a minute go unpaced (and at most one more guess of each
    # connection was on its way then); after that two turns a second, plus the guesses that waited
    # the longest delay, at most one per connection every 8 s. Unpaced, the daemon answers as fast
    # as it hashes: some 30 a second on an idle machine.
    assert len(answered) <= 30 + len(ATTACKERS) + (2 + len(ATTACKERS) / LONGEST_DELAY + 1) * attack
    assert len(later) <= (2 + len(ATTACKERS) / LONGEST_DELAY + 1) * attack * 2 / 3
    assert "log-ins now take turns" in log_text(root)
    # The administrator's first log-in from its address waits its turn like every other, never longer
    # than the longest delay (and the hashing of the guesses checked before it).
    assert accepted
    assert admin_wait <= LONGEST_DELAY + scaled(2)


FRESH_GUESSERS = 60
# The daemon's turn interval while log-ins are paced.
TURN_INTERVAL = 0.5


def fresh_addresses():
    """127.2.0.1, 127.2.0.2, ...: a source address never used before for each call (the loop-back
    interface takes the whole of 127.0.0.0/8), as a device with IPv6 addresses to spare would."""
    for n in itertools.count():
        yield f"127.{2 + n // (254 * 254)}.{n // 254 % 254 + 1}.{n % 254 + 1}"


async def timed_login(url, address, password):
    """Logs in from ``address`` on a new connection: whether it was accepted, and the seconds from
    sending the log-in to its first answer."""
    loop = asyncio.get_running_loop()
    async with connect_from(url, address) as page:
        await receive(page, len(GREETING_TYPES), timeout=20)
        sent = loop.time()
        await page.send(login(password))
        first = await receive(page, 1, timeout=30)
        waited = loop.time() - sent
        frames = first + await receive(page, 2)
        return frames[:2] == [info(0x40), authenticated(True)] and frames[2]["messageType"] == 33, waited


def test_administrator_who_logged_in_before_goes_ahead_of_guessers_from_fresh_addresses(root, daemon):
    set_password(daemon, "Sail away")
    logins = 4

    async def scenario():
        # No attack yet: the administrator logs in from its address (now one the daemon knows), and
        # how long a log-in takes on this host, in this run, is measured.
        reference = []
        for _ in range(3):
            accepted, waited = await timed_login(daemon.url, ADMINISTRATOR, "Sail away")
            assert accepted
            reference.append(waited)

        stop = asyncio.Event()
        addresses = fresh_addresses()
        answered = []
        used = []

        async def guesser():
            while not stop.is_set():
                address = next(addresses)
                used.append(address)
                try:
                    async with connect_from(daemon.url, address) as page:
                        await receive(page, len(GREETING_TYPES), timeout=20)
                        await page.send(login(f"{address} guess"))
                        assert await receive(page, 2, timeout=60) == [info(0x41), authenticated(False)]
                        answered.append(address)
                except (websockets.exceptions.ConnectionClosed, OSError, asyncio.TimeoutError):
                    pass  # a page closed to make room for another, or the attack ended meanwhile

        guessers = [asyncio.create_task(guesser()) for _ in range(FRESH_GUESSERS)]
        waits = []
        try:
            # Once the guesses have spent the free failures over all addresses, every log-in takes
            # its turn; the administrator logs in now and then, before and after the first guesses
            # have waited the longest delay (8 s) and go at once.
            give_up = time.monotonic() + scaled(30)
            while "log-ins now take turns" not in log_text(root):
                assert time.monotonic() < give_up, "the guesses never made log-ins take turns"
                await asyncio.sleep(0.1)
            await asyncio.sleep(1)
            for i in range(logins):
                if i:
                    await asyncio.sleep(3)
                accepted, waited = await timed_login(daemon.url, ADMINISTRATOR, "Sail away")
                assert accepted
                waits.append(waited)
        finally:
            stop.set()
            for task in guessers:
                task.cancel()
            await asyncio.gather(*guessers, return_exceptions=True)
        return statistics.median(reference), waits, len(answered), len(used)

    reference, waits, answered, used = run(scenario())
    # The administrator's log-in takes the next turn, ahead of every guess: it waits for at most
    # the turn interval and the hashing of the log-in checked meanwhile, and of the next guess when
    # that one has waited the longest delay. 2 s on any host whose log-in with no attack takes
    # under 75 ms; on a slower one, the turn interval and 20 such log-ins, for the hashing done
    # meanwhile and the guessers' own load on the host.
    bound = max(scaled(2), TURN_INTERVAL + 20 * reference)
    print(f"\n{FRESH_GUESSERS} guessers, each guess from a new address ({used} addresses, {answered} guesses "
          f"answered); the administrator's log-in with no attack {reference * 1000:.0f} ms, during the "
          f"attack (s): {[round(wait, 2) for wait in waits]}; bound {bound:.2f} s")
    assert "log-ins now take turns" in log_text(root)
    assert all(wait <= bound for wait in waits), (waits, bound)


def test_wrong_user_name_costs_the_same_hashing_as_a_wrong_password(root, daemon):
    set_password(daemon, "Sail away")
    samples = 15

    async def scenario():
        times = {"user": [], "password": []}
        async with connect(daemon.url) as page:
            await receive(page, len(GREETING_TYPES))
            for _ in range(samples):
                for kind, frame in (("user", login("Sail away", username="root")),
                                    ("password", login("sail away"))):
                    started = time.perf_counter()
                    await page.send(frame)
                    assert await receive(page, 2) == [info(0x41), authenticated(False)]
                    times[kind].append(time.perf_counter() - started)
                    # A right log-in clears the failures, so that no delay is added to the next.
                    await page.send(login("Sail away"))
                    await receive(page, 3)
        return times

    times = run(scenario())
    user, password = statistics.median(times["user"]), statistics.median(times["password"])
    print(f"\nmedian answer: wrong user name {user * 1000:.2f} ms, wrong password {password * 1000:.2f} ms")
    # Before, a wrong name was answered some 150 times faster; a loaded machine shifts both alike.
    assert user > password / 4, (user, password)


# ----- Wi-Fi settings file -----

def test_wifi_texts_reach_the_wifi_service_exactly_and_run_nothing(root, tmp_path):
    record = tmp_path / "sourced"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    tool = bin_dir / "qel-network-tool.sh"
    tool.write_text("#!/bin/sh\nexit 0\n")
    tool.chmod(0o755)
    service = root / "etc" / "init.d" / "qel-wifi"
    service.parent.mkdir(parents=True)
    wifi = root / "var" / "lib" / "qel" / "wifisettings.cfg"
    # The image's Wi-Fi service reads its settings by sourcing the file, with dash and with busybox.
    service.write_text(f"""#!/bin/sh
for shell in /bin/sh "busybox sh"; do
  $shell -c '. "$1" && printf "%s\\n" "$clientssid" "$clientkey"' sh "{wifi}" >> "{record}"
done
""")
    service.chmod(0o755)
    pwned = tmp_path / "pwned"
    ssid = f'Harbour "$(touch {pwned})" `touch {pwned}` \\ $HOME \\"'
    key = f"k$(touch {pwned})\\$x'`"
    old_path = os.environ["PATH"]
    os.environ["PATH"] = f"{bin_dir}:{old_path}"
    try:
        daemon = Supervisor(root)
    finally:
        os.environ["PATH"] = old_path

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(OPEN_GREETING_TYPES))
            await page.send(json.dumps({"messagetype": 0x20, "wifimode": "CLIENT", "clientssid": ssid,
                                        "clientkey": key, "clientssidhidden": False}))
            frames = [f for f in await receive(page, 4, timeout=20)]
            assert info(0x20) in frames
            settings = next(f for f in frames if f["messageType"] == 0x21)
            assert (settings["clientssid"], settings["clientkey"]) == (ssid, key)

    try:
        run(scenario())
    finally:
        daemon.assert_clean_exit(how=signal.SIGINT)
    assert record.read_text() == f"{ssid}\n{key}\n" * 2
    assert not pwned.exists()
    assert wifi.stat().st_mode & 0o777 == 0o600
