"""The public channel API as other makers' apps see it: Debian's python3-grpcio with stubs generated
from api_proto/qel-api.proto, against the public_api_node test program (the real end point, call
records, commands, adapter and processors; the core replaced by a small model that answers).

The node runs with a fake steady clock, so keep-alives, the request rate and the momentary release
move only when a test advances it."""
import json
import os
import queue
import signal
import threading
import time

import grpc
import pytest

import grpc_gen
from tool_process import ToolProcess, scaled

BUILD_DIR = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD_DIR, "tests", "public_api_node")

CHECKSUM = 7
CONFIGURATION = {
    "apiGuid": "guid-1",
    "masterChecksum": CHECKSUM,
    "clients": [
        {"clientGuid": "key-a", "channels": [
            {"channelIdentifier": 1, "misc": "deck", "minValueHint": 0, "maxValueHint": 1,
             "displayName": [{"symbol": "nl", "description": "Dekverlichting"}, {"symbol": "en", "description": "Deck light"}]},
            {"channelIdentifier": 2}, {"channelIdentifier": 3}, {"channelIdentifier": 4}, {"channelIdentifier": 5}]},
        {"clientGuid": "key-b", "channels": [{"channelIdentifier": 9}]},
    ],
}
RELOADED = "Master not available or api configuration was reloaded."


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    pb2, pb2_grpc = grpc_gen.generate(tmp_path_factory.mktemp("stubs"), (grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
    return pb2, pb2_grpc


class Node(ToolProcess):
    def __init__(self, config_path, log_path):
        super().__init__([TOOL, "--config", str(config_path), "--fake-clock", "--log-file", str(log_path)],
                         name="public API node")

    def count(self, prefix):
        return sum(1 for line in self.drain(settle=0.05) if line.startswith(prefix))

    def wait_count(self, prefix, count, timeout=10):
        deadline = time.monotonic() + scaled(timeout)
        while self.count(prefix) < count:
            assert time.monotonic() < deadline, f"fewer than {count} lines {prefix!r}: {self.seen}"
        return [line for line in self.seen if line.startswith(prefix)]

    def core(self, prefix):
        return [line[5:] for line in self.drain(settle=0.1) if line.startswith("CORE " + prefix)]

    def advance(self, milliseconds):
        """Moves the node's clock and waits until it has."""
        self.advanced = getattr(self, "advanced", 0) + milliseconds
        self.command(f"advance {milliseconds}")
        self.wait_line(lambda line: line == f"ADVANCED {self.advanced}")

    def answering(self, answer):
        """Stops or resumes the core's answers and waits until it has."""
        self.command("answer" if answer else "hold")
        expected = "ANSWERING" if answer else "HOLDING"
        self.seen = [line for line in self.seen if line != expected]
        self.wait_line(lambda line: line == expected)


@pytest.fixture
def node(tmp_path, api):
    config = tmp_path / "api-settings.json"
    config.write_text(json.dumps(CONFIGURATION))
    instance = Node(config, tmp_path / "node.log")
    instance.wait_count("ANSWERED ChannelConfigurationReply", 1)
    yield instance
    instance.assert_clean_exit(signal.SIGINT)


@pytest.fixture
def ready(node):
    """A node whose checksum gate is open and whose channel types are known."""
    node.command(f"provider 1 {CHECKSUM}")
    node.wait_count("ANSWERED ChannelConfigurationReply", 2)
    return node


class Client:
    def __init__(self, api, node):
        self.pb2, pb2_grpc = api
        self.channel = grpc.insecure_channel(f"127.0.0.1:{node.port}")
        # Connected before the first call: a call's deadline (the gate allows 5 s at most) then
        # bounds the call alone, also on a busy machine.
        grpc.channel_ready_future(self.channel).result(timeout=scaled(20))
        self.stub = pb2_grpc.ChannelApiStub(self.channel)

    def key(self, client="key-a", crc=CHECKSUM, guid="guid-1"):
        return self.pb2.ApiKeyComposition(clientKey=client, configurationCrc=crc, apiGuid=guid)

    def call(self, method, request, timeout=4):
        """(status code, details, reply) of one unary call."""
        try:
            reply = getattr(self.stub, method)(request, timeout=timeout)
            return grpc.StatusCode.OK, "", reply
        except grpc.RpcError as error:
            return error.code(), error.details(), None

    def stream(self, request):
        return Stream(self.stub.GetNotificationStream(request))

    def close(self):
        self.channel.close()


class Stream:
    """A notification stream read on a thread of its own."""

    def __init__(self, call):
        self.call = call
        self.messages = queue.Queue()
        self.ended = threading.Event()
        self.code = None
        self.details = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for message in self.call:
                self.messages.put(message)
        except grpc.RpcError as error:
            self.code, self.details = error.code(), error.details()
        self.ended.set()

    def next(self, timeout=10):
        return self.messages.get(timeout=scaled(timeout))

    def wait_end(self, timeout=10):
        assert self.ended.wait(scaled(timeout)), "the stream did not end"
        return self.code, self.details


@pytest.fixture
def client(api, node):
    instance = Client(api, node)
    yield instance
    instance.close()


def test_gates_refuse_unary_calls_before_the_master_reports_and_without_a_deadline(client, node):
    pb2 = client.pb2
    # The master's checksum is not known yet: every unary call is refused, the stream is not.
    code, details, _ = client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"))
    assert code == grpc.StatusCode.UNAVAILABLE
    assert details.startswith("System checksum mismatch.")
    stream = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key(crc=0)))
    assert stream.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE

    node.command(f"provider 1 {CHECKSUM}")
    node.wait_count("ANSWERED ChannelConfigurationReply", 2)
    # The checksum change reset the API: the stream opened before it is cancelled.
    assert stream.wait_end() == (grpc.StatusCode.CANCELLED, RELOADED)

    for timeout in (None, 60):
        code, details, _ = client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"), timeout=timeout)
        assert (code, details) == (grpc.StatusCode.CANCELLED, "Deadline is too big. Allowed is max 5000ms")
    code, _, reply = client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"))
    assert code == grpc.StatusCode.OK
    assert (reply.clientKey, reply.apiGuid, reply.configurationCrc) == ("key-a", "guid-1", CHECKSUM)


