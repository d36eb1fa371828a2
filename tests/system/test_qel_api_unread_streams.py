"""Notification streams that are never read, against the real daemon's public gRPC API in the box.

The example unit's files (examples/unit-root) give the client "deck-panel" channels 10 (pulse),
11 (momentary) and 12 (dimmer). A display bridge on vcan0 announces the configuration checksum
that the API settings expect and reports the three channels ten times a second, each report a
change: channel 12's level goes up by one (1 to 100, then again), channels 10 and 11 toggle.

Beside it, for QEL_UNREAD_SECONDS (default 60):

- APPS (default 16, QEL_UNREAD_APPS) apps, each on a connection of its own, written by hand over a
  raw socket: their SETTINGS set the initial stream window to 0, so that the daemon can never
  finish a write on their notification streams; they answer PINGs and SETTINGS, and acknowledge
  the keep-alives blindly with SetKeepAlive every 2 s (each such call given the window for its
  reply), so the daemon keeps their streams;
- a slow app, the same, that reads one message a second: it opens the window for a message's
  5-byte prefix, then for its length;
- an app that reads (Python grpcio) and acknowledges each keep-alive it reads.

What must stand: the daemon's memory (VmRSS) grows less than 1.5 MiB from 10 s after the start to
the end (it is printed at the start, at 10 s and at the end); after the bridge stops, the slow app
gets the latest state of every channel; the app that reads sees every change of channel 12 in
order, and the last of each channel; every unread stream stays open with its acknowledgements
answered.
"""

import json
import os

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED
# The example unit's files, as the public API's test gives them to the box.
from test_qel_public_api import API_GUID, API_SETTINGS_FILE, BRIDGE_CHECKSUM, QEL, UNIT_FILES

SECONDS = float(os.environ.get("QEL_UNREAD_SECONDS") or 60)
APPS = int(os.environ.get("QEL_UNREAD_APPS") or 16)
# What the daemon may grow by from 10 s after the start to the end.
GROWTH_LIMIT_KIB = 1536

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

