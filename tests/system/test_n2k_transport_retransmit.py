"""A receiver that lost a packet of the daemon's ISO transport session asks for it again, and gets
it: the real daemon (`qel -c vcan0`) in the box, and a raw CAN peer (0x25, with an address claim of
its own) that asks for the PGN lists through RTS/CTS.

- The transmit list (37 bytes, 6 packets): the peer clears all six, drops packet 3 as if it had
  never arrived, and clears 4 packets from 3 again; it gets 3 to 6 again, assembles the list and
  acknowledges it, and the daemon goes on with the next session (the receive list).
- The receive list: the peer clears it and then asks for packet 1 again, four times. The daemon
  sends it three times; the fourth ends the session with an abort, reason 5 (retransmit limit).
"""

import pytest

from test_n2k_conformance import RECEIVE, TRANSMIT
from test_qel_bus import require_qel, scenario_report, unit_files

RECEIVER = 0x25

SCENARIO = r'''
import json
import n2k
from n2k import TP_CM, TP_DT, TP_RTS, TP_CTS, TP_EOM, transport_cm
from link_node import BusWatcher
from road import stop_daemon, wait_for_log
from transport_peer import PGN_LIST, QEL_OUT, claim, send_request_lists, start_qel, transport_log

RECEIVER = 0x25
report = {"sessions": []}

watcher = BusWatcher("vcan0")
proc = None
try:
    proc, address = start_qel(watcher)
    report["address"] = address
    peer = n2k.CanSocket("vcan0")
    claim(peer, RECEIVER, 0x1025)
    to_daemon = n2k.encode_id(TP_CM, RECEIVER, 6, address)

    def from_daemon(kinds):
        """The next transport frame of the daemon to the receiver: ("cm", data) or ("dt", data)."""
        names = {TP_CM: "cm", TP_DT: "dt"}
        def match(frame):
            ident = n2k.decode_id(frame.can_id)
            return ident.source == address and ident.destination == RECEIVER and names.get(ident.pgn) in kinds
        frame = peer.recv_where(match, 5.0, f"{kinds} from the daemon")
        return names[n2k.decode_id(frame.can_id).pgn], frame.data

    def next_rts():
        """The daemon's next request to send to the receiver."""
        while True:
            _, data = from_daemon(("cm",))
            if data[0] == TP_RTS:
                return data

    def clear(count, next_packet):
        """Clears `count` packets from `next_packet` and returns what comes: the packets by
        sequence number, or the daemon's connection-management answer."""
        peer.send(to_daemon, transport_cm(TP_CTS, PGN_LIST, packets=count, next_packet=next_packet))
        packets = []
        while len(packets) < count:
            kind, data = from_daemon(("dt", "cm"))
            if kind == "cm":
                return packets, data.hex()
            packets.append(data)
        return packets, None

    # The request for the lists (RTS/CTS, 11 bytes in 2 packets, in one go).
    report["step"] = "request"
    send_request_lists(peer, RECEIVER, address)

    # 1. The transmit list; packet 3 is "lost" and asked for again with the rest.
    report["step"] = "transmit list"
    rts = next_rts()
    size, total = int.from_bytes(rts[1:3], "little"), rts[3]
    first, answer = clear(total, 1)
    kept = {data[0]: data[1:] for data in first if data[0] != 3}
    again, answer_again = clear(total - 2, 3)
    for data in again:
        kept[data[0]] = data[1:]
    payload = b"".join(kept[number] for number in sorted(kept))[:size]
    peer.send(to_daemon, transport_cm(TP_EOM, PGN_LIST, size=size, packets=total))
    report["sessions"].append({"rts": rts.hex(), "first": [d.hex() for d in first], "again": [d.hex() for d in again],
                               "answers": [answer, answer_again], "payload": payload.hex()})

    # 2. The receive list: cleared, then packet 1 asked for again four times.
    report["step"] = "receive list"
    rts = next_rts()
    total = rts[3]
    session = {"rts": rts.hex(), "first": [d.hex() for d in clear(total, 1)[0]], "repeats": []}
    for _ in range(4):
        got, answer = clear(1, 1)
        session["repeats"].append([[d.hex() for d in got], answer])
    report["sessions"].append(session)
    report["limit_logged"] = wait_for_log("asked again for packets sent more than 3 times, session aborted.", 10,
                                          log=QEL_OUT)
    del report["step"]
except Exception as e:
    report["error"] = repr(e)[:600]
finally:
    report["rc"] = stop_daemon(proc, 15) if proc else "not started"
    report["log"] = transport_log()
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    require_qel()
    return scenario_report(SCENARIO, files=unit_files(), timeout=120)


def packet_count(payload_hex: str) -> int:
    return (len(payload_hex) // 2 + 6) // 7


def request_to_send(payload_hex: str) -> str:
    """The daemon's request to send for a PGN list (as hex)."""
    size = len(payload_hex) // 2
    return (bytes([0x10]) + size.to_bytes(2, "little") + bytes([packet_count(payload_hex)])).hex() + "ff00ee01"


def failure(report) -> str:
    return f"{report.get('error')} at {report.get('step')}; sessions: {report['sessions']}; log: {report['log'][-6:]}"


def test_a_packet_asked_for_again_is_sent_again_and_the_transfer_completes(report):
    assert "error" not in report, failure(report)
    assert report["rc"] == 0, report["log"]
    transmit = report["sessions"][0]
    assert transmit["rts"] == request_to_send(TRANSMIT) == "10250006ff00ee01", transmit
    # All six, then 3 to 6 again, the same bytes.
    assert [packet[:2] for packet in transmit["first"]] == ["01", "02", "03", "04", "05", "06"], transmit
    assert transmit["again"] == transmit["first"][2:], transmit
    assert transmit["answers"] == [None, None], transmit
    assert transmit["payload"] == TRANSMIT
    # The acknowledgement ended it: the next session (the receive list) followed, and nothing was
    # cut or aborted before the repeats of the second session.
    assert report["sessions"][1]["rts"] == request_to_send(RECEIVE), report["sessions"][1]
    assert not [line for line in report["log"] if "timed out" in line or "kept going" in line], report["log"]


def test_asking_again_a_fourth_time_ends_the_session_with_an_abort(report):
    assert "error" not in report, failure(report)
    receive = report["sessions"][1]
    assert len(receive["first"]) == packet_count(RECEIVE), receive
    first_packet = receive["first"][0]
    # Three times packet 1 again; the fourth time an abort for the PGN, reason 5.
    assert receive["repeats"][:3] == [[[first_packet], None]] * 3, receive
    assert receive["repeats"][3] == [[], "ff05ffffff00ee01"], receive
    assert report["limit_logged"], report["log"]
