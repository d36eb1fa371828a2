"""The real daemon against independent NMEA 2000 / J1939 peers inside the box: the kernel's own
j1939 stack (a CAN_J1939 socket, module can-j1939) and raw CAN sockets beside it.

One run of `qel -c vcan0` shows, in this order:
- vcan0 (up, and without a bit rate of its own) is neither taken down nor brought up by the daemon:
  a raw socket opened before the start sees no "network down", and `ip monitor` sees no change;
- a request group function for the PGN lists that the j1939 peer sends to the node (11 bytes, so
  the kernel sends it with RTS/CTS) is answered with both lists through RTS/CTS, one session after
  the other, and the kernel receives both;
- the same request sent to every node (the kernel announces it with BAM) is answered by two
  broadcasts whose frames leave at least 50 ms apart;
- an ISO request to every node for a PGN the node does not offer gets no NAK; the same request to
  the node does;
- the product information answers at priority 6; the re-sync after a display bridge's announcement
  asks with ISO requests at priority 6 and request group functions at priority 3;
- when every address is taken by lower NAMEs the node claims 254, answers an ISO request for its
  claim from 254 (cannot claim), and takes the address commanded for its NAME (BAM from the kernel).
"""

import pytest

from test_qel_bus import manufacturer_word, require_qel, scenario_report, unit_files

PEER = 0x23
PGN_LIST = 126464
COMMANDED = 77

