"""Drives the link test program (n2k_link_node) inside the box, and watches the bus beside it.

    from link_node import LinkNode, BusWatcher

    watcher = BusWatcher("vcan0")            # raw CAN socket with kernel receive times
    node = LinkNode(identity=0x1ABCDE, start_delay_ms=200)
    node.wait_for("CLAIMED")                 # the node's own report lines
    frames = watcher.frames()                # [(time, can_id, data)], in order

Inside the box only (needs SocketCAN and the build directory).
"""

from __future__ import annotations

import datetime
import errno
import os
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

import n2k
from box import scaled

BUILD_DIR = Path(os.environ.get("QEL_BUILD_DIR", "build"))
NODE = BUILD_DIR / "tests" / "n2k_link_node"

_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)



def cpu_seconds(pid: int) -> Optional[float]:
    """The CPU time (user and system) a process has taken so far, in seconds; None once it is gone."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

class LinkNode:
    """The link test program as a child process; its report lines are collected with times."""

    def __init__(self, interface: str = "vcan0", identity: int = 0, start_delay_ms: int = 5000,
                 log_file: Optional[str] = "/tmp/node.log", trace: bool = False) -> None:
        args = [str(NODE), "--interface", interface, "--identity", str(identity),
                "--start-delay-ms", str(start_delay_ms)]
        if log_file:
            args += ["--log-file", log_file]
        if trace:
            args.append("--trace")
        self.log_file = log_file
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines: list[tuple[float, str]] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.pid = int(self.wait_for("READY").split()[1])

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self._cond.notify_all()

    def wait_for(self, prefix: str, timeout: float = 20.0, after: int = 0) -> str:
        """The first report line from index ``after`` on that starts with ``prefix`` (``timeout``
        scaled)."""
        deadline = time.monotonic() + scaled(timeout)
        with self._cond:
            while True:
                for _, line in self.lines[after:]:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise TimeoutError(f"no line {prefix!r} within {timeout} s; got {self.report()}")
                self._cond.wait(left)

    def index_of(self, prefix: str) -> int:
        """Index of the first line starting with prefix, or -1."""
        with self._cond:
            for i, (_, line) in enumerate(self.lines):
                if line.startswith(prefix):
                    return i
        return -1

    def mark(self) -> int:
        with self._cond:
            return len(self.lines)

    def report(self) -> list[str]:
        with self._cond:
            return [line for _, line in self.lines]

    def command(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def send(self, pgn: int, priority: int, destination: int, method: int, payload: bytes) -> None:
        self.command(f"send {pgn} {priority} {destination} {method} {payload.hex().upper()}")

    def fd_count(self) -> int:
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def cpu_seconds(self) -> float:
        return cpu_seconds(self.pid)

    def stop(self, timeout: float = 10.0) -> int:
        """Ends the program with SIGINT; its exit status (``timeout`` scaled)."""
        self.proc.send_signal(2)
        rc = self.proc.wait(scaled(timeout))
        self._reader.join(scaled(timeout))
        return rc

    def log(self) -> str:
        try:
            return Path(self.log_file).read_text()
        except OSError:
            return ""


class BusWatcher:
    """Every frame on an interface with its kernel receive time, collected by a thread.

    The node brings the interface down and up when it starts; the socket's one ENETDOWN
    report is skipped and reading goes on.
    """

    def __init__(self, interface: str = "vcan0", filters: list[tuple[int, int]] | None = None) -> None:
        """``filters``: the kernel's receive filters, (identifier, mask) pairs as SocketCAN takes
        them; every frame when None."""
        self.sock = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        if filters is not None:
            self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                                 b"".join(struct.pack("=II", ident, mask) for ident, mask in filters))
        self.sock.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
        self.sock.bind((interface,))
        self.sock.settimeout(0.2)
        self._frames: list[tuple[float, int, bytes]] = []
        self._lock = threading.Lock()
        self._running = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        while self._running:
            try:
                raw, ancillary, _, _ = self.sock.recvmsg(16, 64)
            except socket.timeout:
                continue
            except OSError as e:
                if e.errno in (errno.ENETDOWN, errno.ENODEV):
                    time.sleep(0.01)
                    continue
                raise
            stamp = time.time()
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", data[:16])
                    stamp = seconds + nanoseconds / 1e9
            frame = n2k.unpack_frame(raw)
            with self._lock:
                self._frames.append((stamp, frame.can_id if frame.extended else -frame.can_id, frame.data))

    def frames(self) -> list[tuple[float, int, bytes]]:
        """(receive time, identifier, data); standard identifiers are negative."""
        with self._lock:
            return list(self._frames)

    def wait_until(self, predicate, timeout: float = 10.0) -> list[tuple[float, int, bytes]]:
        """The frames so far, once ``predicate(frames)`` holds; TimeoutError after ``timeout`` s
        (scaled)."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            frames = self.frames()
            if predicate(frames):
                return frames
            if time.monotonic() > deadline:
                raise TimeoutError(f"the frames did not come within {scaled(timeout)} s: {frames}")
            time.sleep(0.02)

    def close(self) -> None:
        self._running = False
        self._thread.join(2)
        self.sock.close()


def log_times(log: str, text: str) -> list[float]:
    """The times (seconds, to the millisecond) of the lines of a test program's log file
    ("YYYY-MM-DD HH:MM:SS,mmm LEVEL message") that contain ``text``: when the program did what
    the lines tell, whatever kept the test's side busy meanwhile. Local times, to be compared with
    one another only."""
    times = []
    for line in log.splitlines():
        if text in line:
            stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
            times.append(stamp.replace(tzinfo=datetime.timezone.utc).timestamp())
    return times


def proprietary_crc(payload: bytes) -> int:
    """The CRC the proprietary PGN 126720 payload carries: CRC-32 (0x04C11DB7, start 0xFFFFFFFF,
    no reflection, no final XOR) over the little-endian words from byte 4 on, 0xFF-padded."""
    register = 0xFFFFFFFF
    body = bytes(payload[4:])
    body += b"\xFF" * (-len(body) % 4)
    for i in range(0, len(body), 4):
        register ^= int.from_bytes(body[i:i + 4], "little")
        for _ in range(32):
            register = ((register << 1) ^ 0x04C11DB7) if register & 0x80000000 else (register << 1)
            register &= 0xFFFFFFFF
    return register


def decode_name(data: bytes) -> dict:
    """The fields of an 8-byte ISO NAME."""
    value = int.from_bytes(data[:8], "little")
    return {
        "identity": value & 0x1FFFFF,
        "manufacturer": (value >> 21) & 0x7FF,
        "instance": (value >> 32) & 0xFF,
        "function": (value >> 40) & 0xFF,
        "reserved": (value >> 48) & 0x1,
        "class": (value >> 49) & 0x7F,
        "system": (value >> 56) & 0xF,
        "industry": (value >> 60) & 0x7,
        "arbitrary": (value >> 63) & 0x1,
    }
