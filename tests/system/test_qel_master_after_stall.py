"""The daemon keeps its bus master, its pages and its apps' streams over a time it stood still.

The real daemon in the box, with debug logging on and the scripted display bridge of road.py on
vcan0 (it announces itself every 2 s; 10 s without an announcement and the daemon takes it for
gone), a page on port 3000 that acknowledges every heartbeat (4 s; a page silent for 10 s is
closed) and an app's notification stream of the public gRPC API that acknowledges every keep-alive
with SetKeepAlive (5 s; a stream silent for 10 s is ended). Once the daemon has taken the bridge,
SIGSTOP holds the daemon for longer than any of those limits while the bridge, the page and the app
go on, then SIGCONT lets it run again. The announcements, heartbeat acknowledgements and keep-alive
acknowledgements that came meanwhile wait unread: a daemon that judged the silences before reading
them took the bridge for gone and back (cancelling every app's calls and streams and synchronising
the bus again) and ended the page and the stream, although none of the peers had fallen silent.
"""

import pytest

import road
from box import BUILD_DIR, run_python_in_box
from marks import NOT_SANITIZED
from skips import environment_skip
from test_qel_public_api import API_GUID, API_SETTINGS_FILE, BRIDGE_CHECKSUM, UNIT_FILES

QEL = BUILD_DIR / "daemon" / "qel"
# A graphics package whose pages acknowledge heartbeats: the daemon sends them to pages of versions
# after 1.6.0 only (the example unit's is 1.6.0).
PROJECT_INFO_FILE = "/var/lib/qel/graphics/web/projectinfo.json"
PROJECT_INFO = '{"projectTitle": "Example yacht", "qelWebVersion": "1.7.0"}'
# How long the daemon stands still: past the 10 s after which a silent bridge, page or stream counts
# as gone. Not scaled: it is measured against the daemon's own fixed limits.
STOP_S = 12.0
# The daemon takes the bridge for gone 10 s after its last announcement.
MASTER_SILENCE_S = 10.0

pytestmark = [
    pytest.mark.skipif(not QEL.exists(), reason="the daemon is not built"),
    NOT_SANITIZED,
]