def test_api_key_and_configuration(client, ready):
    pb2 = client.pb2
    code, details, _ = client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="nobody"))
    assert (code, details) == (grpc.StatusCode.PERMISSION_DENIED, "Client Key is not valid")

    # Without GetApiKey on this connection the configuration is empty.
    code, _, reply = client.call("GetConfiguration", client.key())
    assert code == grpc.StatusCode.OK and len(reply.channelDescriptor) == 0

    client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"))
    code, _, reply = client.call("GetConfiguration", client.key())
    assert code == grpc.StatusCode.OK
    descriptors = {d.channelIdentifier: d for d in reply.channelDescriptor}
    assert sorted(descriptors) == [1, 2, 3, 4, 5]
    first = descriptors[1]
    assert first.name == "Channel 1" and first.misc == "deck" and first.maxValueHint == 1
    assert [(n.key, n.value) for n in first.displayName] == [("en", "Deck light"), ("nl", "Dekverlichting")]
    assert first.channelSetting == pb2.CHANNEL_SETTING_TYPE_PULSE_SWITCHING
    assert descriptors[5].channelSetting == pb2.CHANNEL_SETTING_TYPE_SET_RESET_SWITCHING
    assert descriptors[3].type == pb2.CHANNEL_TYPE_DIMMER
    assert descriptors[3].channelSetting == pb2.CHANNEL_SETTING_TYPE_NORMAL_SWITCHING
    assert descriptors[4].dataItemFormat == pb2.DATA_ITEM_FORMAT_VOLTAGE

    code, details, _ = client.call("GetConfiguration", client.key(crc=CHECKSUM + 1))
    assert (code, details) == (grpc.StatusCode.PERMISSION_DENIED, "Client Key is not valid")


