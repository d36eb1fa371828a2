"""Six peers holding the daemon's ISO transport sessions cannot keep a seventh out: the real
daemon (`qel -c vcan0`) in the box; six raw CAN peers (each claims an address of its own) ask for
the PGN lists through RTS/CTS four times a second each, so that the daemon keeps queuing transfers
to them, and hold every session the daemon opens to them with a clear-to-send for no packets,
repeated four times a second. That keeps the daemon's 32 transfers full (eight per peer at most).
After 8 s of it, the kernel's j1939 stack at another address asks for the PGN lists 15 times, one
request every 4 s for 60 s, and must get both lists every time.

The daemon shares its transfers fairly: when all are taken, the peer holding the most gives up
its oldest waiting transfer (logged like a refused one), so a peer holding fewer always gets in.

Takes about 80 s (the attack's 68 s are figures of their own, not wait bounds); one ctest entry
of its own, run beside the others.
"""

import pytest

from test_n2k_conformance import RECEIVE, TRANSMIT
from test_qel_bus import require_qel, scenario_report, unit_files

PEER = 0x23
ROUNDS = 15

SCENARIO = r'''
import json, socket, threading, time
import n2k
from n2k import TP_ABORT, TP_RTS
from box import scaled
from link_node import BusWatcher
from road import stop_daemon
from transport_peer import GROUP_FUNCTION, PGN_LIST, REQUEST_LISTS, claim, hold, send_request_lists, session_frames, start_qel, transport_log

PEER = 0x23
ATTACK = 60.0     # seconds: the attack's length, not a wait bound
ROUND = 4.0       # seconds between two requests of the j1939 peer
ROUNDS = 15
report = {}

watcher = BusWatcher("vcan0")
proc = None
stop = threading.Event()
lock = threading.Lock()
holders = {}
try:
    proc, address = start_qel(watcher)
    report["address"] = address

    # Six holding peers on one raw socket, each with an address (and NAME) of its own.
    bus = n2k.CanSocket("vcan0", timeout=None)
    addresses = [a for a in range(0x30, 0x40) if a not in (address, PEER)][:6]
    for index, peer in enumerate(addresses):
        claim(bus, peer, 0x1000 + index)
        holders[peer] = {"held": None, "requests": 0, "rts": 0, "aborts": 0, "busy": 0}

    def refused(peer, control, pgn):
        if control == 3 and pgn == PGN_LIST:  # cannot respond: asked again later, it may be answered
            with lock:
                holders[peer]["busy"] += 1

    def listen():
        for peer, control, pgn in session_frames(bus, address, holders, stop, refused):
            with lock:
                if control == TP_RTS and pgn == PGN_LIST:
                    holders[peer]["held"] = pgn
                    holders[peer]["rts"] += 1
                    hold(bus, peer, address, pgn)
                elif control == TP_ABORT and pgn == PGN_LIST:
                    holders[peer]["held"] = None
                    holders[peer]["aborts"] += 1

    def keep_holding():
        while not stop.wait(0.25):
            with lock:
                for peer, state in holders.items():
                    if state["held"] is not None:
                        hold(bus, peer, address, state["held"])

    def keep_asking():
        """Each peer asks for the lists four times a second."""
        turn = 0
        while not stop.wait(0.25 / len(addresses)):
            peer = addresses[turn % len(addresses)]
            turn += 1
            with lock:
                send_request_lists(bus, peer, address)
                holders[peer]["requests"] += 1

    for target in (listen, keep_holding, keep_asking):
        threading.Thread(target=target, daemon=True).start()
    start = time.monotonic()
    # Not scaled: the daemon's 5 s limits are what fills its transfers.
    time.sleep(8.0)

    # The j1939 peer: the kernel's stack with the static address 0x23.
    j1939 = socket.socket(socket.PF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
    j1939.bind(("vcan0", socket.J1939_NO_NAME, socket.J1939_NO_PGN, PEER))
    rounds = []
    first = time.monotonic()
    for index in range(ROUNDS):
        # Whatever came late for an earlier round does not count for this one.
        j1939.setblocking(False)
        try:
            while True:
                j1939.recvfrom(2048)
        except BlockingIOError:
            pass
        asked = time.monotonic()
        j1939.settimeout(scaled(3.5))
        j1939.sendto(REQUEST_LISTS, ("vcan0", socket.J1939_NO_NAME, GROUP_FUNCTION & 0x3FF00, address))
        try:
            lists = n2k.j1939_messages(j1939, PGN_LIST, address, 2)
            rounds.append({"lists": lists, "seconds": round(time.monotonic() - asked, 3)})
        except (socket.timeout, TimeoutError):
            rounds.append({"lists": None, "seconds": None})
        time.sleep(max(0.0, first + (index + 1) * ROUND - time.monotonic()))
    time.sleep(max(0.0, start + ATTACK - time.monotonic()))
    report["attack_seconds"] = round(time.monotonic() - start, 1)
    report["rounds"] = rounds
except Exception as e:
    report["error"] = repr(e)[:600]
finally:
    stop.set()
    report["rc"] = stop_daemon(proc, 15) if proc else "not started"
    log = transport_log()
    # Drops are logged at most once a second, each line counting those left out since the one before.
    report["full"] = sum(1 + int(line.split(" (")[1].split()[0]) if " more dropped since" in line else 1
                         for line in log if "32 transfers waiting" in line)
    report["to_peer_dropped"] = [line for line in log if f"to {PEER} " in line][:5]
    report["log_tail"] = log[-6:]
    with lock:
        report["holders"] = {str(peer): {k: v for k, v in state.items() if k != "held"}
                             for peer, state in holders.items()}
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    require_qel()
    return scenario_report(SCENARIO, files=unit_files(), modules=["can-j1939"], timeout=180)


def test_six_peers_holding_their_sessions_do_not_keep_a_seventh_out(report):
    assert "error" not in report, f"{report.get('error')}; log: {report.get('log_tail')}"
    assert report["rc"] == 0, report["log_tail"]
    assert report["address"] != PEER
    # The attack was real: the six held sessions (each cut at 5 s and the next one held again),
    # and kept the daemon's transfers full for the whole minute.
    assert report["attack_seconds"] >= 60, report
    assert len(report["holders"]) == 6
    for peer, state in report["holders"].items():
        assert state["rts"] >= 5 and state["aborts"] >= 4, (peer, report["holders"])
        # Its requests the daemon dropped were turned down on the bus (ISO acknowledgement, cannot respond).
        assert state["busy"] >= 1, (peer, report["holders"])
    assert report["full"] >= 100, report["log_tail"]
    # Each transfer dropped for the full pool was one more turned down, besides those refused for
    # a peer's own eight (a frame or two may be missed by a busy socket).
    assert sum(state["busy"] for state in report["holders"].values()) >= report["full"] * 0.9, report["holders"]
    # The j1939 peer got both lists every time, and nothing for it was dropped.
    got = [entry for entry in report["rounds"] if entry["lists"] == [TRANSMIT, RECEIVE]]
    assert len(got) == ROUNDS, (f"{len(got)} of {ROUNDS} rounds got both lists: {report['rounds']}; "
                                f"log: {report['log_tail']}")
    assert report["to_peer_dropped"] == [], report["to_peer_dropped"]
