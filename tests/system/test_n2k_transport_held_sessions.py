"""Six peers holding the daemon's ISO transport sessions cannot keep a seventh out: the real
daemon (`qel -c vcan0`) in the box; six raw CAN peers (each claims an address of its own) ask for
the PGN lists through RTS/CTS four times a second each, so that the daemon keeps queuing transfers
to them, and hold every session the daemon opens to them with a clear-to-send for no packets,
repeated four times a second. That keeps the daemon's 32 transfers full (eight per peer at most).
After 8 s of it, the kernel's j1939 stack at another address asks for the PGN lists 15 times, one
request every 4 s for 60 s, and must get both lists every time.

The daemon shares its transfers fairly: when all are taken, the peer holding the most gives up
its oldest waiting transfer (logged like a refused one), so a peer holding fewer always gets in.

The kernel's stack gives the daemon 750 to 1250 ms for each step of a session and then gives up
(the socket says "No route to host"); a box that the host leaves standing still misses that. A try
given up so is asked again, and counts where the box stood still for part of it (box.Stalls); a
box that stood still for a twentieth of the attack or more can neither keep the attack up nor meet
those time-outs, and the test skips there unless everything held all the same. A request turned
down fails on any host.

Takes about 80 s (the attack's 68 s are figures of their own, not wait bounds); one ctest entry
of its own, run beside the others.
"""

import pytest

from skips import environment_skip
from test_n2k_conformance import RECEIVE, TRANSMIT
from test_qel_bus import require_qel, scenario_report, unit_files

PEER = 0x23
ROUNDS = 15
# The share of the attack in which the box may stand still before a shortfall is the host's.
STOOD_STILL = 0.05
# Seconds a try of the j1939 peer that the kernel gave up must have seen the box stand still for
# the next try to count on a quiet host.
STALL_EXCUSE = 0.15

SCENARIO = r'''
import errno, json, socket, threading, time
import n2k
from n2k import TP_ABORT, TP_RTS
from box import Stalls, scaled
from link_node import BusWatcher
from road import stop_daemon
from transport_peer import GROUP_FUNCTION, PGN_LIST, REQUEST_LISTS, claim, hold, send_request_lists, session_frames, start_qel, transport_log

PEER = 0x23
ATTACK = 60.0     # seconds: the attack's length, not a wait bound
ROUND = 4.0       # seconds between two requests of the j1939 peer
ROUNDS = 15
# A request of the j1939 peer that the daemon turned down (an abort: busy, or no resources)
# fails. One whose session the kernel gave up otherwise (No route to host: its time-outs for the
# daemon's next step are 750 to 1250 ms; or the daemon asked for packets again too often, which it
# does when they come late), or whose lists did not come, is asked again, up to TRIES times in all,
# each try noting how long the box stood still meanwhile (box.Stalls).
REFUSED = ("EALREADY", "EMSGSIZE")
TRIES = 3
report = {}

watcher = BusWatcher("vcan0")
proc = None
stop = threading.Event()
lock = threading.Lock()
holders = {}
stalls = Stalls()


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
        entry = {"lists": None, "seconds": None, "timed_out": []}
        for _ in range(TRIES):
            # Whatever came late for an earlier try does not count for this one, nor does the error
            # the kernel keeps for a session of it that it gave up.
            j1939.setblocking(False)
            while True:
                try:
                    j1939.recvfrom(2048)
                except BlockingIOError:
                    break
                except OSError:
                    pass  # reported once
            asked = time.monotonic()
            j1939.settimeout(scaled(3.5))
            try:
                j1939.sendto(REQUEST_LISTS, ("vcan0", socket.J1939_NO_NAME, GROUP_FUNCTION & 0x3FF00, address))
                entry["lists"] = n2k.j1939_messages(j1939, PGN_LIST, address, 2)
                entry["seconds"] = round(time.monotonic() - asked, 3)
                break
            except (socket.timeout, TimeoutError, OSError) as error:
                failed = {"error": "timeout" if isinstance(error, (socket.timeout, TimeoutError))
                          else errno.errorcode.get(error.errno, str(error.errno)),
                          "seconds": round(time.monotonic() - asked, 3),
                          "stalled": stalls.lost(asked, time.monotonic())}
                if failed["error"] in REFUSED:
                    entry["failed"] = failed
                    break
                entry["timed_out"].append(failed)
        rounds.append(entry)
        time.sleep(max(0.0, first + (index + 1) * ROUND - time.monotonic()))
    time.sleep(max(0.0, start + ATTACK - time.monotonic()))
    report["attack_seconds"] = round(time.monotonic() - start, 1)
    report["attack_stalled"] = stalls.lost(start, time.monotonic())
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
    stalls.stop()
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
    print({k: v for k, v in report.items() if k not in ("rounds", "log_tail")})
    assert "error" not in report, f"{report.get('error')}; log: {report.get('log_tail')}"
    assert report["rc"] == 0, report["log_tail"]
    assert report["address"] != PEER
    timed_out = [entry["timed_out"] for entry in report["rounds"] if entry["timed_out"]]
    print(f"rounds asked again: {len(timed_out)}: {timed_out}")
    # A request turned down (the abort's reason busy or resources) is the daemon's fault on any host.
    refused = [entry["failed"] for entry in report["rounds"] if "failed" in entry]
    assert not refused, (refused, report["log_tail"])
    # A box that stood still for a good part of the attack (box.Stalls: a host that gives its
    # processor to others) can neither keep the attack up at its rate nor meet the kernel's time-outs
    # of 750 to 1250 ms: what fell short then is the machine's doing. All holds on a quiet host.
    stood_still = report["attack_stalled"] / report["attack_seconds"]
    if stood_still >= STOOD_STILL and not _attack_and_rounds_hold(report):
        environment_skip(f"the box stood still {report['attack_stalled']} s of the attack's "
                         f"{report['attack_seconds']} s: the host is too busy for this test")
    _check_attack_and_rounds(report)


def _attack_and_rounds_hold(report) -> bool:
    try:
        _check_attack_and_rounds(report)
    except AssertionError:
        return False
    return True


def _check_attack_and_rounds(report):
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
    # The j1939 peer got both lists every time, and nothing for it was dropped. A try the kernel
    # gave up before counts only where the box stood still for STALL_EXCUSE of it (the daemon did
    # not have the time to answer).
    got = [entry for entry in report["rounds"] if entry["lists"] == [TRANSMIT, RECEIVE]
           and all(try_["stalled"] >= STALL_EXCUSE for try_ in entry["timed_out"])]
    assert len(got) == ROUNDS, (f"{len(got)} of {ROUNDS} rounds got both lists: {report['rounds']}; "
                                f"log: {report['log_tail']}")
    assert report["to_peer_dropped"] == [], report["to_peer_dropped"]