SCENARIO = r'''
import asyncio, os, signal, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from box import scaled
from link_node import BusWatcher
from road import (Bridge, bridge_announcements, end_report, master_lines, note_error, read_page, subscription,
                  wait_bridge_taken, wait_for_claims, wait_for_log)

WORD = bytes.fromhex(sys.argv[1])
CHECKSUM = int(sys.argv[2])
GUID = sys.argv[3]
STOP_S = float(sys.argv[4])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
report = {}

pb2, pb2_grpc = grpc_gen.generate("/tmp/grpc", protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]

def wait(condition, timeout):
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True

# The page: answers every heartbeat of the daemon (read_page); its end is kept in page_end.
page_frames, page_end = [], {}
def run_page():
    import websockets
    async def page():
        async with websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None) as ws:
            await ws.send(subscription([10, 12]))
            await read_page(ws, page_frames)
            page_end.update(at=time.monotonic(), code=getattr(ws, "close_code", None))
    try:
        asyncio.run(page())
    except Exception as error:
        page_end.update(at=time.monotonic(), error=repr(error))

def heartbeats_since(moment):
    return [f for f in page_frames if f[0] > moment and f[1] == 0x30 and f[2] == 5]

# The app's stream: answers every keep-alive with SetKeepAlive; its end is kept in stream_end.
stream_items, stream_end = [], {}
def read_stream(stub, stream, key):
    try:
        for item in stream:
            kind = pb2.MessageType.Name(item.messageType)
            stream_items.append([time.monotonic(), kind])
            if kind == "MESSAGE_TYPE_KEEP_ALIVE":
                try:
                    stub.SetKeepAlive(pb2.KeepAliveRequest(apiKey=key), timeout=4.5)
                except grpc.RpcError as error:
                    report.setdefault("keep_alive_refused", []).append([error.code().name, error.details()])
        stream_end.update(at=time.monotonic(), code="OK", details="")
    except grpc.RpcError as error:
        stream_end.update(at=time.monotonic(), code=error.code().name, details=error.details())

def keep_alives_since(moment):
    return [i for i in stream_items if i[0] > moment and i[1] == "MESSAGE_TYPE_KEEP_ALIVE"]

watcher = BusWatcher("vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-d"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
bridge = stream = None
try:
    report["started"] = (wait_for_log("Starting gRPC API server at localhost:50051", 30)
                         and wait_for_log("Websocket server started.", 30))
    # The daemon's claim is done once it has claimed twice (the claim, and again as it takes the
    # address); it restarts the interface when its link starts, so the bridge joins after that.
    report["claimed"] = wait_for_claims(watcher, 2, 60) is not None
    time.sleep(1.0)
    bridge = Bridge(WORD)

    # The daemon has taken the bridge once the app's key carries the bridge's checksum.
    channel = grpc.insecure_channel("127.0.0.1:50051")
    stub = pb2_grpc.ChannelApiStub(channel)
    report["bridge_taken"] = wait_bridge_taken(stub, pb2, CHECKSUM, 40)
    key = pb2.ApiKeyComposition(configurationCrc=CHECKSUM, apiGuid=GUID, clientKey="deck-panel")

    threading.Thread(target=run_page, daemon=True).start()
    stream = stub.GetNotificationStream(pb2.ChannelSubscriptionRequest(
        apiKey=key, subscriptionTypes=[0], channelIdentifier=[10, 12]), timeout=scaled(200))
    threading.Thread(target=read_stream, args=(stub, stream, key), daemon=True).start()
    # Both peers live: the page has had a heartbeat, the app a keep-alive.
    report["peers_live"] = wait(lambda: heartbeats_since(0) and keep_alives_since(0), 30)

    # The daemon stands still; the bridge, the page and the app go on.
    report["stopped_at"] = time.time()
    os.kill(qel.pid, signal.SIGSTOP)
    time.sleep(STOP_S)
    os.kill(qel.pid, signal.SIGCONT)
    report["resumed_at"] = time.time()
    resumed = time.monotonic()

    # Until the daemon has either sent the page a heartbeat after the stop or ended it, and the same
    # for the app's keep-alives and its stream; then a second for its log.
    report["heard_after"] = wait(lambda: (heartbeats_since(resumed) or page_end)
                                 and (keep_alives_since(resumed) or stream_end), 20)
    time.sleep(1.0)
    report["checked_at"] = time.time()
    report["page_end"] = dict(page_end)
    report["stream_end"] = dict(stream_end)
    report["after"] = {"page_heartbeats": len(heartbeats_since(resumed)),
                       "stream_keep_alives": len(keep_alives_since(resumed))}
    report["master_lines"] = master_lines()
except BaseException:
    note_error(report)
finally:
    if qel.poll() is None:
        os.kill(qel.pid, signal.SIGCONT)
    if stream is not None:
        stream.cancel()
    if bridge is not None:
        bridge.running = False
    report["announcements"] = bridge_announcements(watcher.frames())
    end_report(report, qel)
'''


@pytest.fixture(scope="module")
def report():
    files = {API_SETTINGS_FILE: UNIT_FILES[API_SETTINGS_FILE], PROJECT_INFO_FILE: PROJECT_INFO}
    result = run_python_in_box(SCENARIO, args=[road.manufacturer_word(BUILD_DIR).hex(), str(BRIDGE_CHECKSUM),
                                               API_GUID, str(STOP_S)],
                               files=files, timeout=200)
    found = road.report_of(result)
    print({k: v for k, v in found.items() if k not in ("announcements", "log")})
    return found


def test_bridge_page_and_stream_outlast_the_daemon_standing_still(report):
    assert "error" not in report, report["error"] + report.get("log", "")
    assert report["started"] and report["claimed"] and report["bridge_taken"] and report["peers_live"], report
    silence = road.longest_silence(report["announcements"], report["stopped_at"], report["checked_at"])
    if silence >= MASTER_SILENCE_S:
        environment_skip(f"the host kept the bridge itself from announcing for {silence:.1f} s around the stop: "
                    "the daemon was right to take it for gone")
    # The bridge announced all along: the daemon did not take it for gone, nor for back. The page
    # acknowledged every heartbeat and the app every keep-alive: neither was ended.
    outcome = {k: report[k] for k in ("master_lines", "page_end", "stream_end")}
    assert outcome == {"master_lines": [], "page_end": {}, "stream_end": {}}
    # And both heard from the daemon after it ran again.
    assert report["heard_after"] and all(report["after"].values()), report["after"]
    assert report["rc"] == 0
