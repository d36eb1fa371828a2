"""Pages that do not read, inside the box: the real `qel -c vcan0` with as many pages on port 3000
as it serves (64), none of which reads what it is sent. A 65th page is told to try again later
(1013). 200 devices then claim addresses on the bus, and the pages keep asking for the data items,
whose answer (the match table and the list of 200 devices) goes to every page each time. What
waits unsent for all pages together must stay bounded: the daemon's memory (VmHWM, from /proc) may
grow by a few tens of MiB, not by 4 MiB a page. Once the pages have gone, a page that reads is
served in full.
"""


import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED

QEL = BUILD_DIR / "daemon" / "qel"
# What all pages' unsent data may add to the daemon's memory: the bound (16 MiB of payload), the
# allocator's share of small frames, and what the library holds of a write the socket did not take.
BUDGET_KIB = 48 * 1024

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

PROGRAM = r"""
import asyncio, base64, os, socket, subprocess, sys, time
import n2k
from box import scaled
from light_page import CLOSE, LightPage, client_frame
from link_node import BusWatcher
from road import QEL_LOG as LOG, claimed_address, memory, page_command, end_report, note_error, subscription, wait_for_log

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
PAGES, DEVICES, BUDGET_KIB = 64, 200, int(sys.argv[1])
ACK = client_frame(0x1, page_command(0x80, 0, []).encode())
ASK = client_frame(0x1, subscription([1]).encode())  # data item 1: the answer goes to every page

def open_page():
    # A small receive buffer, set before connecting: the page takes in next to nothing.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(scaled(20))
    sock.connect(("127.0.0.1", 3000))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(1)  # byte by byte: nothing after the response is taken in
        if not chunk:
            raise ConnectionError("handshake refused")
        response += chunk
    if not response.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(response[:100])
    return sock

# Reads until the server's close frame: its code (None when the stream ends without one).
def close_code(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    while True:
        while len(data) >= 2:
            length, offset = data[1] & 0x7F, 2
            if length >= 126:
                offset = 4 if length == 126 else 10
                length = int.from_bytes(data[2:offset], "big")
            if len(data) < offset + length:
                break
            if data[0] & 0x0F == CLOSE:
                return int.from_bytes(data[offset:offset + 2], "big")
            data = data[offset + length:]
        try:
            chunk = sock.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk

last_ack = 0.0

# Each page sends something at least twice a second (the keep-alive drops a page that has sent
# nothing between two of its pings); a page the daemon has closed leaves `live`.
def keep_alive(pages, live):
    global last_ack
    if time.monotonic() - last_ack < 0.5:
        return
    last_ack = time.monotonic()
    for i in sorted(live):
        try:
            pages[i].sendall(ACK)
        except OSError:
            live.discard(i)

report = {}
watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
try:
    report["started"] = wait_for_log("Websocket server started.")
    own = claimed_address(watcher)
    pages, live = [], set()
    for i in range(PAGES):
        pages.append(open_page())
        live.add(i)
        keep_alive(pages, live)
    report["opened"] = len(live)
    extra = open_page()
    report["extra"] = close_code(extra, scaled(10))
    extra.close()

    bus = n2k.CanSocket("vcan0", timeout=0.2)
    for i, address in enumerate([a for a in range(1, 252) if a != own][:DEVICES]):
        name = (1000 + i) | (999 << 21) | (130 << 40) | (25 << 49) | (4 << 60)
        bus.send_message(60928, name.to_bytes(8, "little"), source=address)
        keep_alive(pages, live)
        time.sleep(0.002)
    report["before"] = memory(qel.pid)

    # One page after the other asks for the data items, until the daemon has closed them all (or
    # has grown well past the budget: what it would take up without bound takes long to reach).
    asked, peak = 0, 0
    deadline = time.monotonic() + scaled(120)
    while live and time.monotonic() < deadline and peak - report["before"]["VmRSS"] < 2 * BUDGET_KIB:
        keep_alive(pages, live)
        if not live:
            break
        asker = sorted(live)[asked % len(live)]
        try:
            pages[asker].sendall(ASK)
        except OSError:
            live.discard(asker)
        asked += 1
        peak = max(peak, memory(qel.pid)["VmRSS"])
        time.sleep(0.05)
    report["after"] = memory(qel.pid)
    report["peak_rss"] = peak
    report["left"] = len(live)
    report["asked"] = asked
    for page in pages:
        page.close()
    log = open(LOG, errors="replace").read()
    report["dropped_own"] = log.count("bytes waiting; closing the connection")
    report["dropped_most"] = log.count("bytes waiting, the most of all connections")

    async def reader():
        kinds = []
        page = await LightPage.connect("127.0.0.1", 3000, lambda m, now: kinds.append([m["messagetype"], m["messagecmd"]]))
        deadline = time.monotonic() + scaled(30)
        while kinds.count([0x52, 3]) < DEVICES and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        page.close()
        return kinds
    if not live:
        kinds = asyncio.run(reader())
        report["reader_devices"] = kinds.count([0x52, 3])
        report["reader_orientation"] = kinds.count([0x30, 6])
except BaseException:
    note_error(report)
finally:
    end_report(report, qel)
"""


def test_unread_pages_hold_a_bounded_amount_of_memory():
    result = run_python_in_box(PROGRAM, args=[str(BUDGET_KIB)], timeout=400, memory="1200M")
    report = road.report_of(result)
    assert "error" not in report, report.get("error", "") + report.get("log", "")
    print(f"\nqel memory before the pages were sent to: {report['before']} KiB; after: {report['after']} KiB; "
          f"highest VmRSS seen: {report['peak_rss']} KiB; data-item requests: {report['asked']}; "
          f"pages closed for their own queue: {report['dropped_own']}, as the one with the most: "
          f"{report['dropped_most']}")
    # The daemon's connection bound, as it is configured.
    assert report["opened"] == 64
    assert report["extra"] == 1013
    grown = report["after"]["VmHWM"] - report["before"]["VmRSS"]
    assert grown < BUDGET_KIB, f"the daemon grew by {grown // 1024} MiB for pages that do not read"
    assert report["left"] == 0, "pages that do not read are still served"
    # The devices were there all along, and the daemon serves a page that reads.
    assert report["reader_orientation"] == 1
    assert report["reader_devices"] >= 200
    assert report["rc"] == 0
