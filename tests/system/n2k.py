"""NMEA 2000 frames for the system tests.

A small, dependency-free toolkit for test peers that talk to the daemons over SocketCAN
(inside the box, on vcan0):

- 29-bit identifiers: ``encode_id(pgn, source, priority, destination)`` and
  ``decode_id(can_id)``. An identifier is priority (3 bits), PGN (18 bits: extended data
  page, data page, PDU format PF, PDU specific PS) and source address (8 bits). When PF is
  below 240 (PDU1) the PGN is addressed: PS carries the destination and is 0 in the PGN.
  From 240 on (PDU2) PS is part of the PGN and the message goes to everyone (255).
- Fast packets: ``fast_packet_frames(payload, sequence)`` splits up to 223 bytes into
  8-byte frames; ``FastPacketAssembler`` joins them back, frame by frame, per sender.
- Raw CAN sockets: ``CanSocket`` sends and receives classic CAN frames (standard or
  extended identifiers) and whole NMEA 2000 messages.

Runs on the host (the encoding parts) and inside the box (all of it); Python 3.11 stdlib.
"""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass
from typing import Iterable, Optional

from box import scaled

BROADCAST = 0xFF
MAX_SINGLE_FRAME = 8
MAX_FAST_PACKET = 6 + 31 * 7  # 223 bytes: a first frame and 31 more
PAD = 0xFF

CAN_EFF_FLAG = 0x80000000
CAN_RTR_FLAG = 0x40000000
CAN_ERR_FLAG = 0x20000000
CAN_SFF_MASK = 0x000007FF
CAN_EFF_MASK = 0x1FFFFFFF

# PGNs sent as fast packets that the tests meet most; callers pass their own set as needed.
DEFAULT_FAST_PGNS = frozenset({126208, 126464, 126720, 126996, 126998})

_FRAME = struct.Struct("=IB3x8s")  # struct can_frame: id, len, pad, res0, len8_dlc, data[8]


# ---------------------------------------------------------------- identifiers


@dataclass(frozen=True)
class N2kId:
    """The fields of a 29-bit NMEA 2000 identifier."""

    priority: int
    pgn: int
    source: int
    destination: int = BROADCAST


def is_pdu1(pgn: int) -> bool:
    """True when the PGN is addressed (PDU1: PF below 240, PS is the destination)."""
    return ((pgn >> 8) & 0xFF) < 240


def encode_id(pgn: int, source: int, priority: int = 6, destination: int = BROADCAST) -> int:
    """The 29-bit CAN identifier (without socket flags) of a message."""
    if not 0 <= priority <= 7:
        raise ValueError(f"priority {priority} out of 0..7")
    if not 0 <= pgn <= 0x3FFFF:
        raise ValueError(f"PGN {pgn} out of 18 bits")
    if not 0 <= source <= 0xFF:
        raise ValueError(f"source {source} out of 0..255")
    if not 0 <= destination <= 0xFF:
        raise ValueError(f"destination {destination} out of 0..255")
    if is_pdu1(pgn):
        if pgn & 0xFF:
            raise ValueError(f"PGN {pgn} is addressed (PDU1) but its low byte is not 0")
        pgn |= destination
    elif destination != BROADCAST:
        raise ValueError(f"PGN {pgn} is broadcast only (PDU2); destination {destination}")
    return (priority << 26) | (pgn << 8) | source


def decode_id(can_id: int) -> N2kId:
    """Splits a 29-bit identifier (socket flags are ignored)."""
    can_id &= CAN_EFF_MASK
    priority = (can_id >> 26) & 0x7
    pgn = (can_id >> 8) & 0x3FFFF
    source = can_id & 0xFF
    destination = BROADCAST
    if is_pdu1(pgn):
        destination = pgn & 0xFF
        pgn &= 0x3FF00
    return N2kId(priority, pgn, source, destination)


# ---------------------------------------------------------------- fast packets


