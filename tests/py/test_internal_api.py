"""The main daemon's internal gRPC API, called the way the supervisor calls it: Debian's python3-grpcio
with stubs generated from api_proto/ProtocolSupervisor.proto, against the internal_api_node test
program (the real end point, internal adapter and core gateway; the bus side prints what reaches it
and posts the modules' answers on command)."""
import json
import os
import queue
import socket
import threading

import grpc
import pytest

import grpc_gen
from skips import environment_skip
from tool_process import ToolProcess, scaled

BUILD_DIR = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD_DIR, "tests", "internal_api_node")
REPLACED = "Stream was cancelled because another stream was opened."
WAIT = 10  # seconds any single expected event may take (scaled)


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """(messages module, gRPC module, Empty) of the internal API."""
    from google.protobuf import empty_pb2
    modules = grpc_gen.generate(tmp_path_factory.mktemp("grpc"), protos=(grpc_gen.INTERNAL_PROTO,))
    pb2, pb2_grpc = modules[grpc_gen.INTERNAL_PROTO]
    return pb2, pb2_grpc, empty_pb2.Empty


class Node(ToolProcess):
    def __init__(self, *args):
        super().__init__([TOOL, *args], name="internal_api_node")
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.port}")
        self.streams = []
        self.taken = set()

    def stub(self, api):
        return api[1].QelInternalApiStub(self.channel)

    def core(self, kind):
        """The JSON of the next "CORE <kind>" line."""
        line = self.wait_line(lambda l: l.startswith(f"CORE {kind} ") and l not in self.taken, timeout=WAIT)
        self.taken.add(line)
        return json.loads(line.split(" ", 2)[2])

    def ask(self, command, prefix):
        """Sends a command and returns the first answer line that begins with prefix."""
        self.seen = [l for l in self.seen if not l.startswith(prefix)]
        self.command(command)
        return self.wait_line(lambda l: l.startswith(prefix), timeout=WAIT)

    def post(self, command):
        """A module's answer, handed to the end point before this returns."""
        self.ask(command, "POSTED")

    def close(self):
        for stream in self.streams:
            stream.cancel()
        self.channel.close()


@pytest.fixture
def node():
    n = Node()
    yield n
    n.close()
    n.assert_clean_exit()


@pytest.fixture
def frozen():
    n = Node("--frozen-clock")
    yield n
    n.close()
    n.assert_clean_exit()


class Stream:
    """A server stream read on a thread: its messages in a queue, then its final status."""

    def __init__(self, node, call):
        self.call = call
        self.items = queue.Queue()
        self.code = None
        self.details = None
        self.ended = threading.Event()
        node.streams.append(self)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for item in self.call:
                self.items.put(item)
        except grpc.RpcError as error:
            self.code, self.details = error.code(), error.details()
        self.ended.set()

    def next(self):
        return self.items.get(timeout=scaled(WAIT))

    def cancel(self):
        self.call.cancel()

    def wait_end(self):
        assert self.ended.wait(scaled(WAIT)), "the stream did not end"
        return self.code, self.details


def assert_all_default(wrapper):
    assert wrapper.ByteSize() == 0, wrapper
    assert wrapper.messageType == 0 and not wrapper.HasField("message")


def unpack(api, wrapper, kind):
    inner = getattr(api[0], kind)()
    assert wrapper.message.Unpack(inner), wrapper
    return inner


def test_unary_calls_answer_ok_and_post_their_message(api, node):
    pb2, _, Empty = api
    stub = node.stub(api)
    unit = pb2.Unit(productCode=4000, serialNumber=123456, unitId=17, isMaster=True)
    # A deadline far beyond 5 s is accepted: the internal API has no deadline gate.
    assert stub.SetUnitId(unit, timeout=scaled(60)) == Empty()
    assert node.core("SetUnitId") == {"productCode": 4000, "serialNumber": 123456, "unitId": 17, "isMaster": True,
                                      "matched": False, "ignoreMatchWarning": False}
    for call, kind in ((stub.ControlReloadMdnsCommand, "ReloadMdns"),
                       (stub.ControlForceReloadAllClientsCommand, "ReloadClients"),
                       (stub.ControlReloadGraphicsPackageCommand, "GraphicsReloadedMessage")):
        assert call(Empty(), timeout=scaled(5)) == Empty()
        assert node.core(kind) == {}
    # Calls without any deadline are served too.
    assert stub.SetUnitId(pb2.Unit(unitId=3)) == Empty()
    assert node.core("SetUnitId")["unitId"] == 3
    node.close()
    node.assert_clean_exit()
    # The graphics reload also reaches the internal side, which has no processor for it.
    assert "ERROR No message processor found!" in node.stderr


