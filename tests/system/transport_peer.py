"""The daemon on the box's bus and raw CAN peers that ask it for its PGN lists through the ISO
transport protocol, for the transport scenarios inside the box (tests/system is on PYTHONPATH)."""

from __future__ import annotations

import os
import socket
import subprocess
import time

import n2k
from n2k import TP_CM, TP_CTS, TP_DT, TP_RTS, transport_cm, transport_packets
from road import claimed_address, wait_for_claims

PGN_LIST, GROUP_FUNCTION, CLAIM, ISO_ACK = 126464, 126208, 60928, 59392
# A request group function for the PGN lists (11 bytes: it travels with RTS/CTS, and so do the
# daemon's answers, one session per list).
REQUEST_LISTS = bytes([0x00]) + PGN_LIST.to_bytes(3, "little") + b"\xff" * 6 + b"\x00"
QEL_OUT = "/tmp/qel.out"


def start_qel(watcher) -> tuple[subprocess.Popen, int]:
    """Starts `qel -c vcan0` (output to QEL_OUT) and waits until it has claimed its address (and
    claimed it again); returns the process and the address."""
    qel = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
    proc = subprocess.Popen([qel, "-c", "vcan0", "-t"], stdout=open(QEL_OUT, "w"), stderr=subprocess.STDOUT)
    address = claimed_address(watcher, timeout=40)
    if address is None:
        raise TimeoutError("no claim")
    if wait_for_claims(watcher, 2, 10) is None:
        raise TimeoutError("no second claim")
    time.sleep(0.3)
    return proc, address


def claim(sock: n2k.CanSocket, address: int, identity: int) -> None:
    """A peer's address claim, with a NAME of its own."""
    name = identity.to_bytes(4, "little") + bytes([0x00, 0x82, 0x78, 0xC0])
    sock.send(n2k.encode_id(CLAIM, address, 6, 255), name)


def send_request_lists(sock: n2k.CanSocket, source: int, daemon: int) -> None:
    """The request for the PGN lists in one go: the request to send and both packets (the daemon
    answers the request with a clear-to-send at once and takes the packets that follow it)."""
    packets = transport_packets(REQUEST_LISTS)
    sock.send(n2k.encode_id(TP_CM, source, 6, daemon),
              transport_cm(TP_RTS, GROUP_FUNCTION, size=len(REQUEST_LISTS), packets=len(packets)))
    for packet in packets:
        sock.send(n2k.encode_id(TP_DT, source, 6, daemon), packet)


def hold(sock: n2k.CanSocket, peer: int, daemon: int, pgn: int) -> None:
    """A clear-to-send for no packets from `peer`: the daemon's session for `pgn` is held open."""
    sock.send(n2k.encode_id(TP_CM, peer, 6, daemon), transport_cm(TP_CTS, pgn, packets=0, next_packet=1))


def session_frames(sock: n2k.CanSocket, daemon: int, destinations, stop, on_refusal=None):
    """The daemon's connection-management frames to `destinations` as (destination, control byte,
    PGN), read from `sock` until `stop` (a threading.Event) is set. Its ISO acknowledgements to
    them go to `on_refusal(destination, control byte, PGN)` when given."""
    sock.sock.settimeout(0.1)
    while not stop.is_set():
        try:
            frame = sock.recv()
        except (socket.timeout, TimeoutError):
            continue
        if not frame.extended:
            continue
        ident = n2k.decode_id(frame.can_id)
        if ident.source != daemon or ident.destination not in destinations:
            continue
        if ident.pgn == TP_CM:
            yield ident.destination, frame.data[0], int.from_bytes(frame.data[5:8], "little")
        elif ident.pgn == ISO_ACK and on_refusal is not None:
            on_refusal(ident.destination, frame.data[0], int.from_bytes(frame.data[5:8], "little"))


def transport_log() -> list[str]:
    """The daemon's lines about ISO transport."""
    return [line for line in open(QEL_OUT, errors="replace").read().splitlines() if "ISO transport" in line]
