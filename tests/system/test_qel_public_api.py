"""The real daemon's public gRPC API in the box, called by a Python grpcio client (Debian's
python3-grpcio, stubs generated from api_proto/qel-api.proto), with D-Bus and avahi-daemon
running and the scripted display bridge of road.py on vcan0.

The example unit's graphics package (examples/unit-root) describes four channels (10 pulse,
11 momentary, 12 dimmer, 13 pulse) and its API settings file gives the client "deck-panel"
channels 10, 11 and 12 and the client "galley-panel" channel 13, under the bridge's
configuration checksum. The client finds the API
with avahi-browse, gets its key, reads the channel configuration and the channels' status, opens
a notification stream for channels 10 and 12, switches channel 10 off, dims channel 12, presses
channel 11, and tries the calls that must be refused. The test checks the replies, the statuses
of the refusals, what the stream delivered and the daemon's control frames on vcan0.
"""

import itertools
import json

import pytest

import road
from box import BUILD_DIR, example_unit_files, run_python_in_box, scaled
from marks import NOT_SANITIZED
from test_web_road import control, daemon_messages

QEL = BUILD_DIR / "daemon" / "qel"
BRIDGE_CHECKSUM = 0x12345678  # what road.Bridge announces as its configuration checksum

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

# The example unit's graphics package and API settings (examples/unit-root).
SIGNAL_INFO_FILE = "/var/lib/qel/graphics/web/signal-info.json"
API_SETTINGS_FILE = "/var/lib/qel/graphics/configuration/api-settings.json"
UNIT_FILES = example_unit_files(SIGNAL_INFO_FILE, API_SETTINGS_FILE)
API_GUID = json.loads(UNIT_FILES[API_SETTINGS_FILE])["apiGuid"]