def test_channel_control_reaches_the_core(client, ready):
    pb2 = client.pb2
    code, _, _ = client.call("SetChannelPulse", pb2.ChannelControlPulseRequest(
        apiKey=client.key(), channelIdentifier=65537, pulse=True, reset=True))
    assert code == grpc.StatusCode.OK
    assert any(line.endswith("releaseAll=0 entries=0:1:5:0,") for line in ready.core("MfdControlMessage"))

    code, _, _ = client.call("SetChannelDimmer", pb2.ChannelControlDimmerRequest(
        apiKey=client.key(), channelIdentifier=3, value=100))
    assert code == grpc.StatusCode.OK
    code, details, _ = client.call("SetChannelDimmer", pb2.ChannelControlDimmerRequest(
        apiKey=client.key(), channelIdentifier=3, value=101))
    assert (code, details) == (grpc.StatusCode.INVALID_ARGUMENT, "Dimmer value must be within range 0-100")
    assert [line.split()[-1] for line in ready.core("MfdControlMessage") if "entries=3:" in line] == ["entries=3:3:0:100,"]

    # Refusals: wrong type, another client's channel, stale key.
    for request, expected in [
        (pb2.ChannelControlMomentaryRequest(apiKey=client.key(), channelIdentifier=3),
         (grpc.StatusCode.INVALID_ARGUMENT, "Invalid argument. Channel is not of this type")),
        (pb2.ChannelControlMomentaryRequest(apiKey=client.key(), channelIdentifier=9),
         (grpc.StatusCode.PERMISSION_DENIED, "Client Key is not valid")),
        (pb2.ChannelControlMomentaryRequest(apiKey=client.key(guid="other"), channelIdentifier=2),
         (grpc.StatusCode.PERMISSION_DENIED, "Client Key is not valid")),
    ]:
        code, details, _ = client.call("SetChannelMomentary", request)
        assert (code, details) == expected

    # A momentary press is held while it is repeated and released 200 ms after the last repetition.
    press = pb2.ChannelControlMomentaryRequest(apiKey=client.key(), channelIdentifier=2)
    assert client.call("SetChannelMomentary", press)[0] == grpc.StatusCode.OK
    ready.advance(150)
    assert client.call("SetChannelMomentary", press)[0] == grpc.StatusCode.OK
    ready.advance(150)
    time.sleep(0.2)
    momentary = [line for line in ready.core("MfdControlMessage") if ":2:" in line or "releaseAll=1" in line]
    assert len(momentary) == 1 and momentary[0].endswith("releaseAll=0 entries=1:2:1:0,")
    ready.advance(50)
    released = ready.wait_line(lambda line: line.startswith("CORE MfdControlMessage") and "releaseAll=1" in line)
    press_id = momentary[0].split()[1]
    assert released == f"CORE MfdControlMessage {press_id} releaseAll=1 entries="
    assert press_id.endswith(":2")


def test_status_and_settings_are_answered_by_the_core(client, ready):
    pb2 = client.pb2
    code, _, dimmer = client.call("GetChannelStatusDimmerValue", pb2.ChannelStatusRequest(apiKey=client.key(), channelIdentifier=3))
    assert code == grpc.StatusCode.OK
    assert (dimmer.channelIdentifier, dimmer.status.on, dimmer.value) == (3, True, 500)
    code, _, signal_value = client.call("GetChannelStatusSignalValue", pb2.ChannelStatusRequest(apiKey=client.key(), channelIdentifier=4))
    assert code == grpc.StatusCode.OK
    assert (signal_value.value, signal_value.status.err2UC, signal_value.status.on) == (-5, True, False)
    code, _, pulse = client.call("GetChannelStatusPulse", pb2.ChannelStatusRequest(apiKey=client.key(), channelIdentifier=1))
    assert code == grpc.StatusCode.OK and pulse.status.on
    code, details, _ = client.call("GetChannelStatusPulse", pb2.ChannelStatusRequest(apiKey=client.key(), channelIdentifier=2))
    assert (code, details) == (grpc.StatusCode.INVALID_ARGUMENT, "Invalid argument. Channel is not of this type")

    code, _, settings = client.call("GetSettings", client.key())
    assert code == grpc.StatusCode.OK
    assert settings.language.currentSetting.symbol == "en"
    assert [c.symbol for c in settings.depth.possibleChoices] == ["m", "ft"]
    assert not settings.HasField("speed")


