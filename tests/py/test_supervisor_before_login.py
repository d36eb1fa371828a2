"""What one device on the boat's network can hold on qel-supervisor's administration port before it
logs in, driven against the real daemon on loopback: the attacker's connections come from
127.0.0.2 and up (Linux routes all of 127/8 to lo), the administrator's page from 127.0.0.1.

- A frame announcing far more than a page that has not logged in may send is refused at once,
  and does not take the memory that a logged-in page's upload needs.
- Connections of one address are bounded, so idle pages of one device leave room for the
  administrator; at the daemon's own connection bound (64) a page of the address holding the most
  gives way (tests/py/test_supervisor_fairness.py floods it).
- A page of a unit with a password that does not log in is closed after a minute."""
import asyncio
import json
import re
import signal
import socket
import threading
import time

import pytest
import websockets
import websockets.exceptions

from test_supervisor import (GREETING_TYPES, Supervisor, log_text, logged_in, login, receive,  # noqa: F401
                             root, run, settings_file)
from test_ws_layer import raw_handshake, read_frames
from test_ws_layer_bounds import close_code_of, fragment_header, send_unfinished
from tool_process import scaled

MIB = 1024 * 1024
PASSWORD = "Sail away"
LICENCE_REQUEST = json.dumps({"messagetype": 0x61, "package": "none"})


@pytest.fixture
def daemon(root):
    """qel-supervisor of a unit with an administrator password."""
    settings_file(root).write_text(f'adminpassword="{PASSWORD}"\n')
    instance = Supervisor(root)
    yield instance
    instance.assert_clean_exit(how=signal.SIGINT)


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def connect_from(url, source):
    return websockets.connect(url, ping_interval=None, compression=None, max_size=None,
                              local_addr=(source, 0))


async def logged_in_page(url):
    page = await connect_from(url, "127.0.0.1")
    await receive(page, len(GREETING_TYPES))
    await page.send(login(PASSWORD))
    assert await logged_in(page)
    return page


async def still_served(page):
    await page.send(LICENCE_REQUEST)
    return (await receive(page, 1, timeout=10))[0]["messageType"] == 0x61


class Hog(threading.Thread):
    """A page that has not logged in: announces one binary frame of `announced` bytes, sends 64 of
    them, then one more every 0.5 s (which keeps it from being taken for silent), until the server
    closes it; `close_code` is then the code of the server's close frame."""

    def __init__(self, port, source, announced):
        super().__init__(daemon=True)
        self.sock, self.data = raw_handshake(port, source)
        self.announced = announced
        self.close_code = None
        self.ended = threading.Event()
        self.stop = threading.Event()

    def run(self):
        try:
            self.sock.sendall(fragment_header(0x2, self.announced, final=True) + b"\0\0\0\0" + b"h" * 64)
            self.sock.settimeout(0.5)
            while not self.stop.is_set():
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    self.sock.sendall(b"h")
                    continue
                if not chunk:
                    break
                frames, self.data = read_frames(self.data + chunk)
                closes = [payload for opcode, payload in frames if opcode == 0x8]
                if closes:
                    self.close_code = int.from_bytes(closes[0][:2], "big")
                    break
        except OSError:
            pass
        finally:
            self.ended.set()
            self.sock.close()


def test_an_announced_huge_frame_is_refused_at_once_and_a_logged_in_upload_goes_through(root, daemon):
    # 63 MiB announced by a page that has not logged in, beside the administrator's 2 MiB upload.
    hog = Hog(daemon.port, "127.0.0.2", 63 * MIB)
    hog.start()
    hog.ended.wait(scaled(3))
    upload = b"\x02" + bytes(2 * MIB - 1)  # a firmware file: the daemon logs its size

    async def scenario():
        page = await logged_in_page(daemon.url)
        try:
            await page.send(upload)
            deadline = time.monotonic() + scaled(10)
            # (the firmware command counts the file after its header)
            while not re.search(r"Firmware upload of 209\d{4} bytes received", log_text(root)):
                assert time.monotonic() < deadline, "the upload did not arrive"
                await asyncio.sleep(0.1)
            assert await still_served(page)
        finally:
            await page.close()

    try:
        run(scenario())
        hog.ended.wait(scaled(5))
        assert hog.close_code == 1009
    finally:
        hog.stop.set()
        hog.join(scaled(5))