def test_log_level_switches_debug_and_trace(api, node):
    pb2, _, Empty = api
    stub = node.stub(api)
    for level, expected in ((1, "debug=0 trace=1"), (2, "debug=1 trace=1"), (0, "debug=0 trace=0"),
                            (2, "debug=1 trace=1"), (7, "debug=0 trace=0")):
        # proto3 keeps an undeclared enum number such as 7 on the wire.
        assert stub.SetQelLogLevel(pb2.LogLevel(logLevelType=level), timeout=scaled(5)) == Empty()
        assert node.ask("loglevel", "LOGLEVEL") == "LOGLEVEL " + expected, level


def test_bootloader_stream_starts_empty_and_carries_every_answer(api, node):
    pb2, _, _ = api
    stub = node.stub(api)
    stream = Stream(node, stub.GetBootloaderInformation(pb2.Request(sourceAddress=300), timeout=scaled(30)))
    assert_all_default(stream.next())
    assert node.core("RequestBootloaderInformation") == {"address": 44}

    node.post("boot 33")
    item = stream.next()
    assert item.messageType == pb2.BOOTLOADER
    assert item.message.type_url == "type.googleapis.com/protocol.qel.api.internal.BootloadingReply"
    reply = unpack(api, item, "BootloadingReply")
    assert (reply.sourceAddress, reply.productCode) == (33, 4000)
    assert (item.version, item.sender, item.receiver) == (0, 0, 0)

    # Answers are not matched to requests: an acknowledgement goes to whatever stream is open.
    node.post("ack 34 7 1")
    item = stream.next()
    assert item.messageType == pb2.NET_LIST_ACKNOWLEDGMENT
    ack = unpack(api, item, "NetListAcknowledgment")
    assert (ack.sourceAddress, ack.packageNumberId, ack.acknowledgementCode) == (34, 7, 1)
    assert not stream.ended.is_set(), "the server never ends an internal stream itself"


@pytest.mark.parametrize("method,request_kind,core_kind,fields", [
    ("SetNetListSetup", "NetListSetup", "NetListSetup", {"destination": 33, "crc32ChecksumTotalTransferByte4": 171}),
    ("SetNetListPropertiesData", "NetListPropertiesData", "NetListPropertiesData",
     {"destination": 34, "componentPropertyValues": [7, 300]}),
    ("SetNetListSignalData", "NetListSignalData", "NetListSignalData", {"destination": 35, "components": [1, 2]}),
    ("SetNetListComplete", "NetListComplete", "NetListComplete", {"destination": 36, "transferDirection": 1}),
])
def test_net_list_streams_post_the_request_and_carry_the_acknowledgements(api, node, method, request_kind,
                                                                          core_kind, fields):
    pb2, _, _ = api
    request = getattr(pb2, request_kind)(arvSa=1, arvDa=2, **fields)
    stream = Stream(node, getattr(node.stub(api), method)(request, timeout=scaled(15)))
    assert_all_default(stream.next())
    posted = node.core(core_kind)
    for key, value in dict(arvSa=1, arvDa=2, **fields).items():
        assert posted[key] == value, key
    node.post("ack 33 5 0")
    ack = unpack(api, stream.next(), "NetListAcknowledgment")
    assert ack.packageNumberId == 5


def test_next_stream_of_the_peer_ends_the_open_one(api, node):
    pb2, _, _ = api
    stub = node.stub(api)
    first = Stream(node, stub.GetBootloaderInformation(pb2.Request(sourceAddress=255), timeout=scaled(30)))
    assert_all_default(first.next())
    second = Stream(node, stub.SetNetListSetup(pb2.NetListSetup(destination=33), timeout=scaled(30)))
    assert first.wait_end() == (grpc.StatusCode.CANCELLED, REPLACED)
    assert_all_default(second.next())
    node.post("ack 33 1 0")
    assert unpack(api, second.next(), "NetListAcknowledgment").packageNumberId == 1
    assert first.items.empty()