def test_alert_calls_check_only_the_client_key(client, ready):
    pb2 = client.pb2
    code, _, _ = client.call("SetAlertAcknowledge", pb2.AlertAcknowledgeRequest(apiKey=client.key(crc=1, guid="old"), alertId=11))
    assert code == grpc.StatusCode.OK
    code, _, _ = client.call("SetAlertEnableDisable", pb2.AlertEnableDisableRequest(apiKey=client.key(client="key-b"), alertId=12, enable=True))
    assert code == grpc.StatusCode.OK
    code, details, _ = client.call("SetAlertAcknowledge", pb2.AlertAcknowledgeRequest(apiKey=client.key(client="x"), alertId=13))
    assert (code, details) == (grpc.StatusCode.PERMISSION_DENIED, "Client Key is not valid")
    assert ready.core("Alert") == ["AlertAcknowledgeMessage  alert=11", "AlertEnableDisableMessage  alert=12 enable=1"]


def test_request_rate_is_ten_a_second_per_peer(client, ready):
    pb2 = client.pb2
    codes = [client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"))[:2] for _ in range(11)]
    assert codes[:10] == [(grpc.StatusCode.OK, "")] * 10
    assert codes[10] == (grpc.StatusCode.CANCELLED, "Too many requests per second.")
    ready.advance(2000)
    assert client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"))[0] == grpc.StatusCode.OK


def test_notification_stream_carries_status_settings_alerts_and_keep_alives(client, ready, api):
    pb2 = client.pb2
    stream = client.stream(pb2.ChannelSubscriptionRequest(
        apiKey=client.key(), subscriptionTypes=[0, 1, 2], channelIdentifier=[1, 3]))

    def unpack(wrapper):
        kinds = {pb2.MESSAGE_TYPE_KEEP_ALIVE: pb2.KeepAlive, pb2.MESSAGE_TYPE_CHANNEL_STATUS_PULSE: pb2.ChannelStatusUpdatePulse,
                 pb2.MESSAGE_TYPE_CHANNEL_STATUS_DIMMER: pb2.ChannelStatusUpdateDimmer,
                 pb2.MESSAGE_TYPE_SETTINGS: pb2.Settings, pb2.MESSAGE_TYPE_ALERT_UPDATE: pb2.AlertStatus}
        message = kinds[wrapper.messageType]()
        assert wrapper.message.Unpack(message)
        return message

    first = stream.next()
    assert first.messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    # The current state of what was subscribed: both channels, the settings and the alerts.
    current = [stream.next() for _ in range(4)]
    assert sorted(w.messageType for w in current) == sorted([
        pb2.MESSAGE_TYPE_CHANNEL_STATUS_PULSE, pb2.MESSAGE_TYPE_CHANNEL_STATUS_DIMMER,
        pb2.MESSAGE_TYPE_SETTINGS, pb2.MESSAGE_TYPE_ALERT_UPDATE])
    alert = unpack(next(w for w in current if w.messageType == pb2.MESSAGE_TYPE_ALERT_UPDATE))
    assert (alert.alertId, alert.alertState, alert.alertText[0].text) == (11, pb2.ALERT_STATE_ACTIVE, "Low")

    # Changes: only the subscribed channels' status.
    ready.command("status 2 1")
    ready.command("status 1 139")
    update = stream.next()
    assert update.messageType == pb2.MESSAGE_TYPE_CHANNEL_STATUS_PULSE
    status = unpack(update).status
    assert (status.on, status.err1FT, status.err2UC, status.unavailable) == (True, True, True, True)
    ready.command("alert 12 4")
    assert unpack(stream.next()).alertState == pb2.ALERT_STATE_ACKNOWLEDGED

    # Keep-alives every 5 s; acknowledged ones keep the stream open, a lapse of more than 10 s ends it.
    ready.advance(5000)
    assert stream.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    ready.advance(5000)
    assert stream.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    assert client.call("SetKeepAlive", pb2.KeepAliveRequest(apiKey=client.key()))[0] == grpc.StatusCode.OK
    ready.advance(5000)
    assert stream.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    assert not stream.ended.is_set()
    ready.advance(6000)
    assert stream.wait_end() == (grpc.StatusCode.CANCELLED, "Keep alive ACK not received for 10 seconds.")


def test_stream_refusals_and_replacement(client, ready):
    pb2 = client.pb2
    foreign = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key(), channelIdentifier=[1, 9]))
    assert foreign.wait_end() == (grpc.StatusCode.PERMISSION_DENIED,
                                  "Client key is not valid for channel within subscription request")
    stale = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key(crc=1)))
    assert stale.wait_end() == (grpc.StatusCode.PERMISSION_DENIED, "Client Key is not valid")

    first = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key(), channelIdentifier=[1]))
    assert first.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    second = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key(), channelIdentifier=[3]))
    assert second.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    assert first.wait_end() == (grpc.StatusCode.CANCELLED, "Stream was cancelled because another stream was opened.")
    # The new stream's subscriptions alone count.
    ready.command("status 1 0")
    ready.command("status 3 0")
    assert second.next().messageType == pb2.MESSAGE_TYPE_CHANNEL_STATUS_DIMMER