def test_pages_not_logged_in_announcing_large_frames_pin_little_memory(root, daemon):
    # 20 pages of three addresses (within the bound of one address), each announcing 15 MiB and
    # sending as much of it as the daemon takes.
    pid = daemon.proc.pid
    before = memory_kib(pid, "VmRSS")
    socks = [raw_handshake(daemon.port, f"127.0.0.{10 + i // 8}")[0] for i in range(20)]
    senders = [threading.Thread(target=send_unfinished, args=(sock, 15 * MIB), daemon=True) for sock in socks]
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join(scaled(60))
    peak = memory_kib(pid, "VmHWM")
    codes = [close_code_of(sock, timeout=5) for sock in socks]
    for sock in socks:
        sock.close()
    print(f"\nVmRSS before {before} KiB, VmHWM after {peak} KiB: {(peak - before) / 1024:.1f} MiB more")
    assert peak - before < 8 * 1024, f"{(peak - before) // 1024} MiB held for pages that have not logged in"
    assert codes == [1009] * 20, codes


def test_idle_pages_of_one_address_leave_room_for_the_administrator(root, daemon):
    pages, refusals = [], []

    async def open_page(source):
        """A page that answers pings (its library does) and never logs in; a refused one's close
        code and reason go to `refusals`."""
        page = await connect_from(daemon.url, source)
        try:
            await asyncio.wait_for(page.recv(), scaled(5))
            pages.append(page)
        except websockets.exceptions.ConnectionClosed:
            refusals.append((page.close_code, page.close_reason))

    async def scenario():
        try:
            for _ in range(64):
                await open_page("127.0.0.2")
            admin = await logged_in_page(daemon.url)
            pages.append(admin)
            assert await still_served(admin)
            assert len(pages) == 8 + 1
            assert refusals == [(1013, "too many connections from this address")] * 56

            # The daemon's own bound of 64 connections, reached from seven more addresses: the last
            # page, of an address holding 7, takes the place of the oldest page of those holding 8
            # (127.0.0.2's first); the administrator's page, logged in, is never given away. First
            # the new connections' budget in all (32 a second after a burst of 128, addresses that
            # keep asking taking its upper half), which 127.0.0.2's burst spent, refills.
            await asyncio.sleep(2.5)
            for source in range(3, 10):
                for _ in range(8):
                    await open_page(f"127.0.0.{source}")
            assert len(refusals) == 56
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                while True:  # its greeting, then its close
                    await asyncio.wait_for(pages[0].recv(), scaled(5))
            assert (pages[0].close_code, pages[0].close_reason) == (1013, "room made for another peer")
            assert all(page.open for page in pages[1:])
            assert await still_served(admin)
        finally:
            await asyncio.gather(*(page.close() for page in pages))

    run(scenario())
    log = log_text(root)
    assert log.count("connections from 127.0.0.2, its limit for one address") == 1, log[-3000:]


def test_a_page_that_does_not_log_in_is_closed_after_a_minute(root, daemon):
    async def scenario():
        start = time.monotonic()
        async with connect_from(daemon.url, "127.0.0.2") as late:
            admin = await logged_in_page(daemon.url)
            try:
                await receive(late, len(GREETING_TYPES))
                with pytest.raises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(late.recv(), 60 + scaled(15))
                closed_after = time.monotonic() - start
                assert (late.close_code, late.close_reason) == (1008, "log-in timed out")
                # The logged-in page connected later and is kept.
                assert await still_served(admin)
            finally:
                await admin.close()
        return closed_after

    closed_after = run(scenario())
    print(f"\nclosed {closed_after:.1f} s after connecting")
    assert closed_after >= 60
    assert "Closing client 127.0.0.2:" in log_text(root)
    assert "not logged in within 60 s" in log_text(root)