# The hand-written apps: python3 -c RAW_APPS MODE COUNT CRC GUID STUB_DIR. MODE "unread" never
# reads its stream; "slow" reads one message a second and prints each as a line of JSON
# {"read": [time, kind, channel, value]}. SIGTERM ends them; they print {"summary": [per app]}.
RAW_APPS = r'''
import json, os, selectors, signal, socket, struct, sys, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc_gen
from http2_floods import (PREFACE, DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE,
                          END_STREAM, END_HEADERS, frame, literal, request_headers)

MODE, COUNT, CRC, GUID, STUBS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
pb2 = grpc_gen.generate(STUBS, protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO][0]
KEY = pb2.ApiKeyComposition(configurationCrc=CRC, apiGuid=GUID, clientKey="deck-panel")
SERVICE = "/protocol.qel.api.v1.ChannelApi/"
ACK_EVERY = 2.0
ACK, PADDED = 0x1, 0x8
KINDS = {pb2.MESSAGE_TYPE_CHANNEL_STATUS_PULSE: pb2.ChannelStatusUpdatePulse,
         pb2.MESSAGE_TYPE_CHANNEL_STATUS_MOMENTARY: pb2.ChannelStatusUpdateMomentary,
         pb2.MESSAGE_TYPE_CHANNEL_STATUS_DIMMER: pb2.ChannelStatusUpdateDimmer}
stop = False

def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)

def grpc_message(request):
    body = request.SerializeToString()
    return b"\x00" + struct.pack(">I", len(body)) + body

class App:
    def __init__(self, index):
        self.index, self.sock = index, socket.create_connection(("127.0.0.1", 50051))
        self.sock.setblocking(False)
        self.inbox, self.out = bytearray(), bytearray()
        self.next_stream, self.calls = 3, {}
        self.figures = {"acks_sent": 0, "acks_answered": 0, "acks_refused": 0, "stream_end": None,
                        "goaway": None, "read": 0, "closed": False, "open": False, "ends": []}
        self.next_ack = time.monotonic() + ACK_EVERY
        # Window 0 for every stream the daemon sends on; replies are given theirs one by one.
        self.out += PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 2, 0) + struct.pack(">HI", 4, 0))
        self.stream = 1
        self.open_stream()
        # The slow reader: the stream's bytes, the length of the message being read (None before its
        # prefix came), and whether it is reading one.
        self.stream_bytes, self.expect, self.reading, self.next_read = bytearray(), None, False, time.monotonic() + 1

    def open_stream(self):
        subscription = pb2.ChannelSubscriptionRequest(apiKey=KEY, subscriptionTypes=[0], channelIdentifier=[10, 11, 12])
        self.out += frame(HEADERS, END_HEADERS, self.stream, request_headers(SERVICE + "GetNotificationStream"))
        self.out += frame(DATA, END_STREAM, self.stream, grpc_message(subscription))

    def call(self, method, request):
        stream = self.next_stream
        self.next_stream += 2
        headers = request_headers(SERVICE + method) + literal("grpc-timeout", "4S")
        self.out += frame(HEADERS, END_HEADERS, stream, headers)
        self.out += frame(DATA, END_STREAM, stream, grpc_message(request))
        self.out += frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", 65535))
        self.calls[stream] = False  # whether a reply message came

    def grant(self, size):
        if size:
            self.out += frame(WINDOW_UPDATE, 0, self.stream, struct.pack(">I", size))

    def tick(self, now):
        if now >= self.next_ack and self.figures["stream_end"] is None:
            self.next_ack = now + ACK_EVERY
            self.figures["acks_sent"] += 1
            self.call("SetKeepAlive", pb2.KeepAliveRequest(apiKey=KEY, type=0))
        if MODE == "slow" and self.figures["stream_end"] is not None and now >= self.next_read:
            # The daemon ended the stream (its trailers are kept): the app opens another.
            self.figures["ends"].append(self.figures["stream_end"])
            self.figures["stream_end"] = None
            self.stream, self.next_stream = self.next_stream, self.next_stream + 2
            self.stream_bytes, self.expect, self.reading, self.next_read = bytearray(), None, False, now + 1.0
            self.open_stream()
        if MODE == "slow" and not self.reading and now >= self.next_read:
            self.reading, self.next_read = True, now + 1.0
            self.grant(5)

    def on_stream_data(self, payload):
        self.stream_bytes += payload
        if self.expect is None and len(self.stream_bytes) >= 5:
            self.expect = struct.unpack(">I", bytes(self.stream_bytes[1:5]))[0]
            self.grant(self.expect)
        if self.expect is not None and len(self.stream_bytes) >= 5 + self.expect:
            body = bytes(self.stream_bytes[5:5 + self.expect])
            del self.stream_bytes[:5 + self.expect]
            self.expect, self.reading = None, False
            wrapper = pb2.MessageWrapper()
            wrapper.ParseFromString(body)
            self.figures["read"] += 1
            channel = value = None
            if wrapper.messageType in KINDS:
                update = KINDS[wrapper.messageType]()
                wrapper.message.Unpack(update)
                channel = update.channelIdentifier
                value = update.value if wrapper.messageType == pb2.MESSAGE_TYPE_CHANNEL_STATUS_DIMMER else update.status.on
            print(json.dumps({"read": [time.monotonic(), pb2.MessageType.Name(wrapper.messageType), channel, value]}),
                  flush=True)

    def on_frame(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & ACK:
            self.out += frame(SETTINGS, ACK, 0)
        elif kind == PING and not flags & ACK:
            self.out += frame(PING, ACK, 0, payload)
        elif kind == GOAWAY:
            self.figures["goaway"] = payload[8:].decode(errors="replace")
        elif kind == DATA:
            if len(payload):
                self.out += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload)))
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if stream == self.stream:
                self.on_stream_data(payload)
            elif stream in self.calls:
                self.calls[stream] = True
        if kind == HEADERS and stream == self.stream:
            self.figures["open"] = True  # the stream's first message is on its way
        if kind in (HEADERS, DATA) and flags & END_STREAM or kind == RST_STREAM:
            if stream == self.stream:
                if self.figures["stream_end"] is None:
                    self.figures["stream_end"] = "reset" if kind == RST_STREAM else "ended " + payload.hex()
            elif stream in self.calls:
                answered = self.calls.pop(stream) and kind != RST_STREAM
                self.figures["acks_answered" if answered else "acks_refused"] += 1

    def on_readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.figures["closed"] = True
            return
        self.inbox += data
        while len(self.inbox) >= 9:
            length = int.from_bytes(self.inbox[:3], "big")
            if len(self.inbox) < 9 + length:
                break
            kind, flags = self.inbox[3], self.inbox[4]
            stream = int.from_bytes(self.inbox[5:9], "big") & 0x7FFFFFFF
            payload = bytes(self.inbox[9:9 + length])
            del self.inbox[:9 + length]
            self.on_frame(kind, flags, stream, payload)

    def flush(self):
        if self.out and not self.figures["closed"]:
            try:
                sent = self.sock.send(self.out)
                del self.out[:sent]
            except BlockingIOError:
                pass
            except OSError:
                self.figures["closed"] = True

apps = [App(i) for i in range(COUNT)]
selector = selectors.DefaultSelector()
for app in apps:
    selector.register(app.sock, selectors.EVENT_READ, app)
said_open = False
while not stop:
    if not said_open and all(app.figures["open"] for app in apps):
        said_open = True
        print(json.dumps({"open": COUNT}), flush=True)
    for key, _ in selector.select(0.05):
        if not key.data.figures["closed"]:
            key.data.on_readable()
    now = time.monotonic()
    for app in apps:
        if not app.figures["closed"]:
            app.tick(now)
            app.flush()
print(json.dumps({"summary": [app.figures for app in apps]}), flush=True)
'''

