"""Pieces of the web road scenario shared by test_web_road.py and scripts/demo.py: the scripted
display bridge on a CAN interface inside the box, and small helpers.

Imported both on the host (manufacturer_word, node_messages, box_report, print_report, report_of,
percentile) and inside the box (Bridge, wait_for_log, wait_for_claims, claimed_address, stop_daemon,
avahi_browse).
"""

import glob
import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import n2k
from box import scaled
from link_node import proprietary_crc

BRIDGE = 0x23
NETWORK_MANAGEMENT = 400000
CHANNEL_STATUS = 400001
CONTROL_UPDATE = 400002
QEL_LOG = "/var/log/qel.log"


def manufacturer_word(build_dir) -> bytes:
    """The first two bytes of the daemon's proprietary messages, from the build's configuration."""
    cache = (Path(build_dir) / "CMakeCache.txt").read_text()
    code = int(re.search(r"^QEL_NMEA_MANUFACTURER_CODE:\w+=(\d+)", cache, re.M).group(1))
    return (code | (0x3 << 11) | (4 << 13)).to_bytes(2, "little")


def percentile(values: list, fraction: float) -> float:
    """The value below which `fraction` of the values lie (nearest rank), for the load scripts."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def wait_for_log(text, timeout=60, log=QEL_LOG):
    """Whether the log file shows ``text`` within ``timeout`` seconds (scaled)."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if os.path.exists(log) and text in open(log, errors="replace").read():
            return True
        time.sleep(0.1)
    return False


def log_text(log=QEL_LOG):
    """The daemon's log, the rolled-over files too (with debug logging on it can reach its size
    limit); empty before it is written."""
    text = ""
    for path in sorted(glob.glob(log + "*")):
        try:
            text += open(path, errors="replace").read()
        except OSError:
            pass
    return text


def master_lines(log=QEL_LOG):
    """The lines of the daemon's log that say it took its bus master for gone, or that it came back."""
    return [line for line in log_text(log).splitlines()
            if "No heartbeat from Service Provider" in line or "was gone and came back" in line]


def wait_bridge_taken(stub, pb2, checksum, timeout=40):
    """Waits up to ``timeout`` seconds (scaled) until the daemon has taken the bridge: the public
    API's key carries the bridge's configuration checksum. Whether it did."""
    import grpc
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        try:
            if stub.GetApiKey(pb2.ApiKeyRequest(clientKey="deck-panel"), timeout=4.5).configurationCrc == checksum:
                return True
        except grpc.RpcError:
            pass
        time.sleep(0.5)
    return False


def wait_for_claims(watcher, count=1, timeout=30):
    """Waits up to ``timeout`` seconds (scaled) until a BusWatcher has seen ``count`` address claims
    (PGN 60928) from the address of the latest claim; that address, or None when they did not come.

    The daemon claims an address twice before it sends anything else (the claim, and again 250 ms
    later as it takes it): count=2 waits until its claim is done. Any node's claims count, so a
    scenario waits for the daemon's before its own peers claim."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        sources = [n2k.decode_id(can_id).source for _, can_id, _ in watcher.frames()
                   if can_id >= 0 and n2k.decode_id(can_id).pgn == 60928]
        if sources and sources.count(sources[-1]) >= count:
            return sources[-1]
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def claimed_address(watcher, timeout=30):
    """The address of the latest address claim a BusWatcher has seen, waiting up to timeout
    seconds (scaled) for the first; None when none comes."""
    return wait_for_claims(watcher, 1, timeout)


def avahi_browse(options, timeout=10):
    """The records avahi-browse prints with ``options`` (which include -p), as lists of fields with
    the service's name unescaped; None when it did not finish within ``timeout`` seconds (scaled).

    With -rt avahi-browse waits for every resolve it started, and a service withdrawn while it is
    being resolved can leave that wait unfinished: a caller that waits for a state browses again."""
    try:
        out = subprocess.run(["avahi-browse", *options.split()], capture_output=True, text=True,
                             timeout=scaled(timeout)).stdout
    except subprocess.TimeoutExpired:
        return None
    records = []
    for line in out.splitlines():
        fields = line.split(";")
        if len(fields) >= 5:
            fields[3] = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), fields[3])
            records.append(fields)
    return records


def box_report(stdout):
    """The report a scenario in the box printed as its line "REPORT <json>", or None."""
    for line in stdout.splitlines():
        if line.startswith("REPORT "):
            return json.loads(line[len("REPORT "):])
    return None


def warn_if_short(what, asked, sent, unit=""):
    """Prints a plain WARNING line when a load script sent far below (under 90 % of) what was asked
    for: a loaded host or box could not keep up, and its figures are those of that lighter load,
    not a result for the load asked for. Whether it warned."""
    if asked <= 0 or sent >= 0.9 * asked:
        return False
    unit = f" {unit}" if unit else ""
    print(f"WARNING: {what}: sent {sent:g}{unit}, only {100 * sent / asked:.0f} % of the {asked:g}{unit} asked for; "
          "the figures above are those of this lighter load, not a result for the load asked for")
    return True


def print_report(stdout, stderr=""):
    """Prints the report of a load script's scenario, or the end of its output when it made none;
    the script's exit status."""
    report = box_report(stdout)
    if report is None:
        print(f"no report:\n{stdout[-3000:]}\n{stderr[-3000:]}")
        return 1
    print(json.dumps(report, indent=1))
    return 0


