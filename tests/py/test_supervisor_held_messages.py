"""The administrator's page on qel-supervisor's port 3001 is served in full beside a device that
holds messages open, driven against the real daemon on loopback (the device on 127.0.0.2, the page
on 127.0.0.1), on a unit without a password (where every page may send the largest message).

Four connections of the device each announce a 16 MiB message (the largest), send 64 bytes of it,
then a byte every half second, and never answer a ping. Meanwhile the administrator's page asks for
the licences five times a second for 20 s, each request 1,500 bytes written in two parts half a
tenth of a second apart (two reads on the daemon's side, as over Wi-Fi): every request must be
answered and the page stay open, and the device's connections are closed."""
import json
import signal
import threading
import time

from test_supervisor import Supervisor, log_text, root  # noqa: F401
from test_supervisor_before_login import LICENCE_REQUEST, MIB, Hog, memory_kib
from test_ws_layer import raw_handshake, read_frames
from test_ws_layer_bounds import fragment_header
from tool_process import scaled

SECONDS = 20


class Administrator(threading.Thread):
    """Reads the page's socket and counts the licence lists it receives, until the socket ends."""

    def __init__(self, sock, data):
        super().__init__(daemon=True)
        self.sock, self.data = sock, data
        self.answers = 0
        self.close_code = None

    def run(self):
        while True:
            frames, self.data = read_frames(self.data)
            for opcode, payload in frames:
                if opcode == 0x1 and json.loads(payload).get("messageType") == 0x61:
                    self.answers += 1
                elif opcode == 0x8:
                    self.close_code = int.from_bytes(payload[:2], "big")
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.data += chunk


def test_the_administrator_is_served_in_full_beside_held_messages(root):
    daemon = Supervisor(root)
    hogs = [Hog(daemon.port, "127.0.0.2", 16 * MIB) for _ in range(4)]
    try:
        for hog in hogs:
            hog.start()
        sock, data = raw_handshake(daemon.port, "127.0.0.1")
        sock.settimeout(None)
        page = Administrator(sock, data)
        page.start()
        padded = {**json.loads(LICENCE_REQUEST), "pad": ""}
        padded["pad"] = "p" * (1500 - len(json.dumps(padded)))
        payload = json.dumps(padded).encode()
        frame = fragment_header(0x1, len(payload), final=True) + b"\0\0\0\0" + payload  # a zero mask
        time.sleep(1)  # the device's messages are held before the page asks
        before = memory_kib(daemon.proc.pid, "VmRSS")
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
        peak = memory_kib(daemon.proc.pid, "VmHWM")
        print(f"\nthe administrator's requests answered {page.answers} of {asked}; closed: {page.close_code}; "
              f"qel-supervisor VmRSS before {before} KiB, VmHWM after {peak} KiB; the device's connections "
              f"closed with {[hog.close_code for hog in hogs]}")
        assert page.close_code is None
        assert asked >= 50
        assert page.answers == asked
        # The device's connections were closed: as too slow, or as silent where the library had not
        # yet handed over the bytes that trickled in.
        for hog in hogs:
            assert hog.ended.wait(scaled(5))
        log = log_text(root)
        assert log.count("is too slow:") + log.count("silent since the previous ping") >= 4
        sock.close()
        page.join(scaled(5))
    finally:
        for hog in hogs:
            hog.stop.set()
            hog.join(scaled(5))
    assert daemon.stop(how=signal.SIGINT) == 0, daemon.stderr
