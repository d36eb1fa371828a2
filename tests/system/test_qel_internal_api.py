"""The real daemon's internal gRPC API in the box, called as the supervisor calls it (Debian's
python3-grpcio, stubs generated from api_proto/ProtocolSupervisor.proto): it listens on the loopback
interface only, answers the unary calls at once, starts every stream with an empty MessageWrapper,
switches its debug and trace output on SetQelLogLevel, and ends an open stream when it is stopped."""

import json

import pytest

from box import BUILD_DIR, run_python_in_box

SCENARIO = r'''
import json, os, signal, subprocess, sys, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from google.protobuf import empty_pb2
from box import scaled

QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
LOG = "/var/log/qel.log"
report = {}

def log_text():
    try:
        return open(LOG, errors="replace").read()
    except OSError:
        return ""

def wait_log(text, timeout=30):
    deadline = time.time() + scaled(timeout)
    while time.time() < deadline:
        if text in log_text():
            return True
        time.sleep(0.1)
    return False

def listeners(port):
    """Local addresses (hex, as the kernel lists them) of the sockets listening on the port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            address, hex_port = fields[1].split(":")
            if int(hex_port, 16) == port and fields[3] == "0A":
                found.append(address)
    return found

pb2, pb2_grpc = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.INTERNAL_PROTO,))[grpc_gen.INTERNAL_PROTO]
Empty = empty_pb2.Empty
proc = subprocess.Popen([QEL, "-c", "vcan0", "-d"], stdout=open("/tmp/qel.out", "w"), stderr=subprocess.STDOUT)
try:
    report["started"] = wait_log("Starting internal api on port gRPC at localhost:50052")
    report["listeners"] = listeners(50052)
    channel = grpc.insecure_channel("127.0.0.1:50052")
    stub = pb2_grpc.QelInternalApiStub(channel)

    unary = {}
    unary["SetUnitId"] = stub.SetUnitId(pb2.Unit(productCode=4000, serialNumber=1, unitId=5), timeout=scaled(60)) == Empty()
    unary["ReloadMdns"] = stub.ControlReloadMdnsCommand(Empty(), timeout=scaled(2)) == Empty()
    unary["ReloadClients"] = stub.ControlForceReloadAllClientsCommand(Empty(), timeout=scaled(2)) == Empty()
    unary["ReloadGraphics"] = stub.ControlReloadGraphicsPackageCommand(Empty(), timeout=scaled(2)) == Empty()
    report["unary"] = unary
    report["info_lines"] = all(wait_log(t, 5) for t in (
        "API CALL: reload mdns", "API CALL: Reload clients", "API CALL: Graphics Reloaded"))
    report["unit_id_debug"] = wait_log("[DEBUG] Request set unit id", 5)

    # Level one: trace on, debug off; the next unit id call writes no debug line. Level two: both on.
    stub.SetQelLogLevel(pb2.LogLevel(logLevelType=1), timeout=scaled(1))
    report["level_line"] = wait_log("API CALL: SET LOG LEVEL1", 5)
    before = log_text().count("Request set unit id")
    stub.SetUnitId(pb2.Unit(unitId=6), timeout=scaled(5))
    # The daemon writes its lines in order: once the next call's line is in the file, a debug line
    # of this one would be too.
    stub.SetQelLogLevel(pb2.LogLevel(logLevelType=2), timeout=scaled(5))
    wait_log("API CALL: SET LOG LEVEL2", 5)
    report["debug_off"] = log_text().count("Request set unit id") == before
    stub.SetUnitId(pb2.Unit(unitId=7), timeout=scaled(5))
    report["debug_on"] = False
    deadline = time.time() + scaled(5)
    while time.time() < deadline and not report["debug_on"]:
        report["debug_on"] = log_text().count("Request set unit id") > before
        time.sleep(0.1)

    # A bootloader stream begins with an all-default wrapper; no module answers, so the deadline ends it.
    first = []
    try:
        for item in stub.GetBootloaderInformation(pb2.Request(sourceAddress=255), timeout=scaled(2)):
            first.append(item.ByteSize())
    except grpc.RpcError as error:
        report["stream_end"] = error.code().name
    report["stream_items"] = first

    # A net-list stream left open while the daemon stops: SIGINT ends it and the daemon exits 0.
    open_stream = stub.SetNetListSetup(pb2.NetListSetup(destination=33), timeout=scaled(60))
    report["open_first"] = next(open_stream).ByteSize()
    proc.send_signal(signal.SIGINT)
    try:
        for _ in open_stream:
            pass
        report["open_end"] = "OK"
    except grpc.RpcError as error:
        report["open_end"] = error.code().name
    proc.wait(timeout=scaled(20))
    report["rc"] = proc.returncode
    channel.close()
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
print("REPORT " + json.dumps(report))
'''


@pytest.fixture(scope="module")
def report():
    if not (BUILD_DIR / "daemon" / "qel").exists():
        pytest.skip("the daemon is not built")
    result = run_python_in_box(SCENARIO, timeout=120)
    lines = [l for l in result.stdout.splitlines() if l.startswith("REPORT ")]
    assert lines, result.stdout[-3000:] + result.stderr[-3000:]
    return json.loads(lines[-1][len("REPORT "):])


def test_listens_on_loopback_only(report):
    assert report["started"]
    assert report["listeners"], "nothing listens on port 50052"
    loopback = {"0100007F", "00000000000000000000000001000000"}
    assert set(report["listeners"]) <= loopback, report["listeners"]


def test_unary_calls_answer_at_once_and_log(report):
    assert report["unary"] == {"SetUnitId": True, "ReloadMdns": True, "ReloadClients": True,
                               "ReloadGraphics": True}
    assert report["info_lines"]
    assert report["unit_id_debug"]


def test_log_level_switches_the_daemons_debug_output(report):
    assert report["level_line"]
    assert report["debug_off"]
    assert report["debug_on"]


def test_streams_begin_empty_and_end_at_the_deadline_or_the_stop(report):
    assert report["stream_items"] == [0]
    assert report["stream_end"] == "DEADLINE_EXCEEDED"
    assert report["open_first"] == 0
    assert report["open_end"] not in ("OK", None)
    assert report["rc"] == 0
