"""One peer cannot starve another of the daemon's ISO transport sessions: the real daemon
(`qel -c vcan0`) in the box, a raw CAN peer (0x24) that asks for the PGN lists through RTS/CTS
twenty times (forty answers queued for it) and holds every session the daemon opens to it with a
clear-to-send for no packets, repeated four times a second, and beside it the kernel's own j1939
stack (0x23) asking for the PGN lists once.

The daemon keeps at most eight transfers for the holding peer (dropping the rest with a log
line), so the j1939 peer gets both its lists; it ends the held session 5 s after its request to
send with an abort (reason 3, time-out), starts the next transfer waiting for that peer, and drops
waiting transfers that have not started 5 s after their creation.
"""

import pytest

from test_n2k_conformance import RECEIVE, TRANSMIT
from test_qel_bus import require_qel, scenario_report, unit_files

HOG = 0x24
PEER = 0x23

SCENARIO = r'''
import json, queue, socket, threading, time
import n2k
from n2k import TP_CM, TP_DT, TP_RTS, TP_CTS, TP_EOM, TP_ABORT, transport_cm, transport_packets
from box import scaled
from link_node import BusWatcher
from road import stop_daemon, wait_for_log
from transport_peer import GROUP_FUNCTION, PGN_LIST, QEL_OUT, REQUEST_LISTS, hold, session_frames, start_qel, transport_log

HOG, PEER = 0x24, 0x23
report = {}

def to_hog(frames, address):
    """(time, kind, data) of the daemon's requests to send, aborts and data packets to the hog."""
    kinds = {TP_RTS: "rts", TP_ABORT: "abort"}
    sent = []
    for stamp, can_id, data in frames:
        ident = n2k.decode_id(can_id) if can_id >= 0 else None
        if ident is None or ident.source != address or ident.destination != HOG:
            continue
        if ident.pgn == TP_DT:
            sent.append((stamp, "packet", data.hex()))
        elif ident.pgn == TP_CM and data[0] in kinds:
            sent.append((stamp, kinds[data[0]], data.hex()))
    return sent

watcher = BusWatcher("vcan0")
proc = None
stop = threading.Event()
try:
    proc, address = start_qel(watcher)
    report["address"] = address

    # The holding peer: answers each request to send of the daemon with a clear-to-send for no
    # packets and repeats it every 0.25 s (the daemon's hold time-out is 1.05 s); hands the
    # daemon's answers to its own requests to the main thread.
    hog = n2k.CanSocket("vcan0", timeout=None)
    held = {"pgn": None}
    answers = queue.Queue()
    def listen():
        for _, control, pgn in session_frames(hog, address, (HOG,), stop):
            if control == TP_RTS:
                held["pgn"] = pgn
                hold(hog, HOG, address, pgn)
            elif control == TP_ABORT:
                held["pgn"] = None
            elif pgn == GROUP_FUNCTION and control in (TP_CTS, TP_EOM):
                answers.put(control)
    def keep_holding():
        while not stop.wait(0.25):
            pgn = held["pgn"]
            if pgn is not None:
                hold(hog, HOG, address, pgn)
    threading.Thread(target=listen, daemon=True).start()
    threading.Thread(target=keep_holding, daemon=True).start()

    def answer(control):
        while True:
            got = answers.get(timeout=scaled(10))
            if got == control:
                return
    def ask_for_lists():
        """One request group function for the PGN lists, through RTS/CTS (11 bytes, 2 packets)."""
        packets = transport_packets(REQUEST_LISTS)
        hog.send(n2k.encode_id(TP_CM, HOG, 6, address),
                 transport_cm(TP_RTS, GROUP_FUNCTION, size=len(REQUEST_LISTS), packets=len(packets)))
        answer(TP_CTS)
        for packet in packets:
            hog.send(n2k.encode_id(TP_DT, HOG, 6, address), packet)
        answer(TP_EOM)

    # 1. The first request: the daemon opens a session for the transmit list and the hog holds it.
    report["step"] = "first request"
    ask_for_lists()
    watcher.wait_until(lambda frames: to_hog(frames, address))
    # Not scaled: this is node time against the daemon's fixed 5 s, so that the transfers queued
    # next are still waiting (not aged out) when the held session is cut.
    time.sleep(2.0)
    # 2. Nineteen more: 38 answers for the hog, beyond its share.
    report["step"] = "flood"
    for _ in range(19):
        ask_for_lists()

    # 3. The kernel's j1939 stack asks for the lists (11 bytes: it sends them with RTS/CTS).
    report["step"] = "the j1939 peer's lists"
    j1939 = socket.socket(socket.PF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
    j1939.bind(("vcan0", socket.J1939_NO_NAME, socket.J1939_NO_PGN, PEER))
    j1939.settimeout(scaled(15))
    j1939.sendto(REQUEST_LISTS, ("vcan0", socket.J1939_NO_NAME, GROUP_FUNCTION & 0x3FF00, address))
    report["lists"] = n2k.j1939_messages(j1939, PGN_LIST, address, 2)

    # 4. The held session is cut, and the next transfer to the hog starts (and is held in turn).
    report["step"] = "the held session's end"
    def next_after_abort(frames):
        kinds = [kind for _, kind, _ in to_hog(frames, address)]
        return "abort" in kinds and "rts" in kinds[kinds.index("abort"):]
    sent = to_hog(watcher.wait_until(next_after_abort, 20), address)
    report["first_rts_stamp"] = sent[0][0]
    report["first_abort_stamp"] = next(stamp for stamp, kind, _ in sent if kind == "abort")
    if not wait_for_log("not started within 5000 ms", 20, log=QEL_OUT):
        raise TimeoutError("no waiting transfer aged out")
    del report["step"]
except Exception as e:
    report["error"] = repr(e)[:600]
finally:
    stop.set()
    report["rc"] = stop_daemon(proc, 15) if proc else "not started"
    report["log"] = transport_log()
    report["hog"] = [[kind, data] for _, kind, data in to_hog(watcher.frames(), report.get("address"))]
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    require_qel()
    return scenario_report(SCENARIO, files=unit_files(), modules=["can-j1939"], timeout=240)


def failure(report) -> str:
    return f"{report.get('error')} at {report.get('step')}; hog: {report['hog'][:6]}; log: {report['log'][-6:]}"


def test_a_peer_holding_its_sessions_does_not_starve_another(report):
    assert "error" not in report, failure(report)
    assert report["rc"] == 0, report["log"]
    assert report["address"] not in (HOG, PEER)
    # The j1939 peer got both lists while the hog held on, and nothing for it was dropped.
    assert report["lists"] == [TRANSMIT, RECEIVE]
    assert not [line for line in report["log"] if f"to {PEER} dropped" in line], report["log"]
    # The hog's answers beyond its eight were dropped, and said so.
    assert any(f"8 transfers to {HOG} waiting; PGN 126464 dropped." in line for line in report["log"]), report["log"]


def test_a_held_session_is_aborted_after_5_s_and_the_next_starts(report):
    assert "error" not in report, failure(report)
    hog = report["hog"]
    kinds = [kind for kind, _ in hog]
    # The first session (the transmit list, 37 bytes in 6 packets) was held, never cleared.
    assert hog[0] == ["rts", "10250006ff00ee01"], hog
    assert "packet" not in kinds, hog
    # Its end: an abort for a time-out (reason 3) for the PGN, then the next request to send.
    first_abort = kinds.index("abort")
    assert kinds[:first_abort] == ["rts"], hog
    assert hog[first_abort][1] == "ff03ffffff00ee01"
    assert kinds[first_abort + 1] == "rts", hog
    # 5 s from the request to send on the bus (the daemon measures from just before it); a loaded
    # machine makes it later, never earlier.
    held = report["first_abort_stamp"] - report["first_rts_stamp"]
    assert held >= 4.95, held
    assert any("PGN 126464 to 36 kept going past 5000 ms, session aborted." in line for line in report["log"])
    assert any("PGN 126464 to 36 not started within 5000 ms, transfer dropped." in line
               for line in report["log"]), report["log"]
