"""The administrator's page on qel-supervisor's port 3001 is served in full beside a device that
holds messages open, or that asks as fast as it can, driven against the real daemon on loopback
(the device on 127.0.0.2, the page on 127.0.0.1), on a unit without a password (where every page
may send the largest message and every command).

- Held messages: four connections of the device each announce a 16 MiB message (the largest), send
  64 bytes of it, then a byte every half second, and never answer a ping; they are to be closed.
- Requests as fast as it can: the device asks for the full licence text of a package (each request
  a look-up on the disk and a log line; answered to the asking page only) in batches of a hundred
  frames, reading what it is sent; its requests past its address's rate are dropped.

Meanwhile the administrator's page asks for the licence of another package five times a second for
20 s, each request 1,500 bytes written in two parts half a tenth of a second apart (two reads on the
daemon's side, as over Wi-Fi): every request must be answered and the page stay open."""
import json
import signal
import socket
import threading
import time

from test_supervisor import Supervisor, log_text, root  # noqa: F401
from test_supervisor_before_login import LICENCE_REQUEST, MIB, Hog, memory_kib
from test_ws_layer import raw_handshake, read_frames
from test_ws_layer_bounds import fragment_header
from tool_process import scaled

SECONDS = 20


class Administrator(threading.Thread):
    """Reads the page's socket and counts the licence texts it receives, its own (of the package
    LICENCE_REQUEST asks for) and those others asked for, until the socket ends."""

    def __init__(self, sock, data):
        super().__init__(daemon=True)
        self.sock, self.data = sock, data
        self.answers = 0
        self.others = 0
        self.close_code = None

    def run(self):
        own = json.loads(LICENCE_REQUEST)["package"]
        while True:
            frames, self.data = read_frames(self.data)
            for opcode, payload in frames:
                message = json.loads(payload) if opcode == 0x1 else {}
                if message.get("messageType") == 0x61:
                    if message.get("package") == own:
                        self.answers += 1
                    else:
                        self.others += 1
                elif opcode == 0x8:
                    self.close_code = int.from_bytes(payload[:2], "big")
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.data += chunk


def masked_text(text):
    """A client's text frame, with a zero mask."""
    payload = text.encode()
    return fragment_header(0x1, len(payload), final=True) + b"\0\0\0\0" + payload


def administrator_served(daemon, beside):
    """A second after the device has begun, the administrator's page asks for a licence five times
    a second for SECONDS, each request written in two parts, then waits for the answers: each must
    come and the page stay open. Prints the figures (`beside` what the device did) and returns the
    page."""
    time.sleep(1)
    before = memory_kib(daemon.proc.pid, "VmRSS")
    page, asked = administrator_asks(daemon)
    peak = memory_kib(daemon.proc.pid, "VmHWM")
    print(f"\nthe administrator's requests answered {page.answers} of {asked}; the device's licence texts it was "
          f"sent {page.others}; closed: {page.close_code}; qel-supervisor VmRSS before {before} KiB, VmHWM after "
          f"{peak} KiB; {beside()}")
    assert page.close_code is None
    assert asked >= 50
    assert page.answers == asked
    return page


def administrator_asks(daemon):
    sock, data = raw_handshake(daemon.port, "127.0.0.1")
    sock.settimeout(None)
    page = Administrator(sock, data)
    page.start()
    padded = {**json.loads(LICENCE_REQUEST), "pad": ""}
    padded["pad"] = "p" * (1500 - len(json.dumps(padded)))
    frame = masked_text(json.dumps(padded))
    asked, start = 0, time.monotonic()
    while time.monotonic() - start < SECONDS and page.close_code is None:
        try:
            sock.sendall(frame[:700])
            time.sleep(0.05)
            sock.sendall(frame[700:])
        except OSError:
            break
        asked += 1
        time.sleep(0.15)
    deadline = time.monotonic() + scaled(10)
    while page.answers < asked and time.monotonic() < deadline and page.close_code is None:
        time.sleep(0.1)
    sock.close()
    page.join(scaled(5))
    return page, asked


def test_the_administrator_is_served_in_full_beside_held_messages(root):
    daemon = Supervisor(root)
    hogs = [Hog(daemon.port, "127.0.0.2", 16 * MIB) for _ in range(4)]
    try:
        for hog in hogs:
            hog.start()
        administrator_served(daemon, lambda: f"the device's connections closed with {[h.close_code for h in hogs]}")
        # The device's connections were closed: as too slow, or as silent where the library had not
        # yet handed over the bytes that trickled in.
        for hog in hogs:
            assert hog.ended.wait(scaled(5))
        log = log_text(root)
        # (Each kind of line is written at most once every 10 s, counting the others.)
        assert log.count("is too slow:") + log.count("silent since the previous ping") >= 1
    finally:
        for hog in hogs:
            hog.stop.set()
            hog.join(scaled(5))
    assert daemon.stop(how=signal.SIGINT) == 0, daemon.stderr


def rate_bound(seconds):
    """What one address may have the daemon do in `seconds`: its burst and its rate."""
    return 40 + 10 * seconds + 1


class Asker(threading.Thread):
    """The device asking as fast as it can: sends `request` in batches of a hundred frames and
    reads (and drops) what it is sent; a connection the daemon closes is opened again, until
    `stop`."""

    def __init__(self, port, source, request):
        super().__init__(daemon=True)
        self.port, self.source = port, source
        self.batch = masked_text(request) * 100
        self.stop = threading.Event()
        self.opened = self.asked = 0

    def run(self):
        while not self.stop.is_set():
            try:
                sock, _ = raw_handshake(self.port, self.source)
            except (OSError, AssertionError):
                time.sleep(0.1)
                continue
            self.opened += 1
            sock.settimeout(0.5)
            reader = threading.Thread(target=self._drain, args=(sock,), daemon=True)
            reader.start()
            try:
                while not self.stop.is_set():
                    sock.sendall(self.batch)
                    self.asked += 100
            except OSError:
                pass
            finally:
                sock.close()
                reader.join(scaled(5))

    def _drain(self, sock):
        while not self.stop.is_set():
            try:
                if not sock.recv(1 << 20):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


def test_the_administrator_is_served_in_full_beside_a_device_asking_as_fast_as_it_can(root):
    daemon = Supervisor(root)
    start = time.monotonic()
    asker = Asker(daemon.port, "127.0.0.2", json.dumps({"messagetype": 0x61, "package": "missing"}))
    try:
        asker.start()
        page = administrator_served(
            daemon, lambda: f"the device asked {asker.asked} times on {asker.opened} connections")
    finally:
        asker.stop.set()
        asker.join(scaled(10))
    seconds = time.monotonic() - start
    log = log_text(root)
    # Each request the daemon worked on logs the missing package: no more than the rate let in.
    worked = log.count("read license from package missing")
    print(f"the device's requests the daemon worked on: {worked} in {seconds:.1f} s")
    assert 0 < worked <= rate_bound(seconds)
    assert page.others == 0  # the device's answers reach the device alone
    assert "Administration requests from 127.0.0.2 come faster than 10 a second" in log
    assert daemon.stop(how=signal.SIGINT) == 0, daemon.stderr