def test_answers_without_an_open_stream_wait_for_the_next_one(api, node):
    pb2, _, Empty = api
    stub = node.stub(api)
    assert stub.SetUnitId(pb2.Unit(unitId=1), timeout=scaled(5)) == Empty()  # the peer's client record
    node.post("ack 33 1 0")
    node.post("boot 34")
    assert node.ask("clients", "CLIENTS") == "CLIENTS 1"
    stream = Stream(node, stub.SetNetListSetup(pb2.NetListSetup(destination=33), timeout=scaled(30)))
    assert_all_default(stream.next())
    first, second = stream.next(), stream.next()
    assert unpack(api, first, "NetListAcknowledgment").packageNumberId == 1
    assert unpack(api, second, "BootloadingReply").sourceAddress == 34


def test_rate_limit_is_a_hundred_calls_a_second(api, frozen):
    pb2, _, Empty = api
    stub = frozen.stub(api)
    # The node's clock stands still, so every call falls into one window.
    for i in range(100):
        assert stub.SetUnitId(pb2.Unit(unitId=i), timeout=scaled(5)) == Empty(), i
    with pytest.raises(grpc.RpcError) as refused:
        stub.ControlReloadMdnsCommand(Empty(), timeout=scaled(5))
    assert refused.value.code() == grpc.StatusCode.CANCELLED
    assert refused.value.details() == "Too many requests per second."
    # A stream is refused in the same way, before it writes anything.
    stream = Stream(frozen, stub.GetBootloaderInformation(pb2.Request(), timeout=scaled(5)))
    assert stream.wait_end() == (grpc.StatusCode.CANCELLED, "Too many requests per second.")
    assert stream.items.empty()
    assert frozen.ask("advance 2", "ADVANCED")
    assert stub.ControlReloadMdnsCommand(Empty(), timeout=scaled(5)) == Empty()
    # Only the allowed calls reached the core; everything posted before is printed before this.
    frozen.ask("graphics", "CORE GraphicsReloadedMessage")
    core = [line.split(" ")[1] for line in frozen.seen if line.startswith("CORE ")]
    assert core.count("SetUnitId") == 100
    assert core.count("ReloadMdns") == 1
    assert "RequestBootloaderInformation" not in core


def test_idle_client_records_are_removed_after_more_than_twenty_seconds(api, frozen):
    pb2, _, Empty = api
    stub = frozen.stub(api)
    assert stub.SetUnitId(pb2.Unit(unitId=1), timeout=scaled(5)) == Empty()
    frozen.post("ack 33 1 0")
    frozen.ask("advance 20", "ADVANCED")
    assert frozen.ask("cleanup", "CLIENTS") == "CLIENTS 1"
    frozen.ask("advance 1", "ADVANCED")
    assert frozen.ask("cleanup", "CLIENTS") == "CLIENTS 0"
    # The next call makes a fresh record; the queued acknowledgement went with the old one, and an
    # answer while there is no record at all is dropped.
    frozen.post("boot 34")
    stream = Stream(frozen, stub.SetNetListSetup(pb2.NetListSetup(), timeout=scaled(30)))
    assert_all_default(stream.next())
    frozen.post("boot 35")
    assert unpack(api, stream.next(), "BootloadingReply").sourceAddress == 35


def test_serves_the_loopback_interface_only(node):
    with socket.create_connection(("127.0.0.1", node.port), timeout=scaled(5)):
        pass
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))  # no packet is sent; this only picks the outgoing address
        address = probe.getsockname()[0]
    except OSError:
        address = None
    finally:
        probe.close()
    if not address or address.startswith("127."):
        environment_skip("no network address besides loopback")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((address, node.port), timeout=scaled(5)).close()


def test_stop_ends_the_open_streams(api, node):
    pb2, _, _ = api
    stream = Stream(node, node.stub(api).GetBootloaderInformation(pb2.Request(), timeout=scaled(60)))
    assert_all_default(stream.next())
    node.streams.remove(stream)
    rc = node.stop()
    assert rc == 0, node.stderr
    code, _ = stream.wait_end()
    assert code is not None and code != grpc.StatusCode.OK