SCENARIO = r'''
import json, os, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
import n2k
from google.protobuf import json_format
from box import scaled
from link_node import BusWatcher
from road import Bridge, avahi_browse, stop_daemon, wait_for_claims, wait_for_log

WORD = bytes.fromhex(sys.argv[1])
CHECKSUM = int(sys.argv[2])
GUID = sys.argv[3]
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
report = {}
BEGAN = time.monotonic()
MASTER_LOSS = "Master not available or api configuration was reloaded."
# Set once the bridge's checksum was taken: from then on a checksum refusal means the daemon took the
# bus master for gone (no announcement for 10 s: a box the host kept standing still, or a starved
# bridge), and an app asks again once the master is back. Each such loss is in report["master_lost"]
# as [what, wall time], for the test to check against the bridge's announcements on the bus.
master_joined = False

pb2, pb2_grpc = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]

def as_dict(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True,
                                     including_default_value_fields=True)

def call(method, request, timeout=4.5):
    """(status code name, details, reply as a dict or None); paced under the request rate limit.

    The daemon refuses deadlines over 5 s, so a call that a busy box did not answer in time is
    made again (for a while, scaled), as an app would: for reads and refusals, which change
    nothing, and for the controls, which set what they set once more. Each lapsed call is in
    report["lapsed"] as [method, seconds into the scenario]. A checksum refusal after the bus
    master joined is asked again too (the master was lost; nothing was carried out).
    """
    give_up = time.monotonic() + scaled(20)
    while True:
        time.sleep(0.15)
        started = time.monotonic()
        try:
            reply = method(request, timeout=timeout)
            return ["OK", "", as_dict(reply)]
        except grpc.RpcError as error:
            result = [error.code().name, error.details(), None]
        name = getattr(method, "_method", b"?").decode().rsplit("/", 1)[-1]
        if time.monotonic() > give_up:
            return result
        if master_joined and result[0] == "UNAVAILABLE" and result[1].startswith("System checksum mismatch"):
            report.setdefault("master_lost", []).append([name, time.time()])
            time.sleep(0.5)
            continue
        if result[0] != "DEADLINE_EXCEEDED":
            return result
        report.setdefault("lapsed", []).append([name, round(started - BEGAN, 1)])

def browse_api():
    """The resolved entries of the API's service type: [name, type, port, txt]."""
    records = avahi_browse("-rpt _arvelo-api._tcp", timeout=20) or []
    return [[f[3], f[4], int(f[8]), f[9]] for f in records if f[0] == "=" and len(f) >= 10]

watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-d"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bridge = None
streams = []
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", 30)
    deadline = time.monotonic() + scaled(25)
    report["browse"] = []
    while not report["browse"] and time.monotonic() < deadline:
        report["browse"] = browse_api()
        time.sleep(0.5)

    channel = grpc.insecure_channel("127.0.0.1:50051")
    grpc.channel_ready_future(channel).result(timeout=scaled(20))  # connected before the first call
    stub = pb2_grpc.ChannelApiStub(channel)
    key_request = pb2.ApiKeyRequest(clientKey="deck-panel")

    # Before a bus master reports, the system checksum (0) differs from the file's: every unary
    # call, the key's too, is refused by the checksum gate.
    report["key_before"] = call(stub.GetApiKey, key_request)
    early = pb2.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid=GUID, clientKey="deck-panel")
    report["config_before"] = call(stub.GetConfiguration, early)

    # The same refusal read by a Node app: grpc-js drops a header value that ends in white space.
    grpcjs = os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py", "grpcjs")
    report["key_before_grpcjs"] = None
    if os.path.isdir(os.path.join(grpcjs, "node_modules", "@grpc", "grpc-js")):
        # The helper waits for its connection and asks again after a lapsed deadline (a busy box).
        out = subprocess.run(["node", "call_status.js", "127.0.0.1:50051",
                              os.path.join(os.environ["QEL_SOURCE_DIR"], "api_proto"), "/usr/include",
                              "GetApiKey", json.dumps({"clientKey": "deck-panel"})],
                             cwd=grpcjs, capture_output=True, text=True, timeout=scaled(90))
        lines = out.stdout.splitlines()
        report["key_before_grpcjs"] = json.loads(lines[-1]) if out.returncode == 0 and lines \
            else {"rc": out.returncode, "stderr": out.stderr[-2000:]}

    # The daemon restarts the interface when its link starts: the bridge joins after its claim.
    wait_for_claims(watcher)
    time.sleep(1.0)
    bridge = Bridge(WORD)
    deadline = time.monotonic() + scaled(20)
    key = None
    while time.monotonic() < deadline:
        result = call(stub.GetApiKey, key_request)
        if result[0] == "OK" and result[2]["configurationCrc"] == CHECKSUM:
            key = result
            break
        time.sleep(0.35)
    report["key"] = key
    master_joined = key is not None
    api_key = pb2.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid=GUID, clientKey="deck-panel")

    # The channel configuration follows the checksum; poll until the core's names are in.
    deadline = time.monotonic() + scaled(15)
    config = None
    while time.monotonic() < deadline:
        config = call(stub.GetConfiguration, api_key)
        if config[0] == "OK" and any(d["name"] for d in config[2]["channelDescriptor"]):
            break
        time.sleep(0.35)
    report["config"] = config

    def status_request(channel_id, api=api_key):
        return pb2.ChannelStatusRequest(apiKey=api, channelIdentifier=channel_id)
    # The new checksum made the core clear its channel cache: read until the bridge's next
    # report has filled it again.
    deadline = time.monotonic() + scaled(10)
    while True:
        report["status"] = {
            "pulse10": call(stub.GetChannelStatusPulse, status_request(10)),
            "momentary11": call(stub.GetChannelStatusMomentary, status_request(11)),
            "dimmer12": call(stub.GetChannelStatusDimmerValue, status_request(12)),
        }
        pulse = report["status"]["pulse10"]
        if (pulse[0] == "OK" and pulse[2]["status"]["on"]) or time.monotonic() > deadline:
            break
        time.sleep(0.3)

    # Refusals; none of them may put a frame on the bus.
    wrong_guid = pb2.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid="not-the-guid", clientKey="deck-panel")
    wrong_crc = pb2.ApiKeyComposition(configurationCrc=CHECKSUM + 1, apiGuid=GUID, clientKey="deck-panel")
    unknown = pb2.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid=GUID, clientKey="nobody")
    refusals_start = time.time()
    gates = {
        "key_unknown": call(stub.GetApiKey, pb2.ApiKeyRequest(clientKey="nobody")),
        "config_wrong_guid": call(stub.GetConfiguration, wrong_guid),
        "status_wrong_crc": call(stub.GetChannelStatusPulse, status_request(10, wrong_crc)),
        "pulse_unknown_client": call(stub.SetChannelPulse, pb2.ChannelControlPulseRequest(
            apiKey=unknown, channelIdentifier=10, pulse=True)),
        "pulse_other_clients_channel": call(stub.SetChannelPulse, pb2.ChannelControlPulseRequest(
            apiKey=api_key, channelIdentifier=13, pulse=True)),
        "momentary_on_dimmer": call(stub.SetChannelMomentary, pb2.ChannelControlMomentaryRequest(
            apiKey=api_key, channelIdentifier=12)),
        "dimmer_above_100": call(stub.SetChannelDimmer, pb2.ChannelControlDimmerRequest(
            apiKey=api_key, channelIdentifier=12, value=101)),
        "no_deadline": call(stub.GetChannelStatusPulse, status_request(10), timeout=None),
    }
    report["gates"] = gates
    report["type_log"] = wait_for_log("Channel is not of type Momentary", 5)

    # A stream that lists another client's channel ends at once (own connection: own client record).
    other = grpc.insecure_channel("127.0.0.1:50051")
    other_stub = pb2_grpc.ChannelApiStub(other)
    try:
        items = [as_dict(i) for i in other_stub.GetNotificationStream(pb2.ChannelSubscriptionRequest(
            apiKey=api_key, subscriptionTypes=[0], channelIdentifier=[10, 13]), timeout=scaled(10))]
        report["stream_other"] = ["OK", "", items]
    except grpc.RpcError as error:
        report["stream_other"] = [error.code().name, error.details(), None]
    other.close()
    refusals_end = time.time()

    # The notification stream of channels 10 and 12, answering every keep-alive. A stream the
    # daemon ends because the bus master was lost is opened again once the master is back, as an
    # app would (report["master_lost"]).
    stream_items = []
    stream_end = {}
    seen = threading.Condition()
    stream_deadline = time.monotonic() + scaled(90)
    closing = threading.Event()

    def open_stream():
        opened = stub.GetNotificationStream(pb2.ChannelSubscriptionRequest(
            apiKey=api_key, subscriptionTypes=[0], channelIdentifier=[10, 12]),
            timeout=max(1.0, stream_deadline - time.monotonic()))
        streams.append(opened)
        return opened

    def read_stream():
        stream = streams[-1]
        while not read_stream_once(stream) and not closing.is_set() and time.monotonic() < stream_deadline:
            report.setdefault("master_lost", []).append(["GetNotificationStream", time.time()])
            time.sleep(0.5)
            stream = open_stream()
            if closing.is_set():
                stream.cancel()

    def read_stream_once(stream):
        """Reads the stream to its end; False when the daemon ended it for a lost bus master."""
        try:
            for item in stream:
                kind = pb2.MessageType.Name(item.messageType)
                target = {
                    "MESSAGE_TYPE_KEEP_ALIVE": pb2.KeepAlive,
                    "MESSAGE_TYPE_CHANNEL_STATUS_PULSE": pb2.ChannelStatusUpdatePulse,
                    "MESSAGE_TYPE_CHANNEL_STATUS_MOMENTARY": pb2.ChannelStatusUpdateMomentary,
                    "MESSAGE_TYPE_CHANNEL_STATUS_DIMMER": pb2.ChannelStatusUpdateDimmer,
                }.get(kind)
                body = None
                if target is not None:
                    message = target()
                    item.message.Unpack(message)
                    body = as_dict(message)
                with seen:
                    stream_items.append([time.monotonic(), kind, body])
                    seen.notify_all()
                if kind == "MESSAGE_TYPE_KEEP_ALIVE":
                    call(stub.SetKeepAlive, pb2.KeepAliveRequest(apiKey=api_key))
            stream_end.update(code="OK", details="")
            return True
        except grpc.RpcError as error:
            stream_end.update(code=error.code().name, details=error.details())
            return error.details() != MASTER_LOSS and not error.details().startswith("System checksum mismatch")
    open_stream()
    reader = threading.Thread(target=read_stream, daemon=True)
    reader.start()

    def wait_item(predicate, limit):
        with seen:
            return seen.wait_for(lambda: any(predicate(i) for i in stream_items), timeout=scaled(limit))
    def channel_item(channel_id, test):
        return lambda i: i[2] is not None and i[2].get("channelIdentifier") == channel_id and test(i[2])

    report["stream_current"] = wait_item(channel_item(12, lambda b: True), 10) and \
        wait_item(channel_item(10, lambda b: b["status"]["on"]), 10)

    controls_start = time.time()
    report["controls_began"] = round(time.monotonic() - BEGAN, 1)
    report["controls"] = {
        "pulse_reset": call(stub.SetChannelPulse, pb2.ChannelControlPulseRequest(
            apiKey=api_key, channelIdentifier=10, reset=True)),
    }
    report["seen_off"] = wait_item(channel_item(10, lambda b: not b["status"]["on"]), 10)
    report["controls"]["dimmer"] = call(stub.SetChannelDimmer, pb2.ChannelControlDimmerRequest(
        apiKey=api_key, channelIdentifier=12, value=55))
    report["seen_dimmed"] = wait_item(channel_item(12, lambda b: b["value"] == 550), 10)
    report["controls"]["momentary"] = call(stub.SetChannelMomentary, pb2.ChannelControlMomentaryRequest(
        apiKey=api_key, channelIdentifier=11))
    # The press is released by the daemon itself once it is no longer repeated.
    deadline = time.monotonic() + scaled(10)
    report["released"] = False
    while time.monotonic() < deadline and not report["released"]:
        report["released"] = any(bytes.fromhex(c)[15:19] == bytes([11, 0, 1, 0]) for c in bridge.controls)
        time.sleep(0.2)
    report["status_after"] = {
        "pulse10": call(stub.GetChannelStatusPulse, status_request(10)),
        "dimmer12": call(stub.GetChannelStatusDimmerValue, status_request(12)),
    }
    time.sleep(0.5)
    closing.set()
    streams[-1].cancel()
    reader.join(scaled(10))
    report["stream"] = [[t, kind, body] for t, kind, body in stream_items]
    report["stream_end"] = stream_end
    report["windows"] = {"refusals": [refusals_start, refusals_end], "controls": controls_start}
    channel.close()
finally:
    for s in streams:
        s.cancel()
    if bridge is not None:
        bridge.running = False
    report["rc"] = stop_daemon(qel)
    report["frames"] = [[t, can_id, data.hex()] for t, can_id, data in watcher.frames()]
    report["qel_address"] = None
    for _, can_id, _ in report["frames"]:
        if can_id > 0 and n2k.decode_id(can_id).pgn == 60928 and n2k.decode_id(can_id).source != 0x23:
            report["qel_address"] = n2k.decode_id(can_id).source
    log = "/var/log/qel.log"
    report["log"] = open(log, errors="replace").read()[-100000:] if os.path.exists(log) else ""
    print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    assert json.loads(UNIT_FILES[API_SETTINGS_FILE])["masterChecksum"] == BRIDGE_CHECKSUM
    result = run_python_in_box(SCENARIO, args=[road.manufacturer_word(BUILD_DIR).hex(), str(BRIDGE_CHECKSUM), API_GUID],
                               files=UNIT_FILES, services=True, timeout=110)
    return road.report_of(result)


DENIED = ["PERMISSION_DENIED", "Client Key is not valid", None]
CHECKSUM_MISMATCH = ["UNAVAILABLE", "System checksum mismatch. System master checksum does not match Api master "
                     "checksum. Ether System master is not yet available or configuration is faulty.", None]
WRONG_TYPE = ["INVALID_ARGUMENT", "Invalid argument. Channel is not of this type", None]


def channel_messages(report, start=None, end=None):
    """The daemon's control updates and fuse resets on vcan0 between two times: (destination, payload)."""
    frames = [f for f in report["frames"]
              if (start is None or f[0] >= start) and (end is None or f[0] < end)]
    return daemon_messages({"frames": frames, "qel_address": report["qel_address"]})


def master_was_silent(report, at):
    """Whether the bus master may have counted as lost at wall time `at` (a stream it ended, a
    checksum refusal): the daemon takes it for gone 10 s after its last announcement and for back
    once the next one is taken. So `at` lies in a gap of 10 s or more between the bridge's
    announcements on the bus (0.5 s allowed between the bus's clock and the daemon's), from its
    10th second to a while after the next one (scaled: a busy box takes that one late)."""
    stamps = road.bridge_announcements(report["frames"])
    for last, following in zip(stamps, stamps[1:] + [float("inf")]):
        if following - last >= 9.5 and last + 9.5 <= at <= following + scaled(5):
            return True
    return False


def test_the_bus_master_counts_as_lost_only_when_it_fell_silent(report):
    # A host that keeps the box standing still for ten seconds silences the bridge; the daemon then
    # ends streams and refuses calls until it is back, and the scenario asked again. Any other loss
    # is the daemon's fault.
    unexplained = [loss for loss in report.get("master_lost", []) if not master_was_silent(report, loss[1])]
    assert unexplained == [], (unexplained, report.get("master_lost"))


def test_api_is_announced_by_mdns(report):
    assert report["started"], report["log"][-3000:]
    assert report["browse"], "avahi-browse did not resolve the API"
    names = {(name, service_type, port) for name, service_type, port, _ in report["browse"]}
    assert names == {("Arvelo QEL API", "_arvelo-api._tcp", 50051)}, report["browse"]
    assert all(txt == '"version=0.0.1"' for *_, txt in report["browse"]), report["browse"]


def test_a_node_app_reads_the_text_of_the_checksum_refusal(report):
    if report["key_before_grpcjs"] is None:
        pytest.skip("grpc-js is not installed (scripts/setup.sh runs npm ci in tests/py/grpcjs)")
    assert report["key_before_grpcjs"] == {"method": "GetApiKey", "code": 14, "details": CHECKSUM_MISMATCH[1]}


def test_key_and_configuration_follow_the_bus_masters_checksum(report):
    # No bus master yet: its checksum (0) differs from the file's, so the gate refuses every unary call.
    assert report["key_before"] == CHECKSUM_MISMATCH
    assert report["config_before"] == CHECKSUM_MISMATCH
    assert report["key"] == ["OK", "", {"clientKey": "deck-panel", "apiGuid": API_GUID,
                                        "configurationCrc": BRIDGE_CHECKSUM}]

    code, _, config = report["config"]
    assert code == "OK"
    descriptors = config["channelDescriptor"]
    assert [d["channelIdentifier"] for d in descriptors] == [10, 11, 12]
    deck, horn, dimmer = descriptors
    assert deck["name"] == "Deck light" and deck["type"] == "CHANNEL_TYPE_PULSE"
    assert deck["channelSetting"] == "CHANNEL_SETTING_TYPE_SET_RESET_SWITCHING"
    assert deck["misc"] == "bow"
    assert deck["displayName"] == [{"key": "de", "value": "Decklicht"}, {"key": "en", "value": "Deck light"}]
    assert horn["name"] == "Horn" and horn["type"] == "CHANNEL_TYPE_MOMENTARY"
    assert horn["channelSetting"] == "CHANNEL_SETTING_TYPE_NORMAL_SWITCHING"
    assert dimmer["name"] == "Cabin dimmer" and dimmer["type"] == "CHANNEL_TYPE_DIMMER"
    assert dimmer["dataItemFormat"] == "DATA_ITEM_FORMAT_PERCENTAGE"
    assert (dimmer["minValueHint"], dimmer["maxValueHint"]) == (0, 100)


def test_channel_status_as_the_bridge_reports_it(report):
    status = report["status"]
    assert status["pulse10"][0] == "OK" and status["pulse10"][2]["channelIdentifier"] == 10
    assert status["pulse10"][2]["status"]["on"] is True
    assert status["momentary11"][0] == "OK" and status["momentary11"][2]["status"]["on"] is False
    assert status["dimmer12"][0] == "OK" and status["dimmer12"][2]["value"] == 400
    after = report["status_after"]
    assert after["pulse10"][0] == "OK" and after["pulse10"][2]["status"]["on"] is False
    assert after["dimmer12"][0] == "OK" and after["dimmer12"][2]["value"] == 550


def test_gates_refuse_with_their_status_and_send_nothing(report):
    gates = report["gates"]
    for name in ("key_unknown", "config_wrong_guid", "status_wrong_crc", "pulse_unknown_client",
                 "pulse_other_clients_channel"):
        assert gates[name] == DENIED, (name, gates[name])
    assert gates["momentary_on_dimmer"] == WRONG_TYPE
    assert report["type_log"]
    assert gates["dimmer_above_100"] == ["INVALID_ARGUMENT", "Dimmer value must be within range 0-100", None]
    assert gates["no_deadline"] == ["CANCELLED", "Deadline is too big. Allowed is max 5000ms", None]
    assert report["stream_other"] == [
        "PERMISSION_DENIED", "Client key is not valid for channel within subscription request", None]
    start, end = report["windows"]["refusals"]
    assert channel_messages(report, start, end) == []


def repeats(block, times):
    """What `block`'s control puts on the bus when carried out up to `times` times: the block once
    for each, or (a press held on) its first message once for each and its last once."""
    return [seq for k in range(1, times + 1) for seq in (block * k, block[:-1] * k + block[-1:])]


def test_controls_reach_the_bus_as_the_web_pages_do(report):
    assert report["controls"] == {"pulse_reset": ["OK", "", {}], "dimmer": ["OK", "", {}],
                                  "momentary": ["OK", "", {}]}, report.get("lapsed")
    assert report["qel_address"] is not None
    messages = channel_messages(report, report["windows"]["controls"])
    # Reset of channel 10, the dimmer at 55 %, the press of channel 11 and its release by the daemon.
    # A control whose deadline lapsed in a busy box was made again; the daemon may have carried out
    # both: its messages then come once more (a press held on gives one release).
    blocks = [("SetChannelPulse", [(255, control(10, 0, 4))]),
              ("SetChannelDimmer", [(255, control(12, 3, 0, level=55))]),
              ("SetChannelMomentary", [(255, control(11, 1, 1)), (255, control(11, 1, 0))])]
    again = [[name for name, at in report.get("lapsed", []) if at >= report["controls_began"]].count(name)
             for name, _ in blocks]
    allowed = [sum(choice, []) for choice in itertools.product(*(repeats(block, 1 + n)
                                                                 for (_, block), n in zip(blocks, again)))]
    assert messages in allowed, (messages, report.get("lapsed"))
    assert report["released"]
    # Nothing operated a channel before the controls.
    assert channel_messages(report, None, report["windows"]["controls"]) == []


def test_notification_stream_delivers_the_status_changes(report):
    items = report["stream"]
    seen = {k: report[k] for k in ("stream_current", "seen_off", "seen_dimmed", "stream_end")}
    assert items and items[0][1:] == ["MESSAGE_TYPE_KEEP_ALIVE", {"type": "KEEP_ALIVE_TYPE_API_HEARTBEAT"}], seen
    assert report["stream_current"] and report["seen_off"] and report["seen_dimmed"], (seen, report.get("lapsed"))
    statuses = [(kind, body["channelIdentifier"], body) for _, kind, body in items
                if kind != "MESSAGE_TYPE_KEEP_ALIVE"]
    # Only the subscribed channels, each with its own message type.
    assert {(kind, channel) for kind, channel, _ in statuses} == {
        ("MESSAGE_TYPE_CHANNEL_STATUS_PULSE", 10), ("MESSAGE_TYPE_CHANNEL_STATUS_DIMMER", 12)}
    tens = [body["status"]["on"] for _, channel, body in statuses if channel == 10]
    assert tens[0] is True and tens[-1] is False
    assert tens[tens.index(False):] == [False] * len(tens[tens.index(False):])
    levels = [body["value"] for _, channel, body in statuses if channel == 12]
    assert levels[0] == 400 and levels[-1] == 550, levels
    # The client's own cancel ends the stream; the daemon did not end it first.
    assert report["stream_end"] == {"code": "CANCELLED", "details": "Locally cancelled by application!"}, \
        report["stream_end"]


def test_daemon_stops_cleanly(report):
    assert "Malformed" not in report["log"]
    assert report["rc"] == 0, report["log"][-3000:]
