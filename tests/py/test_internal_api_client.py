"""The supervisor's internal API client against a Python grpcio server that plays qel's internal API.

The client runs in tests/tools/internal_api_client_node; the server here answers each call as the
test scripts it: the wrappers a stream sends, and whether the stream then ends or stays open until
the client goes (qel itself never ends these streams).
"""
import os
import socket
import threading
import time
from concurrent import futures
from pathlib import Path

import grpc
import pytest

import grpc_gen
from tool_process import ToolProcess, scaled

HOLD_LIMIT = scaled(30)  # seconds a held stream waits at most for the client to go


def build_dir():
    return Path(os.environ.get("QEL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    pb2, pb2_grpc = grpc_gen.generate(tmp_path_factory.mktemp("stubs"), (grpc_gen.INTERNAL_PROTO,))[
        grpc_gen.INTERNAL_PROTO]
    return pb2, pb2_grpc


class FakeQel:
    """What the fake qel received, and how it answers."""

    def __init__(self, pb2):
        self.pb2 = pb2
        self.calls = []            # (method, request, seconds left before the deadline)
        self.streams = {}          # method -> (list of MessageWrapper, "end" or "hold")
        self.failures = {}         # method -> (grpc.StatusCode, text)
        self.cancelled = threading.Event()  # a held stream has ended

    def wrap(self, message):
        wrapper = self.pb2.MessageWrapper()
        wrapper.message.Pack(message)
        return wrapper

    def ack(self, package, code):
        return self.wrap(self.pb2.NetListAcknowledgment(packageNumberId=package, acknowledgementCode=code))

    def reply(self, source_address, arv_sa=0):
        return self.wrap(self.pb2.BootloadingReply(sourceAddress=source_address, arvSa=arv_sa))

    def record(self, method, request, context):
        self.calls.append((method, request, context.time_remaining()))
        if method in self.failures:
            code, text = self.failures[method]
            context.abort(code, text)

    def stream(self, method, request, context):
        self.record(method, request, context)
        wrappers, end = self.streams.get(method, ([], "end"))
        if end == "hold":
            # Runs when the call ends, also when the client cancels it while a wrapper is on its
            # way (the server then stops this generator at its yield).
            context.add_callback(self.cancelled.set)
        for wrapper in wrappers:
            yield wrapper
        if end == "hold":
            limit = time.monotonic() + HOLD_LIMIT
            while context.is_active() and time.monotonic() < limit:
                time.sleep(0.01)

    def requests(self, method):
        return [request for name, request, _ in self.calls if name == method]


UNARY = ("SetUnitId", "ControlReloadMdnsCommand", "ControlForceReloadAllClientsCommand",
         "ControlReloadGraphicsPackageCommand", "SetQelLogLevel")
STREAMS = ("GetBootloaderInformation", "SetNetListPropertiesData", "SetNetListSetup", "SetNetListSignalData",
           "SetNetListComplete")


def make_servicer(pb2_grpc, fake):
    """A servicer whose every method records its call and answers as `fake` is scripted."""
    from google.protobuf.empty_pb2 import Empty

    def unary(name):
        def method(self, request, context):
            fake.record(name, request, context)
            return Empty()
        return method

    def stream(name):
        def method(self, request, context):
            yield from fake.stream(name, request, context)
        return method

    methods = {name: unary(name) for name in UNARY}
    methods.update({name: stream(name) for name in STREAMS})
    return type("Servicer", (pb2_grpc.QelInternalApiServicer,), methods)()


@pytest.fixture
def qel(pb):
    pb2, pb2_grpc = pb
    fake = FakeQel(pb2)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    pb2_grpc.add_QelInternalApiServicer_to_server(make_servicer(pb2_grpc, fake), server)
    fake.port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield fake
    server.stop(grace=None)


# The streams' deadline (ms) where a test lets it end a stream: long enough for the fake's answers
# to arrive first, also on a busy machine.
SHORT_DEADLINE_MS = int(scaled(800))


def start_client(tmp_path, port, bootloader_timeout=SHORT_DEADLINE_MS, netlist_timeout=SHORT_DEADLINE_MS):
    log = tmp_path / "client.log"
    program = ToolProcess([str(build_dir() / "tests" / "internal_api_client_node"),
                           "--target", f"127.0.0.1:{port}", "--log-file", str(log),
                           "--bootloader-timeout", str(bootloader_timeout),
                           "--netlist-timeout", str(netlist_timeout)], name="internal API client")
    program.log = log
    return program


def log_text(program):
    return program.log.read_text() if program.log.exists() else ""


def run(program, command, done_prefix):
    program.command(command)
    return program.wait_line(lambda line: line.startswith(done_prefix), timeout=20)


def results_since(program, start_index):
    return [line for line in program.seen[start_index:] if line.startswith("REPLY ")]


def test_bootloader_information_for_all_units_gathers_until_the_deadline(qel, tmp_path):
    pb2 = qel.pb2
    qel.streams["GetBootloaderInformation"] = (
        [qel.reply(17, 1), qel.ack(0, 0), qel.reply(23, 2), qel.reply(31, 3)], "hold")
    client = start_client(tmp_path, qel.port)
    run(client, "bootloader 255", "DONE bootloader")
    assert results_since(client, 0) == ["REPLY 17 1", "REPLY 23 2", "REPLY 31 3"]
    assert "DONE bootloader 3" in client.seen
    assert [r.sourceAddress for r in qel.requests("GetBootloaderInformation")] == [255]
    text = log_text(client)
    assert text.count("Supervisor received bootloader information from source address: ") == 3
    assert "Not message i want" in text
    assert "Stream was closed" in text
    assert "RequestBootloaderInformation" not in text
    client.assert_clean_exit()


def test_bootloader_information_for_one_unit_stops_at_its_reply(qel, tmp_path):
    qel.streams["GetBootloaderInformation"] = ([qel.reply(5), qel.reply(17), qel.reply(9)], "hold")
    # A deadline far beyond the test's own wait: only stopping at the reply of 17 lets it pass.
    client = start_client(tmp_path, qel.port, bootloader_timeout=120000)
    run(client, "bootloader 17", "DONE bootloader")
    assert results_since(client, 0) == ["REPLY 5 0", "REPLY 17 0"]
    assert qel.cancelled.wait(scaled(10)), "the stream stayed open on the server"
    text = log_text(client)
    assert "RequestBootloaderInformation: gRPC call ok" in text
    assert "gRPC fail" not in text
    assert "Stream was closed" not in text
    client.assert_clean_exit()


def test_bootloader_stream_ended_by_the_server(qel, tmp_path):
    qel.streams["GetBootloaderInformation"] = ([qel.reply(5)], "end")
    client = start_client(tmp_path, qel.port, bootloader_timeout=120000)
    run(client, "bootloader 255", "DONE bootloader")
    assert results_since(client, 0) == ["REPLY 5 0"]
    assert "Stream was closed" in log_text(client)
    client.assert_clean_exit()


@pytest.mark.parametrize("acks, end, expected", [
    ([(7, 3), (9, 1)], "hold", "true"),    # code 3 passed over, code 1 accepts
    ([(4, 0)], "hold", "true"),            # another package number still accepts
    ([(7, 3), (7, 2)], "end", "false"),    # only refusing codes, then the server ends
    ([(7, 3)], "hold", "false"),           # only refusing codes, then the deadline
    ([], "end", "false"),
])
def test_properties_packet(qel, tmp_path, acks, end, expected):
    qel.streams["SetNetListPropertiesData"] = (
        [qel.reply(1)] + [qel.ack(package, code) for package, code in acks], end)
    # An accepted stream must end long before its deadline: the client cancels it.
    client = start_client(tmp_path, qel.port, netlist_timeout=120000 if expected == "true" else SHORT_DEADLINE_MS)
    assert run(client, "properties 7", "RESULT properties") == f"RESULT properties {expected}"
    (request,) = qel.requests("SetNetListPropertiesData")
    assert (request.dataTransferPackageNumberByte1, request.dataTransferPackageNumberByte2) == (7, 0)
    text = log_text(client)
    accepting = [i for i, (_, code) in enumerate(acks) if code <= 1]
    read = accepting[0] + 1 if accepting else len(acks)
    assert text.count("ack number package id ") == read
    assert text.count("Package id 7") == read
    if expected == "true" and end == "hold":
        assert qel.cancelled.wait(scaled(10)), "the accepted stream stayed open on the server"
    client.assert_clean_exit()


@pytest.mark.parametrize("acks, expected", [
    ([(1, 0), (0, 2)], "false"),   # wrong package, then a refusing code: the stream runs to its end
    ([(1, 0), (0, 1)], "true"),
])
def test_setup_step_takes_only_the_acknowledgement_it_waits_for(qel, tmp_path, acks, expected):
    qel.streams["SetNetListSetup"] = ([qel.ack(package, code) for package, code in acks], "end")
    client = start_client(tmp_path, qel.port)
    assert run(client, "setup 0", "RESULT setup") == f"RESULT setup {expected}"
    client.assert_clean_exit()


def test_unary_calls_carry_their_requests_with_a_one_second_deadline(qel, tmp_path):
    client = start_client(tmp_path, qel.port)
    run(client, "unitid 70000 7 12", "DONE unitid")
    run(client, "reload graphics", "DONE reload")
    run(client, "reload mdns", "DONE reload mdns")
    run(client, "reload clients", "DONE reload clients")
    run(client, "loglevel 2", "DONE loglevel")
    assert [name for name, _, _ in qel.calls] == [
        "SetUnitId", "ControlReloadGraphicsPackageCommand", "ControlReloadMdnsCommand",
        "ControlForceReloadAllClientsCommand", "SetQelLogLevel"]
    for _, _, left in qel.calls:
        assert 0 < left <= 1.1  # the wire rounds the time-out up a little
    (unit,) = qel.requests("SetUnitId")
    assert (unit.serialNumber, unit.productCode, unit.unitId, unit.isMaster) == (70000, 7, 12, False)
    (level,) = qel.requests("SetQelLogLevel")
    assert level.logLevelType == qel.pb2.LOG_LEVEL_TWO
    text = log_text(client)
    assert "Set unit id" in text
    for name in ("SetUnitId", "ReloadGraphics", "ReloadMdns", "ReloadClients", "SetLogLevel"):
        assert f"{name}: gRPC call ok" in text
    client.assert_clean_exit()


def test_error_status_is_logged_with_code_and_text(qel, tmp_path):
    qel.failures["ControlReloadMdnsCommand"] = (grpc.StatusCode.INTERNAL, "mdns is down")
    client = start_client(tmp_path, qel.port)
    run(client, "reload mdns", "DONE reload mdns")
    assert "ReloadMdns: gRPC fail with error:13: mdns is down" in log_text(client)
    client.assert_clean_exit()


def test_without_qel_every_call_fails_cleanly(tmp_path):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    client = start_client(tmp_path, port)
    run(client, "unitid 1 2 3", "DONE unitid")
    run(client, "reload graphics", "DONE reload")
    run(client, "loglevel 0", "DONE loglevel")
    assert run(client, "bootloader 255", "DONE bootloader") == "DONE bootloader 0"
    assert run(client, "properties 1", "RESULT properties") == "RESULT properties false"
    text = log_text(client)
    for name in ("SetUnitId", "ReloadGraphics", "SetLogLevel"):
        assert text.count(f"{name}: gRPC fail with error:14: ") == 1
    client.assert_clean_exit()