def test_reset_cancels_waiting_calls_and_streams_and_keeps_serving(client, ready, api):
    pb2 = client.pb2
    stream = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key(), channelIdentifier=[1]))
    assert stream.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    ready.answering(False)
    waiting = {}
    thread = threading.Thread(target=lambda: waiting.update(result=client.call("GetSettings", client.key())))
    thread.start()
    ready.wait_line(lambda line: line.startswith("CORE SettingsRequestMessage"))
    ready.answering(True)
    ready.command("graphics")
    thread.join(10)
    assert waiting["result"][:2] == (grpc.StatusCode.CANCELLED, RELOADED)
    assert stream.wait_end() == (grpc.StatusCode.CANCELLED, RELOADED)

    # Until the master reports again the checksum gate is shut; with the same checksum it opens again.
    assert client.call("GetApiKey", pb2.ApiKeyRequest(clientKey="key-a"))[0] == grpc.StatusCode.UNAVAILABLE
    # The reload's own reset asks for the configuration once more (a third answer, after those of the
    # start and of the first report); its answer may come after the refusal above.
    configuration_replies = len(ready.wait_count("ANSWERED ChannelConfigurationReply", 3))
    ready.command(f"provider 1 {CHECKSUM}")
    ready.wait_count("ANSWERED ServiceProviderMessage", 2)
    assert ready.count("ANSWERED ChannelConfigurationReply") == configuration_replies, "no second reset"
    code, _, settings = client.call("GetSettings", client.key())
    assert code == grpc.StatusCode.OK and settings.language.title == "Language"

    # A lost master resets again.
    stream = client.stream(pb2.ChannelSubscriptionRequest(apiKey=client.key()))
    assert stream.next().messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE
    ready.command("provider 0 0")
    assert stream.wait_end() == (grpc.StatusCode.CANCELLED, RELOADED)