def report_of(result):
    """The report of a scenario's box run (see box.run_in_box); the test fails without one."""
    report = box_report(result.stdout)
    if report is None:
        import pytest  # host side only
        pytest.fail(f"no report (rc {result.rc}):\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
    return report


# A page of the graphics package on port 3000, for the scenarios inside the box.

def page_command(messagetype, messagecmd, data):
    """A page's command as it sends it."""
    return json.dumps({"messagetype": messagetype, "messagecmd": messagecmd, "size": len(data), "data": data})


def subscription(ids):
    """A page's subscription to data items."""
    data = [len(ids), 0]
    for i in ids:
        data += [i & 0xFF, i >> 8]
    return page_command(0x60, 1, data)


async def read_page(ws, frames):
    """Appends [time, type, command, data] of every message a page receives to frames, and answers
    the server's heartbeats as the pages do, until the connection closes."""
    import websockets
    try:
        async for text in ws:
            m = json.loads(text)
            frames.append([time.monotonic(), m["messagetype"], m["messagecmd"], m["data"]])
            if m["messagetype"] == 0x30 and m["messagecmd"] == 5:
                await ws.send(page_command(0x80, 0, []))
    except websockets.ConnectionClosed:
        pass


async def until(steps, name, predicate, timeout):
    """Waits up to timeout seconds (times the test time scale) for the predicate; records in
    steps[name] whether it came true."""
    import asyncio
    deadline = time.monotonic() + scaled(timeout)
    while not predicate():
        if time.monotonic() > deadline:
            steps[name] = False
            return False
        await asyncio.sleep(0.05)
    steps[name] = True
    return True


def stop_daemon(proc, timeout=20):
    """Stops a daemon with SIGINT; its exit status, or "hung" when it had to be killed after
    ``timeout`` seconds (scaled)."""
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(scaled(timeout))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "hung"


def memory(pid):
    """A process's VmRSS and VmHWM in KiB (from /proc)."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def note_error(report):
    """Keeps the end of the traceback of the exception being handled in a scenario's report."""
    import traceback
    report["error"] = traceback.format_exc()[-3000:]


def end_report(report, proc, log=QEL_LOG):
    """The end of a scenario in the box: the daemon stopped with SIGINT (its status in "rc"), the
    end of its log kept when the scenario failed, and the report printed for report_of."""
    report["rc"] = stop_daemon(proc)
    if "error" in report and os.path.exists(log):
        report["log"] = open(log, errors="replace").read()[-6000:]
    print("REPORT " + json.dumps(report))


def node_messages(frames, source, pgn):
    """One node's messages of one PGN in recorded frames ([time, CAN id, data in hex], the id
    negative for frames without one), fast packets joined: [(destination, payload)]."""
    return [(ident.destination, payload) for _, ident, payload in n2k.recorded_messages(frames, source, fast_pgns=[pgn])
            if ident.pgn == pgn]


def bridge_announcements(frames):
    """The times of the bridge's service announcements (network management sub-id 1) in recorded
    frames ([time, CAN id, data as bytes or hex])."""
    return [t for t, ident, payload in n2k.recorded_messages(frames, BRIDGE, fast_pgns=[126720])
            if is_network_management(ident, payload, 1)]


def longest_silence(announcements, start, end):
    """The longest time between the bridge's announcements (and the window's end) that reaches into
    [start, end]."""
    stamps = sorted(t for t in announcements if t < end) + [end]
    return max((following - last for last, following in zip(stamps, stamps[1:])
                if following > start and last < end), default=end - start)


def is_network_management(ident, payload, sub_id) -> bool:
    """Whether a message is the maker's network management message with ``sub_id``."""
    return (ident.pgn == 126720 and len(payload) > 10
            and payload[4:7] == NETWORK_MANAGEMENT.to_bytes(3, "little") and payload[10] == sub_id)


def is_resync_request(ident, payload) -> bool:
    """Whether a message is the last request of a re-sync: network management sub-id 18 to everyone."""
    return ident.destination == 255 and is_network_management(ident, payload, 18)


def wait_gone(path, timeout=10):
    """Waits until ``path`` no longer exists, at most ``timeout`` seconds (scaled)."""
    deadline = time.monotonic() + scaled(timeout)
    while os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)


