"""The NMEA 2000 helpers of the system tests (n2k.py), on the host: no box needed."""

import pytest

import n2k
from n2k import (TP_ABORT, TP_BAM, TP_CTS, TP_RTS, N2kId, decode_id, encode_id, fast_packet_frames,
                 join_fast_packet, transport_cm, transport_packets)


@pytest.mark.parametrize("fields, can_id", [
    # heartbeat: PDU2, broadcast
    (dict(pgn=126993, source=0x23, priority=7), 0x1DF01123),
    # ISO request, addressed (PDU1): the destination goes into the PS byte
    (dict(pgn=59904, source=0x10, priority=6, destination=0x23), 0x18EA2310),
    (dict(pgn=59904, source=0x23, priority=6), 0x18EAFF23),
    # ISO address claim to everyone
    (dict(pgn=60928, source=0x23, priority=6), 0x18EEFF23),
    # binary switch bank status: PDU2, priority 3
    (dict(pgn=127501, source=0x23, priority=3), 0x0DF20D23),
    # group function (PF 0xED, addressed)
    (dict(pgn=126208, source=0x10, priority=3, destination=0x23), 0x0DED2310),
    # proprietary fast packet (PF 0xEF, addressed, here to everyone)
    (dict(pgn=126720, source=0x23, priority=7), 0x1DEFFF23),
    # data page 1, PDU2
    (dict(pgn=130820, source=0x01, priority=7), 0x1DFF0401),
    # extended data page bit, PDU1
    (dict(pgn=0x20000, source=0xFE, priority=0, destination=0x05), 0x020005FE),
])
def test_identifier_round_trip(fields, can_id):
    assert encode_id(**fields) == can_id
    decoded = decode_id(can_id)
    assert decoded == N2kId(fields["priority"], fields["pgn"], fields["source"],
                            fields.get("destination", n2k.BROADCAST))


def test_decode_ignores_socket_flags():
    assert decode_id(0x1DF01123 | n2k.CAN_EFF_FLAG) == N2kId(7, 126993, 0x23, 0xFF)


@pytest.mark.parametrize("fields", [
    dict(pgn=126993, source=0x23, priority=8),          # priority has 3 bits
    dict(pgn=0x40000, source=0x23),                     # PGN has 18 bits
    dict(pgn=126993, source=256),
    dict(pgn=59904, source=0x23, destination=256),
    dict(pgn=59905, source=0x23),                       # PDU1 PGN with a low byte
    dict(pgn=126993, source=0x23, destination=0x10),    # PDU2 cannot be addressed
])
def test_identifier_rejects_what_does_not_fit(fields):
    with pytest.raises(ValueError):
        encode_id(**fields)


def test_fast_packet_layout():
    frames = fast_packet_frames(bytes(range(1, 11)), sequence=1)
    assert frames == [bytes([0x20, 10, 1, 2, 3, 4, 5, 6]),
                      bytes([0x21, 7, 8, 9, 10, 0xFF, 0xFF, 0xFF])]


def test_fast_packet_round_trip_of_all_lengths():
    for length in range(0, n2k.MAX_FAST_PACKET + 1):
        payload = bytes((i * 7 + length) & 0xFF for i in range(length))
        frames = fast_packet_frames(payload, sequence=length % 8)
        assert all(len(f) == 8 for f in frames)
        assert len(frames) == 1 + max(0, -(-(length - 6) // 7))
        assert [f[0] & 0x1F for f in frames] == list(range(len(frames)))
        assert {f[0] >> 5 for f in frames} == {length % 8}
        assert join_fast_packet(frames) == payload


def test_fast_packet_limits():
    assert len(fast_packet_frames(bytes(223))) == 32
    with pytest.raises(ValueError):
        fast_packet_frames(bytes(224))
    with pytest.raises(ValueError):
        fast_packet_frames(b"x" * 9, sequence=8)


def test_assembler_keeps_senders_apart():
    a = fast_packet_frames(b"A" * 20, sequence=2)
    b = fast_packet_frames(b"B" * 20, sequence=5)
    assembler = n2k.FastPacketAssembler()
    done = []
    for fa, fb in zip(a, b):
        for key, frame in ((0x10, fa), (0x11, fb)):
            payload = assembler.add(key, frame)
            if payload is not None:
                done.append((key, payload))
    assert done == [(0x10, b"A" * 20), (0x11, b"B" * 20)]


def test_assembler_drops_a_message_with_a_missing_frame():
    frames = fast_packet_frames(bytes(range(30)), sequence=3)
    assembler = n2k.FastPacketAssembler()
    assert assembler.add("k", frames[0]) is None
    assert assembler.add("k", frames[2]) is None  # frame 1 lost
    assert assembler.add("k", frames[3]) is None
    assert assembler.dropped == 1
    # the next message, in full, comes through
    again = fast_packet_frames(bytes(range(30)), sequence=4)
    results = [assembler.add("k", f) for f in again]
    assert results[:-1] == [None] * (len(again) - 1)
    assert results[-1] == bytes(range(30))


def test_assembler_drops_on_sequence_change_and_restarts_on_first_frame():
    one = fast_packet_frames(b"1" * 15, sequence=1)
    two = fast_packet_frames(b"2" * 15, sequence=2)
    assembler = n2k.FastPacketAssembler()
    assert assembler.add("k", one[0]) is None
    assert assembler.add("k", two[1]) is None  # other sequence: message 1 is dropped
    assert assembler.add("k", one[1]) is None  # nothing open any more
    assert assembler.add("k", two[0]) is None
    assert assembler.add("k", one[0]) is None  # a new first frame restarts
    assert assembler.add("k", one[1]) is None
    assert assembler.add("k", one[2]) == b"1" * 15
    assert assembler.dropped == 2


def test_join_rejects_incomplete_or_excess_frames():
    frames = fast_packet_frames(bytes(20))
    with pytest.raises(ValueError):
        join_fast_packet(frames[:-1])
    with pytest.raises(ValueError):
        join_fast_packet(frames + frames[-1:])


def test_frame_packing():
    raw = n2k.pack_frame(0x1DF01123, b"\x60\xea")
    assert len(raw) == 16
    frame = n2k.unpack_frame(raw)
    assert frame == n2k.Frame(0x1DF01123, b"\x60\xea", extended=True)
    assert str(frame) == "1DF01123#60EA"
    std = n2k.unpack_frame(n2k.pack_frame(0x123, b"\x11", extended=False))
    assert std == n2k.Frame(0x123, b"\x11", extended=False)
    assert str(std) == "123#11"
    with pytest.raises(ValueError):
        n2k.pack_frame(0x800, b"", extended=False)
    with pytest.raises(ValueError):
        n2k.pack_frame(0x123, bytes(9))


def test_transport_frames():
    assert transport_cm(TP_RTS, 126208, size=20, packets=3) == bytes.fromhex("10140003FF00ED01")
    assert transport_cm(TP_CTS, 60928, packets=2, next_packet=1) == bytes.fromhex("110201FFFF00EE00")
    assert transport_cm(TP_BAM, 126464, size=9, packets=2) == bytes.fromhex("20090002FF00EE01")
    assert transport_cm(TP_ABORT, 126996) == bytes.fromhex("FFFFFFFFFF14F001")
    assert transport_packets(bytes(range(1, 10))) == [bytes([1, 1, 2, 3, 4, 5, 6, 7]),
                                                      bytes([2, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF])]
    assert len(transport_packets(bytes(1785))) == 255
    with pytest.raises(ValueError):
        transport_packets(bytes(1786))