SCENARIO = r'''
import json, os, signal, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from box import scaled
from grpc_probe import read_status
from link_node import BusWatcher, cpu_seconds
from road import NETWORK_MANAGEMENT, Bridge, claimed_address, stop_daemon, wait_for_log

WORD, CHECKSUM, GUID = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
SECONDS, APPS, RAW_APPS = float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
report = {"rss_kib": {}}
pb2, pb2_grpc = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
KEY = pb2.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid=GUID, clientKey="deck-panel")


class ReportingBridge(Bridge):
    """Announces its service every second (the daemon lets the master go after 10 s without, which a
    stalled box comes near) and reports only when told (ten times a second here)."""

    def _announce(self):
        while self.running:
            self.send(NETWORK_MANAGEMENT, 1, b"\x00" + CHECKSUM.to_bytes(4, "little") + b"\x01")
            time.sleep(1)


def rss():
    return (read_status(qel.pid) or {}).get("VmRSS")


class RawApps:
    """The hand-written apps of one mode in a process of their own; `lines` what they printed."""

    def __init__(self, mode, count):
        self.errors = "/tmp/raw-" + mode + ".err"
        self.proc = subprocess.Popen([sys.executable, "-c", RAW_APPS, mode, str(count), str(CHECKSUM), GUID,
                                      "/tmp/raw-" + mode], stdout=subprocess.PIPE, stderr=open(self.errors, "w"),
                                     text=True)
        self.lines = []
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()

    def _collect(self):
        for line in self.proc.stdout:
            self.lines.append(json.loads(line))

    def reads(self):
        return [line["read"] for line in list(self.lines) if "read" in line]

    def summary(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(scaled(20))
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.thread.join(scaled(10))
        found = [line["summary"] for line in self.lines if "summary" in line]
        return found[0] if found else {"error": open(self.errors, errors="replace").read()[-3000:]}


watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bridge = None
reporting = {"on": True, "sent": []}
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", 30)
    # The daemon restarts the interface when its link starts: the bridge joins after its claim.
    claimed_address(watcher, 30)
    time.sleep(1.0)
    bridge = ReportingBridge(WORD)
    bridge.channels = {10: [0, 1, 0], 11: [1, 0, 0], 12: [3, 1, 1]}

    # The reading app: its key once the bridge's checksum is in, then its stream.
    channel = grpc.insecure_channel("127.0.0.1:50051")
    stub = pb2_grpc.ChannelApiStub(channel)
    deadline = time.monotonic() + scaled(30)
    report["key"] = False
    while time.monotonic() < deadline and not report["key"]:
        try:
            report["key"] = stub.GetApiKey(pb2.ApiKeyRequest(clientKey="deck-panel"), timeout=4.5).configurationCrc == CHECKSUM
        except grpc.RpcError:
            pass
        time.sleep(0.3)

    reader_items, reader_end, acks = [], {"reopened": []}, []
    streams = []
    def read_all():
        """Reads every message; a stream the daemon ends (a stalled box can lose the bus master,
        which ends every call, and refuses the key until the master is back) is opened again,
        marked in the items by a None kind."""
        kinds = {"MESSAGE_TYPE_CHANNEL_STATUS_PULSE": pb2.ChannelStatusUpdatePulse,
                 "MESSAGE_TYPE_CHANNEL_STATUS_MOMENTARY": pb2.ChannelStatusUpdateMomentary,
                 "MESSAGE_TYPE_CHANNEL_STATUS_DIMMER": pb2.ChannelStatusUpdateDimmer}
        while True:
            stream = stub.GetNotificationStream(pb2.ChannelSubscriptionRequest(
                apiKey=KEY, subscriptionTypes=[0], channelIdentifier=[10, 11, 12]))
            streams.append(stream)
            try:
                for item in stream:
                    kind = pb2.MessageType.Name(item.messageType)
                    channel_id = value = None
                    if kind in kinds:
                        update = kinds[kind]()
                        item.message.Unpack(update)
                        channel_id = update.channelIdentifier
                        value = update.value if kind == "MESSAGE_TYPE_CHANNEL_STATUS_DIMMER" else update.status.on
                    reader_items.append([time.monotonic(), kind, channel_id, value])
                    if kind == "MESSAGE_TYPE_KEEP_ALIVE":
                        # Acknowledged beside the reading, which goes on meanwhile (a future let go
                        # would cancel its call).
                        acks.append(stub.SetKeepAlive.future(pb2.KeepAliveRequest(apiKey=KEY, type=0), timeout=4.5))
                reader_end["code"] = "OK"
                return
            except grpc.RpcError as error:
                reader_end["code"], reader_end["details"] = error.code().name, error.details()
                if error.details() == "Locally cancelled by application!" or reader_end.get("stop"):
                    return
                # Until the master is back, the daemon refuses the key it gave for the master's
                # configuration; the app tries again, as the slow app does.
                master_not_back = error.code() == grpc.StatusCode.PERMISSION_DENIED and reader_end["reopened"]
                if error.code() != grpc.StatusCode.CANCELLED and not master_not_back:
                    return
                reader_end["reopened"].append(error.details())
                reader_items.append([time.monotonic(), None, None, None])
                time.sleep(0.5)
    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()

    unread = RawApps("unread", APPS)
    slow = RawApps("slow", 1)
    # Every stream open before the reports start, and the reader's first items in.
    deadline = time.monotonic() + scaled(60)
    while time.monotonic() < deadline and not (unread.lines and slow.lines and len(reader_items) >= 4):
        time.sleep(0.1)
    report["opened"] = bool(unread.lines and slow.lines)
    time.sleep(2)

    def report_changes():
        level, on = 1, True
        while reporting["on"]:
            level, on = level % 100 + 1, not on
            bridge.channels[10][1], bridge.channels[11][1], bridge.channels[12][2] = int(on), int(not on), level
            # Stamped before it goes, so that no read of it comes before its stamp.
            reporting["sent"].append([time.monotonic(), level, on])
            bridge.report([10, 11, 12])
            time.sleep(0.1)
    reporter = threading.Thread(target=report_changes, daemon=True)
    start = time.monotonic()
    cpu_start = cpu_seconds(qel.pid)
    report["rss_kib"]["start"] = rss()
    reporter.start()
    samples = []
    while time.monotonic() < start + SECONDS:
        time.sleep(1)
        samples.append([round(time.monotonic() - start, 1), rss()])
        if "10s" not in report["rss_kib"] and time.monotonic() >= start + 10:
            report["rss_kib"]["10s"] = samples[-1][1]
    report["rss_kib"]["end"] = rss()
    report["rss_samples"] = samples
    report["qel_cpu_share"] = round((cpu_seconds(qel.pid) - cpu_start) / (time.monotonic() - start), 3)
    reporting["on"] = False
    reporter.join(scaled(5))
    sent = reporting["sent"]
    report["reports"] = len(sent)
    report["reports_per_second"] = round(len(sent) / max(0.1, sent[-1][0] - sent[0][0]), 1) if len(sent) > 1 else 0
    last_level, last_on = sent[-1][1], sent[-1][2]
    report["last"] = {"10": last_on, "11": not last_on, "12": last_level * 10}
    report["sent"] = [[round(t, 3), level] for t, level, _ in sent]

    # The slow app reads on, a message a second, until it has the latest state of every channel.
    def latest(items):
        seen = {}
        for _, kind, channel_id, value in items:
            if channel_id is not None:
                seen[str(channel_id)] = value
        return seen
    deadline = time.monotonic() + scaled(40)
    while time.monotonic() < deadline and latest(slow.reads()) != report["last"]:
        time.sleep(0.5)
    report["slow_latest"] = latest(slow.reads())
    deadline = time.monotonic() + scaled(10)
    while time.monotonic() < deadline and latest(reader_items) != report["last"]:
        time.sleep(0.2)
    report["reader_latest"] = latest(reader_items)
    report["reader_items"] = [[round(t, 3), kind is None, channel_id, value] for t, kind, channel_id, value in reader_items]
    report["slow_read"] = len(slow.reads())
    report["slow_items"] = [[round(t, 3), kind, channel_id, value] for t, kind, channel_id, value in slow.reads()]

    report["unread"] = unread.summary()
    report["slow"] = slow.summary()
    reader_end["stop"] = True
    streams[-1].cancel()
    reader.join(scaled(10))
    report["reader_end"] = reader_end
    channel.close()
    log = open("/var/log/qel.log", errors="replace").read() if os.path.exists("/var/log/qel.log") else ""
    report["overflow_lines"] = [l for l in log.splitlines() if "does not read its stream" in l][:5]
except Exception:
    import traceback
    report["error"] = traceback.format_exc()[-3000:]
finally:
    reporting["on"] = False
    if bridge is not None:
        bridge.running = False
    report["rc"] = stop_daemon(qel)
    print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    assert json.loads(UNIT_FILES[API_SETTINGS_FILE])["masterChecksum"] == BRIDGE_CHECKSUM
    result = run_python_in_box(SCENARIO, args=[road.manufacturer_word(BUILD_DIR).hex(), str(BRIDGE_CHECKSUM), API_GUID,
                                               str(SECONDS), str(APPS), RAW_APPS],
                               files=UNIT_FILES, timeout=int(SECONDS) + 150, memory="768M")
    found = road.report_of(result)
    print({k: found.get(k) for k in ("rss_kib", "reports", "reports_per_second", "qel_cpu_share", "slow_read",
                                      "slow", "reader_end", "overflow_lines")})
    road.warn_if_short("bridge reports", SECONDS * 10, found.get("reports", 0))
    print("qel VmRSS (KiB): start %s, at 10 s %s, end %s" % (
        found["rss_kib"].get("start"), found["rss_kib"].get("10s"), found["rss_kib"].get("end")))
    return found


def test_the_scenario_ran(report):
    assert "error" not in report, report["error"]
    assert report["started"] and report["key"] and report["opened"]
    # A busy box sends fewer (the fixture warns); some must have gone out.
    assert report["reports"] >= 20, report["reports"]


def test_unread_streams_stay_open_with_their_acknowledgements_answered(report):
    apps = report["unread"]
    assert isinstance(apps, list) and len(apps) == APPS, apps
    for app in apps:
        assert app["stream_end"] is None and not app["closed"] and app["goaway"] is None, app
        assert app["read"] == 0
        # The daemon took their acknowledgements (in a stalled box some pass their deadline).
        assert app["acks_answered"] > 0, app


def test_memory_stays_flat_while_the_streams_are_not_read(report):
    rss = report["rss_kib"]
    growth = rss["end"] - rss["10s"]
    assert growth < GROWTH_LIMIT_KIB, (growth, report["rss_samples"])


def test_the_slow_app_ends_with_the_latest_state_of_every_channel(report):
    assert report["slow_latest"] == report["last"], (report["slow_latest"], report["last"], report["slow"])
    # Reading a message a second while every channel changes ten times a second, it is behind from
    # its first 5 s on; each channel still comes in its turn while the reports go on (one that
    # changes as often as the others but was reported later must not wait for the reports to end).
    begin, end = report["sent"][0][0] + 10, report["sent"][-1][0]
    channels = [channel for t, _, channel, _ in report["slow_items"] if begin <= t <= end and channel is not None]
    assert len(channels) >= 10, report["slow_items"]
    for channel in (10, 11, 12):
        assert channels.count(channel) >= len(channels) // 5, (channel, channels)
    print("slow app: %d messages read, streams the daemon ended: %d" % (report["slow_read"], len(report["slow"][0]["ends"])))


def test_the_app_that_reads_sees_every_change_in_order(report):
    items = report["reader_items"]
    latest = {}
    for _, _, channel, value in items:
        if channel is not None:
            latest[str(channel)] = value
    assert latest == report["last"], (latest, report["last"], report["reader_end"], items[-6:])
    # Channel 12's level went up by one with each report (100 back to 1): the levels the app read,
    # repeats aside, follow one another without a gap and never go back, unless the app was behind.
    # The daemon hands a reader only the latest state of each channel, each in its turn, from when
    # the oldest message waiting for it has waited 5 s until it has read all. Until it falls behind it
    # reads every message in order, so the last levels it read before then had waited nearly 5 s; once
    # behind, it reads latest states, which waited little, and the test cannot see when it caught up.
    # So a gap from a to b is excused from the first level read 4.5 s or more after it was sent (the
    # bridge's reports lie 0.1 s apart) on, or read 4.5 s or more after the level before it was sent
    # (the box stood still between them), or where the daemon ended the stream and the app opened
    # another.
    twelve = matched_to_reports([(t, value // 10) for t, _, channel, value in items
                                 if channel == 12 and isinstance(value, int)], report["sent"])
    first = next((i for i, r in enumerate(twelve) if r[2] is not None), len(twelve))
    # In order: every level after the first of a report was matched to a report at or after the one
    # before it.
    assert all(sent is not None for _, _, sent in twelve[first:]), twelve
    changes = [r for i, r in enumerate(twelve) if i == 0 or r[1] != twelve[i - 1][1]]
    assert len(changes) > 10, changes
    reopened = [t for t, again, _, _ in items if again]
    # A level b read 4.5 s or more after the level a before it was sent is as late a read: a's next
    # level, due before b, had waited as long (the box stood still between them), so the app may be
    # behind from there on too.
    late = [t for t, _, sent in twelve if sent is not None and t - sent >= 4.5]
    late += [t_b for (_, _, sent_a), (t_b, _, _) in zip(changes, changes[1:])
             if sent_a is not None and t_b - sent_a >= 4.5]
    behind_from = min(late, default=None)
    gaps, excused = [], []
    for (t_a, a, sent_a), (t_b, b, _) in zip(changes, changes[1:]):
        if (b - a) % 100 == 1 or sent_a is None:
            continue  # the next level, or the first report after the state before them
        behind = behind_from is not None and behind_from <= t_b
        stream_ended = any(t_a <= t <= t_b for t in reopened)
        (excused if behind or stream_ended else gaps).append((a, b, round(t_b - sent_a, 2)))
    print("reader: %d changes of channel 12, behind from %s, gaps where it was behind [from, to, seconds from "
          "the first's report to the second's read]: %s; streams ended by the daemon: %s"
          % (len(changes), behind_from, excused, report["reader_end"]["reopened"]))
    assert not gaps, gaps


def matched_to_reports(reads, sent):
    """[time read, level, time the bridge sent it] for each [time read, level]: the level is matched
    to the first report of it at or after the report matched before (the app reads in order) and
    not after it was read; None for a level of no report (the state before the reports began)."""
    matched, j = [], 0
    for t, level in reads:
        k = j
        while k < len(sent) and sent[k][0] <= t and sent[k][1] != level:
            k += 1
        if k < len(sent) and sent[k][0] <= t:
            j = k
            matched.append((t, level, sent[k][0]))
        else:
            matched.append((t, level, None))
    return matched


def test_the_daemon_stops_cleanly(report):
    assert report["rc"] == 0