SCENARIO = r'''
import errno, json, os, signal, socket, subprocess, sys, threading, time
import n2k
from box import scaled
from link_node import BusWatcher, proprietary_crc
from road import claimed_address, wait_for_claims

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
PEER = 0x23
PGN_LIST = 126464
COMMANDED = 77
report = {}

def wait(condition, timeout, what):
    """Waits for the condition up to ``timeout`` seconds (scaled); TimeoutError(what) after."""
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)

def node_frames(after=0):
    return [(stamp, n2k.decode_id(can_id), data) for stamp, can_id, data in watcher.frames()[after:]
            if can_id >= 0 and n2k.decode_id(can_id).source == report.get("address")]

def claims(source, after=0):
    return [data for stamp, can_id, data in watcher.frames()[after:]
            if can_id >= 0 and n2k.decode_id(can_id).pgn == 60928 and n2k.decode_id(can_id).source == source]

# Before the daemon: a raw socket on vcan0, and a watch on the interface's state.
early = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
early.bind(("vcan0",))
early.setblocking(False)
monitor = subprocess.Popen(["ip", "-o", "monitor", "link", "dev", "vcan0"], stdout=subprocess.PIPE, text=True)
watcher = BusWatcher("vcan0")

def early_saw_network_down():
    while True:
        try:
            early.recv(16)
        except BlockingIOError:
            return False
        except OSError as e:
            return e.errno == errno.ENETDOWN

out = open("/tmp/qel.out", "w")
proc = subprocess.Popen([QEL, "-c", "vcan0", "-t"], stdout=out, stderr=subprocess.STDOUT)
try:
    report["address"] = address = claimed_address(watcher, 40)
    if address is None:
        raise TimeoutError("no claim")
    report["name"] = claims(address)[0].hex()
    if wait_for_claims(watcher, 2, 10) != address:
        raise TimeoutError("no second claim")
    time.sleep(0.3)
    report["network_down_at_start"] = early_saw_network_down()

    # The j1939 peer: the kernel's stack with the static address 0x23.
    j1939 = socket.socket(socket.PF_CAN, socket.SOCK_DGRAM, socket.CAN_J1939)
    j1939.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    j1939.bind(("vcan0", socket.J1939_NO_NAME, socket.J1939_NO_PGN, PEER))
    j1939.settimeout(scaled(15))
    request_lists = bytes([0x00]) + PGN_LIST.to_bytes(3, "little") + b"\xff" * 6 + b"\x00"

    # 1. Addressed: RTS/CTS both ways.
    mark = len(watcher.frames())
    j1939.sendto(request_lists, ("vcan0", socket.J1939_NO_NAME, 126208 & 0x3FF00, address))
    report["rts_lists"] = n2k.j1939_messages(j1939, PGN_LIST, address, 2)
    # The watcher reads on a thread of its own and may still be behind the j1939 socket: wait until
    # it holds both requests to send and the 6 + 6 packets (37 and 40 bytes).
    def to_peer(pgn, first=None):
        return [d for _, i, d in node_frames(mark)
                if i.pgn == pgn and i.destination == PEER and (first is None or d[0] == first)]
    wait(lambda: len(to_peer(60416, 0x10)) >= 2 and len(to_peer(60160)) >= 12, 10, "the watcher missed the lists")
    report["rts_frames"] = [[i.pgn, i.destination, d.hex()] for _, i, d in node_frames(mark)
                            if i.pgn in (60416, 60160)]

    # 2. To every node: the kernel announces the request (BAM), the node answers by broadcast.
    time.sleep(0.5)
    mark = len(watcher.frames())
    j1939.sendto(request_lists, ("vcan0", socket.J1939_NO_NAME, 126208 & 0x3FF00, 0xFF))
    def bam_frames():
        return [(t, i.pgn, d.hex()) for t, i, d in node_frames(mark)
                if i.pgn in (60416, 60160) and i.destination == 255]
    # Two announcements and 6 + 6 packets (37 and 40 bytes).
    wait(lambda: len(bam_frames()) >= 2 + 6 + 6, 30, "no broadcast lists")
    report["bam_frames"] = bam_frames()

    # 3. ISO request for an unknown PGN: to every node, then to the node.
    peer = n2k.CanSocket("vcan0")
    mark = len(watcher.frames())
    peer.send(n2k.encode_id(59904, PEER, 6, 255), bytes([0x06, 0xFD, 0x01]))
    peer.send(n2k.encode_id(59904, PEER, 6, address), bytes([0x06, 0xFD, 0x01]))
    wait(lambda: any(i.pgn == 59392 for _, i, _ in node_frames(mark)), 10, "no NAK")
    report["naks"] = [[i.destination, d.hex()] for _, i, d in node_frames(mark) if i.pgn == 59392]

    # 4. The product information, asked for at priority 3.
    mark = len(watcher.frames())
    peer.send(n2k.encode_id(59904, PEER, 3, address), bytes([0x14, 0xF0, 0x01]))
    wait(lambda: sum(1 for _, i, _ in node_frames(mark) if i.pgn == 126996) >= 20, 10, "no product information")
    report["product_priorities"] = sorted({i.priority for _, i, _ in node_frames(mark) if i.pgn == 126996})

    # 5. A display bridge announces its service: the core re-syncs the bus with an ISO request and
    # asks for the alerts with request group functions.
    mark = len(watcher.frames())
    announcement = bytearray(bytes.fromhex(sys.argv[1]) + b"\xff\xff" + (400000).to_bytes(3, "little")
                             + bytes([0x05, 0xFF, 0, 1, 0]) + (0x1234ABCD).to_bytes(4, "little") + bytes([1]))
    announcement[2:4] = (proprietary_crc(bytes(announcement)) & 0xFFFF).to_bytes(2, "little")
    peer.send_message(126720, bytes(announcement), source=PEER, priority=7, fast=True)
    def requests():
        return [(i.pgn, i.priority) for _, i, d in node_frames(mark)
                if i.pgn == 59904 or (i.pgn == 126208 and d[0] & 0x1F == 0 and d[1] > 6 and d[2] == 0x00)]
    wait(lambda: {pgn for pgn, _ in requests()} == {59904, 126208}, 30, "no re-sync requests")
    report["request_priorities"] = sorted(set(requests()))

    # 6. Every address is taken by a lower NAME: each claim of the node is answered at once (within
    # its 250 ms wait; a slower answer lets the claim succeed, and the search starts a new round).
    # The main thread only waits meanwhile, so that the answers are quick.
    responder = n2k.CanSocket("vcan0", timeout=0.5)
    name = bytes.fromhex(report["name"])
    failed = threading.Event()
    def respond():
        while not failed.is_set():
            try:
                frame = responder.recv()
            except (socket.timeout, TimeoutError):
                continue
            if not frame.extended or frame.data != name or (frame.can_id >> 8) & 0x3FF00 != 0xEE00:
                continue
            source = frame.can_id & 0xFF
            if source == 254:
                failed.set()
            elif source < 252:
                responder.send(n2k.encode_id(60928, source, 6, 255), bytes(8))
    helper = threading.Thread(target=respond, daemon=True)
    helper.start()
    responder.send(n2k.encode_id(60928, address, 6, 255), bytes(8))
    if not failed.wait(scaled(240)):
        raise TimeoutError("no claim of 254")
    helper.join(2)
    # The responder saw the claim of 254 first; the watcher holds every claim once it has it too.
    wait(lambda: len(claims(254)) >= 1, 10, "the watcher missed the claim of 254")
    report["tried"] = len({n2k.decode_id(c).source for _, c, d in watcher.frames()
                           if c >= 0 and n2k.decode_id(c).pgn == 60928 and d.hex() == report["name"]
                           and n2k.decode_id(c).source < 252})
    time.sleep(0.3)
    mark = len(watcher.frames())
    peer.send(n2k.encode_id(59904, PEER, 6, 255), bytes([0x00, 0xEE, 0x00]))
    wait(lambda: len(claims(254, mark)) >= 1, 10, "no cannot-claim answer")
    report["cannot_claim"] = [d.hex() for d in claims(254, mark)]

    # 7. The commanded address for the node's NAME, as the kernel sends it (BAM, 9 bytes).
    mark = len(watcher.frames())
    command = bytes.fromhex(report["name"]) + bytes([COMMANDED])
    j1939.sendto(command, ("vcan0", socket.J1939_NO_NAME, 65240, 0xFF))
    wait(lambda: len(claims(COMMANDED, mark)) >= 3, 20, "no claim of the commanded address")
    report["commanded_claims"] = [d.hex() for d in claims(COMMANDED, mark)]
except Exception as e:
    report["error"] = repr(e)
    report["claim_sources"] = [n2k.decode_id(c).source for _, c, d in watcher.frames()
                               if c >= 0 and n2k.decode_id(c).pgn == 60928 and d.hex() == report.get("name")]
finally:
    proc.send_signal(signal.SIGINT)
    try:
        report["rc"] = proc.wait(scaled(15))
    except subprocess.TimeoutExpired:
        proc.kill()
        report["rc"] = "hung"
    time.sleep(0.3)
    report["network_down_at_end"] = early_saw_network_down()
    report["up_after"] = "UP" in json.loads(subprocess.run(["ip", "-j", "link", "show", "vcan0"],
                                             capture_output=True, text=True).stdout)[0]["flags"]
    monitor.terminate()
    report["monitor"] = monitor.communicate(timeout=scaled(5))[0].splitlines()
    report["log"] = open("/tmp/qel.out").read()[-4000:]
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    require_qel()
    return scenario_report(SCENARIO, args=[manufacturer_word().hex()], files=unit_files(), modules=["can-j1939"],
                           timeout=420)


def pgn_list(function: int, pgns: list) -> str:
    return (bytes([function]) + b"".join(p.to_bytes(3, "little") for p in pgns)).hex()


TRANSMIT = pgn_list(0, [60928, 59904, 59392, 126464, 126996, 126998, 126208, 126720, 60416, 60160, 126993, 126984])
RECEIVE = pgn_list(1, [60928, 59904, 126996, 65240, 126208, 126720, 60160, 60416, 126983, 126985, 126986, 127505,
                       127508])


def test_interface_left_up_and_undisturbed(report):
    assert "error" not in report, report
    assert report["rc"] == 0, report["log"]
    assert report["network_down_at_start"] is False
    assert report["network_down_at_end"] is False
    assert report["up_after"] is True
    assert report["monitor"] == []


def test_pgn_lists_reach_a_j1939_peer_through_rts_cts_one_session_at_a_time(report):
    assert report["rts_lists"] == [TRANSMIT, RECEIVE]
    # The node's transport frames: one request to send, its packets, then the next request.
    controls = [(pgn, int(data[:2], 16)) for pgn, destination, data in report["rts_frames"]
                if destination == PEER]
    requests = [i for i, c in enumerate(controls) if c == (60416, 0x10)]
    assert len(requests) == 2, controls
    first_packets = [c for c in controls[requests[0] + 1:requests[1]] if c[0] == 60160]
    assert len(first_packets) == 6   # 37 bytes of the transmit list
    assert all(c[0] == 60160 for c in controls[requests[1] + 1:])


def test_broadcast_frames_leave_at_least_50_ms_apart(report):
    frames = report["bam_frames"]
    announcements = [i for i, (_, pgn, data) in enumerate(frames) if pgn == 60416 and data.startswith("20")]
    assert len(announcements) == 2, frames
    gaps = [later[0] - earlier[0] for earlier, later in zip(frames, frames[1:])]
    # A lower bound only: a loaded machine makes the gaps longer, never shorter.
    assert min(gaps) >= 0.0495, gaps


def test_only_the_addressed_request_is_refused(report):
    assert report["naks"] == [[PEER, "01ffffffff06fd01"]]


def test_default_priorities(report):
    # The product information, the ISO request and the request group functions of the core.
    assert report["product_priorities"] == [6]
    assert report["request_priorities"] == [[59904, 6], [126208, 3]]


def test_cannot_claim_answer_and_commanded_address(report):
    # Every address from 0 to 251 was tried before giving up.
    assert report["tried"] == 252
    assert report["cannot_claim"] == [report["name"]]
    assert len(report["commanded_claims"]) >= 3
    assert set(report["commanded_claims"]) == {report["name"]}
