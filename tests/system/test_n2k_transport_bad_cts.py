"""A peer that answers the daemon's ISO transport sessions with clear-to-sends for packets the
session does not have gets none of them: the real daemon (`qel -c vcan0`) in the box, and a raw
CAN peer (0x26, with an address claim of its own) that asks for the PGN lists through RTS/CTS.

For each kind of clear-to-send below, the peer asks for the lists (two sessions, one per list,
the first of 6 packets) and answers the first request to send with 12 copies of it at once:

- 255 packets from packet 0 (packets are numbered from 1);
- 255 packets from packet 7, past the session's last;
- 255 packets from packet 1, more than the session has.

Each session the copies meet ends at the first with an abort, reason 7 (bad sequence number), and
no data packet reaches the peer; the copies after the second abort find no session. Then the
kernel's j1939 stack at another address asks for the lists and gets both, as ever.
"""

import pytest

from test_n2k_conformance import RECEIVE, TRANSMIT
from test_qel_bus import require_qel, scenario_report, unit_files

PEER = 0x26
J1939_PEER = 0x27
KINDS = [("from packet 0", 255, 0), ("past the last", 255, 7), ("more than the session has", 255, 1)]

SCENARIO = r'''
import json, socket, time
import n2k
from n2k import TP_ABORT, TP_CM, TP_DT, TP_RTS, TP_CTS, transport_cm
from box import scaled
from link_node import BusWatcher
from road import stop_daemon, wait_for_log
from transport_peer import GROUP_FUNCTION, PGN_LIST, QEL_OUT, REQUEST_LISTS, claim, send_request_lists, start_qel, transport_log

PEER = 0x26
J1939_PEER = 0x27
KINDS = %(kinds)r
COPIES = 12
report = {"kinds": []}

watcher = BusWatcher("vcan0")
proc = None
try:
    proc, address = start_qel(watcher)
    report["address"] = address
    peer = n2k.CanSocket("vcan0")
    claim(peer, PEER, 0x1026)
    to_daemon = n2k.encode_id(TP_CM, PEER, 6, address)

    def from_daemon(timeout):
        """The daemon's next transport frame to the peer: ("cm" or "dt", data as hex), or None when
        none comes within `timeout` seconds."""
        names = {TP_CM: "cm", TP_DT: "dt"}
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                frame = peer.recv(left)
            except (socket.timeout, TimeoutError):
                return None
            if not frame.extended:
                continue
            ident = n2k.decode_id(frame.can_id)
            if ident.source == address and ident.destination == PEER and ident.pgn in names:
                return names[ident.pgn], frame.data.hex()
        return None

    for name, count, next_packet in KINDS:
        report["step"] = name
        send_request_lists(peer, PEER, address)
        while True:
            frame = from_daemon(scaled(5))
            if frame is None:
                raise TimeoutError("no request to send")
            if frame[0] == "cm" and int(frame[1][:2], 16) == TP_RTS:
                break
        kind = {"name": name, "rts": frame[1], "frames": []}
        for _ in range(COPIES):
            peer.send(to_daemon, transport_cm(TP_CTS, PGN_LIST, packets=count, next_packet=next_packet))
        # What the daemon sends the peer until both sessions have ended and a second has passed
        # without a word (a node that answered the copies would still be sending packets).
        aborts = 0
        while (frame := from_daemon(1.0 if aborts >= 2 else scaled(5))) is not None:
            kind["frames"].append(frame)
            if frame[0] == "cm" and int(frame[1][:2], 16) == TP_ABORT:
                aborts += 1
        report["kinds"].append(kind)

    report["step"] = "aborts logged"
    report["logged"] = wait_for_log("asked for packets 0 to 254 of 6, session aborted.", 10, log=QEL_OUT)

    # The kernel's j1939 stack asks for the lists as any receiver would.
    report["step"] = "j1939 peer"
    j1939 = socket.socket(socket.PF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
    j1939.bind(("vcan0", socket.J1939_NO_NAME, socket.J1939_NO_PGN, J1939_PEER))
    j1939.settimeout(scaled(5))
    j1939.sendto(REQUEST_LISTS, ("vcan0", socket.J1939_NO_NAME, GROUP_FUNCTION & 0x3FF00, address))
    report["lists"] = n2k.j1939_messages(j1939, PGN_LIST, address, 2)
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
    return scenario_report(SCENARIO % {"kinds": KINDS}, files=unit_files(), modules=["can-j1939"], timeout=150)


def abort(reason: int) -> str:
    """The daemon's abort of a PGN list session (as hex)."""
    return f"ff{reason:02x}ffffff00ee01"


def failure(report) -> str:
    return f"{report.get('error')} at {report.get('step')}; kinds: {report['kinds']}; log: {report['log'][-8:]}"


def test_a_clear_to_send_outside_the_session_draws_no_packet_and_ends_it(report):
    assert "error" not in report, failure(report)
    assert report["rc"] == 0, report["log"]
    assert [kind["name"] for kind in report["kinds"]] == [name for name, _, _ in KINDS]
    for kind in report["kinds"]:
        # The transmit list's session (6 packets), then the receive list's.
        assert kind["rts"] == "10250006ff00ee01", kind
        packets = [data for what, data in kind["frames"] if what == "dt"]
        assert packets == [], kind
        # Each session ends at the first copy it meets; the receive list's session starts in the
        # transmit list's place and meets the next copy. Nothing else goes to the peer.
        size = len(RECEIVE) // 2
        receive_rts = (bytes([0x10]) + size.to_bytes(2, "little") + bytes([(size + 6) // 7])).hex() + "ff00ee01"
        assert kind["frames"] == [["cm", abort(7)], ["cm", receive_rts], ["cm", abort(7)]], kind
    assert report["logged"], report["log"]
    assert not [line for line in report["log"] if "timed out" in line or "kept going" in line], report["log"]


def test_a_well_behaved_receiver_still_gets_the_lists(report):
    assert "error" not in report, failure(report)
    assert report["lists"] == [TRANSMIT, RECEIVE], report["lists"]