def proprietary(word, message_id, sub_id, payload=b"", unit=0x05):
    """A proprietary PGN 126720 payload with its CRC filled in."""
    data = bytearray(word + b"\xFF\xFF" + message_id.to_bytes(3, "little") + bytes([unit, 0xFF, 0, sub_id]))
    data += payload
    data[2:4] = (proprietary_crc(bytes(data)) & 0xFFFF).to_bytes(2, "little")
    return bytes(data)


class Bridge:
    """The display bridge: announces its service every 2 s, reports its channels every half
    second and at once after each control update it receives."""

    def __init__(self, word, interface="vcan0", on_control=None):
        self.word = word
        self.on_control = on_control
        self.sock = n2k.CanSocket(interface, timeout=0.2)
        self.channels = {10: [0, 1, 0], 11: [1, 0, 0], 12: [3, 1, 40]}  # type, state, level
        self.lock = threading.Lock()
        self.running = True
        self.controls = []
        threading.Thread(target=self._announce, daemon=True).start()
        threading.Thread(target=self._listen, daemon=True).start()

    def send(self, message_id, sub_id, payload):
        with self.lock:
            self.sock.send_message(126720, proprietary(self.word, message_id, sub_id, payload), source=BRIDGE,
                                   priority=7, fast=True)

    def report(self, ids):
        entries = b""
        for channel in ids:
            kind, state, level = self.channels[channel]
            entry = channel.to_bytes(2, "little") + bytes([kind, state])
            if kind == 3:
                entry += bytes([level])
            entries += bytes([len(entry) + 1]) + entry
        self.send(CHANNEL_STATUS, 1, bytes([0, len(ids)]) + entries)

    def _announce(self):
        ticks = 0
        while self.running:
            if ticks % 4 == 0:
                self.send(NETWORK_MANAGEMENT, 1, b"\x00" + (0x12345678).to_bytes(4, "little") + b"\x01")
            self.report(sorted(self.channels))
            ticks += 1
            time.sleep(0.5)

    def _listen(self):
        assembler = n2k.FastPacketAssembler()
        while self.running:
            try:
                frame = self.sock.recv(0.2)
            except (TimeoutError, OSError):
                continue
            if not frame.extended:
                continue
            ident = n2k.decode_id(frame.can_id)
            if ident.pgn != 126720 or ident.source == BRIDGE:
                continue
            payload = assembler.add((ident.source, ident.pgn, ident.destination), frame.data)
            if payload is None or len(payload) < 19 or payload[4:7] != CONTROL_UPDATE.to_bytes(3, "little"):
                continue
            channel, kind = int.from_bytes(payload[15:17], "little"), payload[17]
            if channel not in self.channels:
                continue
            self.controls.append(payload.hex())
            if self.on_control:
                self.on_control(ident, payload)
            if kind == 3:
                self.channels[channel][1:] = [1, payload[19]]
            else:
                self.channels[channel][1] = payload[18]
            self.report([channel])