def fast_packet_frames(payload: bytes, sequence: int = 0) -> list[bytes]:
    """Splits a payload into fast-packet frames of 8 bytes each.

    Every frame starts with the sequence counter (3 bits, tells one message of a sender
    from the next) and the frame counter (5 bits). The first frame then holds the total
    length and 6 bytes of payload, the others 7 bytes each; the last is padded with 0xFF.
    """
    payload = bytes(payload)
    if len(payload) > MAX_FAST_PACKET:
        raise ValueError(f"{len(payload)} bytes do not fit a fast packet (max {MAX_FAST_PACKET})")
    if not 0 <= sequence <= 7:
        raise ValueError(f"sequence {sequence} out of 0..7")
    head = sequence << 5
    frames = [bytes([head, len(payload)]) + payload[:6]]
    counter = 1
    for offset in range(6, len(payload), 7):
        frames.append(bytes([head | counter]) + payload[offset:offset + 7])
        counter += 1
    return [f.ljust(8, bytes([PAD])) for f in frames]


class FastPacketAssembler:
    """Joins fast-packet frames back into payloads, one message in progress per key.

    The key names a stream, normally (source, pgn). A frame that does not continue the
    message in progress (wrong frame or sequence counter) drops that message; a frame
    with counter 0 always starts a new one.
    """

    def __init__(self) -> None:
        self._open: dict[object, tuple[int, int, int, bytearray]] = {}
        self.dropped = 0  # messages abandoned because of a missing or stray frame

    def add(self, key: object, data: bytes) -> Optional[bytes]:
        """Feeds one frame; returns the payload when this frame completes a message."""
        if len(data) < 1:
            raise ValueError("empty fast-packet frame")
        sequence, counter = data[0] >> 5, data[0] & 0x1F
        if counter == 0:
            if key in self._open:
                self.dropped += 1
            if len(data) < 2:
                raise ValueError("first fast-packet frame without a length")
            length = data[1]
            if length > MAX_FAST_PACKET:
                raise ValueError(f"fast-packet length {length} over {MAX_FAST_PACKET}")
            body = bytearray(data[2:8])
            if len(body) >= length:
                self._open.pop(key, None)
                return bytes(body[:length])
            self._open[key] = (sequence, length, 1, body)
            return None
        state = self._open.get(key)
        if state is None:
            return None  # the start of this message was missed
        open_sequence, length, expected, body = state
        if sequence != open_sequence or counter != expected:
            del self._open[key]
            self.dropped += 1
            return None
        body.extend(data[1:8])
        if len(body) >= length:
            del self._open[key]
            return bytes(body[:length])
        self._open[key] = (open_sequence, length, expected + 1, body)
        return None


def join_fast_packet(frames: Iterable[bytes]) -> bytes:
    """Joins the frames of one complete message; ValueError if they do not make one."""
    assembler = FastPacketAssembler()
    frames = list(frames)
    for i, frame in enumerate(frames):
        payload = assembler.add(None, frame)
        if payload is not None:
            if i != len(frames) - 1:
                raise ValueError(f"message complete after {i + 1} of {len(frames)} frames")
            return payload
    raise ValueError("frames do not make a complete fast packet")


def recorded_messages(frames: Iterable[tuple], source: int, start: float = float("-inf"),
                      end: float = float("inf"),
                      fast_pgns: Iterable[int] = DEFAULT_FAST_PGNS) -> list[tuple[float, N2kId, bytes]]:
    """One node's messages among recorded frames ``(time, CAN id, data as bytes or hex)``
    (negative ids for standard frames) with ``start <= time < end``, fast packets joined:
    ``(time of the last frame, identifier, payload)``."""
    fast = frozenset(fast_pgns)
    assembler = FastPacketAssembler()
    messages = []
    for stamp, can_id, data in frames:
        if can_id < 0 or not start <= stamp < end:
            continue
        ident = decode_id(can_id)
        if ident.source != source:
            continue
        payload = bytes.fromhex(data) if isinstance(data, str) else bytes(data)
        if ident.pgn in fast:
            payload = assembler.add((ident.pgn, ident.destination), payload)
            if payload is None:
                continue
        messages.append((stamp, ident, payload))
    return messages


# ---------------------------------------------------------------- ISO transport protocol

TP_CM = 60416  # connection management
TP_DT = 60160  # data transfer
TP_RTS, TP_CTS, TP_EOM, TP_BAM, TP_ABORT = 16, 17, 19, 32, 255


