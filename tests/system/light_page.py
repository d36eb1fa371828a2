"""A light WebSocket page for load runs: many of them live in one asyncio process inside the box.

The websockets library spends most of its time per frame in coroutine hand-offs and, with its
bounded receive queue, stops reading (and answering pings) when its owner falls behind; the
daemon then drops the page after two ping ticks. This page reads the stream itself: it parses
every server frame as it arrives, answers pings at once and hands each text frame, parsed as
JSON, to a callback together with its arrival time.

    page = await LightPage.connect("127.0.0.1", 3000, on_message)
    page = await LightPage.connect("127.0.0.1", 3000, on_message, read_rate=256 * 1024)  # a slow link
    page.send_json({...})
    await page.send_json_in_parts({...}, 700, 0.02)   # one frame, two writes (two reads on the daemon's side)
    await page.closed        # a future: the close code (None when the connection just ended)
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import struct
import time
from typing import Callable, Optional

from box import scaled

TEXT, CLOSE, PING, PONG = 0x1, 0x8, 0x9, 0xA


def client_frame(opcode: int, payload: bytes) -> bytes:
    """A masked, unfragmented client frame."""
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    masked = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
    return header + mask + masked


class LightPage(asyncio.Protocol):
    def __init__(self, on_message: Callable[[dict, float], None], read_rate: Optional[float] = None):
        self.on_message = on_message
        self.read_rate = read_rate  # bytes a second the page takes in at most; None: as they come
        self.transport: Optional[asyncio.Transport] = None
        self.buffer = bytearray()
        self.upgraded = asyncio.get_running_loop().create_future()
        self.closed = asyncio.get_running_loop().create_future()
        self.close_code: Optional[int] = None
        self.frames = 0
        self._unfinished = False  # a frame is half written: pongs wait behind it
        self._waiting_pongs = []

    @classmethod
    async def connect(cls, host: str, port: int, on_message, timeout: Optional[float] = None,
                      read_rate: Optional[float] = None, source: Optional[str] = None) -> "LightPage":
        """A page upgraded within ``timeout`` seconds (as given; by default 60 s, scaled), reading at
        most ``read_rate`` bytes a second when given (a page behind a slow link), from the address
        ``source`` when given (a loopback address of its own)."""
        timeout = scaled(60) if timeout is None else timeout
        loop = asyncio.get_running_loop()
        _, page = await loop.create_connection(lambda: cls(on_message, read_rate), host, port,
                                               local_addr=(source, 0) if source else None)
        key = base64.b64encode(os.urandom(16)).decode()
        page.transport.write((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                              f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                              f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        await asyncio.wait_for(asyncio.shield(page.upgraded), timeout)
        return page

    def send_json(self, message: dict) -> None:
        self.transport.write(client_frame(TEXT, json.dumps(message).encode()))

    async def send_json_in_parts(self, message: dict, first: int, pause: float) -> None:
        """One frame written in two parts, the first `first` bytes long, `pause` seconds apart; a ping
        that comes meanwhile is answered after the frame (a control frame cannot go inside one)."""
        frame = client_frame(TEXT, json.dumps(message).encode())
        self._unfinished = True
        try:
            self.transport.write(frame[:first])
            await asyncio.sleep(pause)
            self.transport.write(frame[first:])
        finally:
            self._unfinished = False
            for pong in self._waiting_pongs:
                self.transport.write(pong)
            self._waiting_pongs.clear()

    def close(self) -> None:
        if self.transport and not self.transport.is_closing():
            self.transport.write(client_frame(CLOSE, struct.pack("!H", 1000)))
            self.transport.close()

    # asyncio.Protocol

    def connection_made(self, transport) -> None:
        self.transport = transport

    def connection_lost(self, exc) -> None:
        if not self.upgraded.done():
            self.upgraded.set_exception(ConnectionError("connection ended before the upgrade"))
        if not self.closed.done():
            self.closed.set_result(self.close_code)

    def data_received(self, data: bytes) -> None:
        now = time.monotonic()
        self.buffer += data
        if not self.upgraded.done():
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            status = bytes(self.buffer[:end]).split(b"\r\n", 1)[0]
            del self.buffer[:end + 4]
            if b" 101 " not in status + b" ":
                self.upgraded.set_exception(ConnectionError(status.decode(errors="replace")))
                self.transport.close()
                return
            self.upgraded.set_result(True)
        self._frames(now)
        if self.read_rate:
            # What came took this long to come over the page's link: nothing more is read meanwhile.
            self.transport.pause_reading()
            asyncio.get_running_loop().call_later(len(data) / self.read_rate, self._resume_reading)

    def _resume_reading(self) -> None:
        if not self.transport.is_closing():
            self.transport.resume_reading()

    def _frames(self, now: float) -> None:
        buffer = self.buffer
        offset = 0
        while len(buffer) - offset >= 2:
            first, second = buffer[offset], buffer[offset + 1]
            length, start = second & 0x7F, offset + 2
            if length == 126:
                if len(buffer) - offset < 4:
                    break
                length, start = struct.unpack_from("!H", buffer, offset + 2)[0], offset + 4
            elif length == 127:
                if len(buffer) - offset < 10:
                    break
                length, start = struct.unpack_from("!Q", buffer, offset + 2)[0], offset + 10
            if len(buffer) < start + length:
                break
            payload = bytes(buffer[start:start + length])
            offset = start + length
            opcode = first & 0x0F
            if opcode == TEXT:
                self.frames += 1
                self.on_message(json.loads(payload), now)
            elif opcode == PING:
                if self._unfinished:
                    self._waiting_pongs.append(client_frame(PONG, payload))
                else:
                    self.transport.write(client_frame(PONG, payload))
            elif opcode == CLOSE:
                self.close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                self.close()
        del buffer[:offset]
