"""A serial-line CAN adapter (Lawicel ASCII protocol) played on a pseudo-terminal.

slcand attaches the kernel's slcan driver to the terminal and makes a CAN network device
(slcan0) with real controller link data: bit rate, bus state, start and stop go through the
kernel's CAN device layer as they do for a hardware controller. The adapter side records every
command the driver sends ("C", "S5", "O", "T<id><len><data>", ...) and can put frames on the
"bus" towards the host.

    with SlcanAdapter("slcan0") as adapter:
        ...                                  # the interface exists, down
        adapter.inject(0x1DF01123, bytes(8)) # an extended frame from the bus
        adapter.commands()                   # ["C", "S5", "O", "T18EEFF00...", ...]

Inside the box only (needs the slcan module and slcand from can-utils).
"""

from __future__ import annotations

import os
import subprocess
import threading
import time
import tty
from pathlib import Path

from box import scaled


class SlcanAdapter:
    def __init__(self, interface: str = "slcan0", timeout: float = 10.0) -> None:
        """Starts slcand on a new pseudo-terminal; waits up to ``timeout`` seconds (scaled) for the
        interface."""
        self.interface = interface
        self._master, self._slave = os.openpty()
        tty.setraw(self._master)
        tty.setraw(self._slave)
        self._received = bytearray()
        self._lock = threading.Lock()
        # The driver waits for the terminal's write wake-up, so the adapter side is read at all times.
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._slcand = subprocess.Popen(
            ["slcand", "-o", "-c", "-F", os.ttyname(self._slave), interface],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + scaled(timeout)
        while not Path(f"/sys/class/net/{interface}").exists():
            if time.monotonic() > deadline or self._slcand.poll() is not None:
                raise RuntimeError(f"slcand did not create {interface}")
            time.sleep(0.05)
        # slcand writes its open command (-o) before it attaches the driver; once it has been read
        # here, clear() leaves only what the driver sends from then on.
        if "O" not in self.wait_until(lambda commands: "O" in commands, timeout):
            raise RuntimeError(f"slcand did not send its open command: {self.commands()}")

    def _read(self) -> None:
        while True:
            try:
                chunk = os.read(self._master, 1024)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self._received.extend(chunk)

    def commands(self) -> list[str]:
        """Every command the driver has sent so far, without the carriage returns."""
        with self._lock:
            text = bytes(self._received).decode("ascii", errors="replace")
        return [c for c in text.split("\r") if c]

    def wait_until(self, predicate, timeout: float = 10.0) -> list[str]:
        """The commands so far, once ``predicate(commands)`` holds or ``timeout`` seconds (scaled)
        have passed: the caller checks what came."""
        deadline = time.monotonic() + scaled(timeout)
        while not predicate(self.commands()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.commands()

    def clear(self) -> None:
        with self._lock:
            self._received.clear()

    def inject(self, can_id: int, data: bytes, extended: bool = True) -> None:
        """A frame arriving from the bus."""
        if extended:
            line = f"T{can_id:08X}{len(data)}{data.hex().upper()}\r"
        else:
            line = f"t{can_id:03X}{len(data)}{data.hex().upper()}\r"
        os.write(self._master, line.encode())

    def close(self) -> None:
        self._slcand.terminate()
        try:
            self._slcand.wait(5)
        except subprocess.TimeoutExpired:
            self._slcand.kill()
        os.close(self._master)
        os.close(self._slave)

    def __enter__(self) -> "SlcanAdapter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