def busy_bus_round(seq: int, module_base: int = 0x20) -> list[tuple[int, bytes]]:
    """One round (20 frames) of a busy bus's mix: battery and fluid level single frames, other
    nodes' position rapid updates, a request for another node, and two proprietary fast packets of
    switching modules (30 bytes, five frames each) from sources ``module_base`` to ``module_base + 7``."""
    frames = []
    for battery in range(4):
        frames.append((encode_id(127508, 0x30 + battery, priority=2), bytes([battery, 0x10, seq & 0xFF, 5, 255, 255, 0, 0])))
    frames.append((encode_id(127505, 0x40, priority=6), bytes([1, 0x40, 0x1F, seq & 0xFF, 0, 0, 0, 255])))
    for other in range(4):
        frames.append((encode_id(129025, 0x50 + other, priority=2), bytes(range(8))))
    frames.append((encode_id(59904, 0x60, destination=7), bytes([0x14, 0xF0, 0x01])))
    for module in range(2):
        payload = bytes([0xFE, 0x9F, 0xFF, 0xFF]) + bytes((seq + i) & 0xFF for i in range(26))
        for data in fast_packet_frames(payload, seq % 8):
            frames.append((encode_id(126720, module_base + (seq + module) % 8, priority=7), data))
    return frames


def send_busy_bus(sock, rate: int, seconds: float, module_base: int = 0x20) -> int:
    """Sends the busy bus's mix (busy_bus_round) at ``rate`` frames a second for ``seconds``, paced
    in 10 ms slots as a 250 kbit/s bus would carry them: after a hold-up the sender goes on at the
    rate instead of catching up in a burst. Returns the number of frames sent."""
    start = time.monotonic()
    sent, seq, slot, owed = 0, 0, 0.0, 0.0
    while time.monotonic() - start < seconds:
        owed += rate / 100.0
        while owed >= 1.0:
            frames = busy_bus_round(seq, module_base)
            seq += 1
            for can_id, data in frames[:int(owed)]:
                sock.send(can_id, data)
                sent += 1
                owed -= 1.0
        slot += 0.01
        delay = start + slot - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        elif delay < -0.05:
            slot -= delay
    return sent


def transport_cm(control: int, pgn: int, size: int = 0, packets: int = 0, next_packet: int = 0) -> bytes:
    """One 8-byte connection-management frame for the transported ``pgn``.

    Request to send, acknowledgement and announcement carry ``size`` and ``packets`` (the
    request allows any number of packets per clear-to-send); a clear-to-send carries
    ``packets`` and ``next_packet``; an abort neither (reason 0xFF).
    """
    if control == TP_CTS:
        body = bytes([packets, next_packet, PAD, PAD])
    elif control == TP_ABORT:
        body = bytes([PAD] * 4)
    else:
        body = size.to_bytes(2, "little") + bytes([packets, PAD])
    return bytes([control]) + body + pgn.to_bytes(3, "little")


def j1939_messages(sock, pgn: int, source: int, count: int) -> list[str]:
    """The next ``count`` messages of ``pgn`` from ``source`` that a can-j1939 socket receives
    (others are passed over), as hex; the socket's own time-out bounds each wait."""
    messages = []
    while len(messages) < count:
        data, (_, _, received_pgn, sender) = sock.recvfrom(2048)
        if received_pgn == pgn and sender == source:
            messages.append(data.hex())
    return messages


def transport_packets(payload: bytes) -> list[bytes]:
    """The data-transfer frames of a payload: sequence numbers from 1, 7 bytes each, 0xFF fill."""
    payload = bytes(payload)
    if len(payload) > 255 * 7:
        raise ValueError(f"{len(payload)} bytes do not fit a transport message (max {255 * 7})")
    return [(bytes([i // 7 + 1]) + payload[i:i + 7]).ljust(8, bytes([PAD])) for i in range(0, len(payload), 7)]


# ---------------------------------------------------------------- raw CAN sockets


@dataclass(frozen=True)
class Frame:
    """A classic CAN frame as the raw socket sees it."""

    can_id: int  # without flags
    data: bytes
    extended: bool = True
    remote: bool = False
    error: bool = False

    def __str__(self) -> str:  # candump's compact form, e.g. 1DF01123#0102
        ident = f"{self.can_id:08X}" if self.extended else f"{self.can_id:03X}"
        return f"{ident}#{'R' if self.remote else self.data.hex().upper()}"


@dataclass(frozen=True)
class Message:
    """A whole NMEA 2000 message (single frame or joined fast packet)."""

    id: N2kId
    payload: bytes


def pack_frame(can_id: int, data: bytes, extended: bool = True) -> bytes:
    data = bytes(data)
    if len(data) > 8:
        raise ValueError(f"{len(data)} data bytes in a classic CAN frame")
    if extended:
        if not 0 <= can_id <= CAN_EFF_MASK:
            raise ValueError(f"extended id {can_id:#x} out of 29 bits")
        can_id |= CAN_EFF_FLAG
    elif not 0 <= can_id <= CAN_SFF_MASK:
        raise ValueError(f"standard id {can_id:#x} out of 11 bits")
    return _FRAME.pack(can_id, len(data), data.ljust(8, b"\0"))


def unpack_frame(raw: bytes) -> Frame:
    can_id, length, data = _FRAME.unpack(raw[:_FRAME.size])
    extended = bool(can_id & CAN_EFF_FLAG)
    return Frame(can_id & (CAN_EFF_MASK if extended else CAN_SFF_MASK), data[:min(length, 8)],
                 extended, bool(can_id & CAN_RTR_FLAG), bool(can_id & CAN_ERR_FLAG))


class CanSocket:
    """A raw CAN socket bound to one interface (inside the box: vcan0..)."""

    def __init__(self, interface: str = "vcan0", timeout: Optional[float] = 5.0,
                 receive_own: bool = False) -> None:
        self.interface = interface
        self.sock = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        if receive_own:
            self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_RECV_OWN_MSGS, 1)
        self.sock.bind((interface,))
        self.sock.settimeout(None if timeout is None else scaled(timeout))
        self._assembler = FastPacketAssembler()
        self._sequence: dict[tuple[int, int], int] = {}

    def __enter__(self) -> "CanSocket":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.sock.close()

    def send(self, can_id: int, data: bytes, extended: bool = True) -> None:
        self.sock.send(pack_frame(can_id, data, extended))

    def recv(self, timeout: Optional[float] = None) -> Frame:
        """The next frame; socket.timeout (TimeoutError) when none comes in time."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        return unpack_frame(self.sock.recv(_FRAME.size))

    def recv_where(self, match, timeout: float = 5.0, what: str = "frame") -> Frame:
        """The next frame with an extended identifier for which ``match(frame)`` holds, within
        ``timeout`` seconds (scaled); others are passed over. TimeoutError names ``what``."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {what} on {self.interface} within {scaled(timeout)} s")
            try:
                frame = self.recv(left)
            except socket.timeout:
                continue
            if frame.extended and not frame.remote and not frame.error and match(frame):
                return frame

    def send_message(self, pgn: int, payload: bytes, source: int, priority: int = 6,
                     destination: int = BROADCAST, fast: Optional[bool] = None,
                     sequence: Optional[int] = None) -> None:
        """Sends one message: as a fast packet when ``fast`` (default: over 8 bytes).

        The sequence counter, unless given, counts up per (source, pgn).
        """
        can_id = encode_id(pgn, source, priority, destination)
        if fast is None:
            fast = len(payload) > MAX_SINGLE_FRAME
        if not fast:
            self.send(can_id, payload)
            return
        if sequence is None:
            sequence = self._sequence.get((source, pgn), 0)
            self._sequence[(source, pgn)] = (sequence + 1) % 8
        for frame in fast_packet_frames(payload, sequence):
            self.send(can_id, frame)

    def recv_message(self, timeout: float = 5.0, pgn: Optional[int] = None,
                     fast_pgns: Iterable[int] = DEFAULT_FAST_PGNS) -> Message:
        """The next whole message (of ``pgn``, when given) within ``timeout`` seconds (scaled).

        Frames with standard identifiers are skipped. Frames of PGNs in ``fast_pgns``
        are joined per (source, pgn, destination).
        """
        fast = frozenset(fast_pgns)
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no message{'' if pgn is None else f' of PGN {pgn}'} "
                                   f"on {self.interface} within {timeout} s")
            try:
                frame = self.recv(left)
            except socket.timeout:
                continue
            if not frame.extended or frame.remote or frame.error:
                continue
            ident = decode_id(frame.can_id)
            if pgn is not None and ident.pgn != pgn:
                continue
            if ident.pgn in fast:
                payload = self._assembler.add((ident.source, ident.pgn, ident.destination),
                                              frame.data)
                if payload is None:
                    continue
            else:
                payload = frame.data
            return Message(ident, payload)
