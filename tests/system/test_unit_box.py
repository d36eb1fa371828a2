"""The command that starts a unit to try off the unit, scripts/unit_box.py, run as a newcomer runs it:
both daemons in the box with the example unit's files (examples/unit-root), reached from the host's
loopback on ports 3000, 3001 and 50051 over the box's serial line. A page, the administration page
and an app (grpcio, stubs generated from api_proto/qel-api.proto) are connected at once from the
host; then SIGINT, as Ctrl-C sends it, stops both daemons with status 0 and the command ends with 0.
Takes about half a minute."""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
import websockets

from box import BUILD_DIR, SOURCE_DIR, UNIT_ROOT, scaled
from marks import NOT_SANITIZED
from skips import environment_skip

sys.path.insert(0, str(SOURCE_DIR / "tests" / "py"))  # grpc_gen

COMMAND = SOURCE_DIR / "scripts" / "unit_box.py"
DAEMONS = [BUILD_DIR / "daemon" / "qel", BUILD_DIR / "supervisor" / "qel-supervisor"]
OUT_DIR = BUILD_DIR / "unit-box"
PORTS = (3000, 3001, 50051)
READY = "Ctrl-C stops it."
# What an open unit (no administrator password) sends a new administration page.
OPEN_GREETING_TYPES = [1, 2, 16, 64, 67, 33, 80, 96, 112]
BRIDGE_CHECKSUM = 0x12345678  # what the command's display bridge (road.Bridge) announces

pytestmark = [
    pytest.mark.skipif(not all(d.exists() for d in DAEMONS), reason="the daemons are not built"),
    NOT_SANITIZED,
]


def unit_json(path):
    return json.loads((UNIT_ROOT / path).read_text())


def port_taken(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Command:
    """scripts/unit_box.py in a process of its own, its output gathered line by line."""

    def __init__(self):
        env = {**os.environ, "QEL_BUILD_DIR": str(BUILD_DIR), "QEL_SOURCE_DIR": str(SOURCE_DIR)}
        self.proc = subprocess.Popen(["/usr/bin/python3", str(COMMAND)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if READY in line:
                self.ready.set()

    @property
    def output(self):
        return "\n".join(self.lines)

    def interrupt(self, timeout):
        """SIGINT, as Ctrl-C in its terminal; the exit status, or "hung"."""
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout)  # SIGTERM: the same stop, once more
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            return "hung"
        self._reader.join(10)
        return rc


async def receive_until(ws, predicate, timeout):
    """The frames received until one satisfies the predicate (that one included) or the time is up."""
    frames = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            frame = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic())))
        except asyncio.TimeoutError:
            break
        frames.append(frame)
        if predicate(frame):
            break
    return frames


def call_api(tmp_path, timeout):
    """GetApiKey of the example's client "deck-panel" on the host's 127.0.0.1:50051, again until the
    display bridge's checksum has reached the daemon: the last reply or error."""
    import grpc
    import grpc_gen
    pb2, pb2_grpc = grpc_gen.generate(tmp_path / "stubs", protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
    with grpc.insecure_channel("127.0.0.1:50051") as channel:
        stub = pb2_grpc.ChannelApiStub(channel)
        deadline = time.monotonic() + timeout
        while True:
            try:
                reply = stub.GetApiKey(pb2.ApiKeyRequest(clientKey="deck-panel"), timeout=5)
                return {"apiGuid": reply.apiGuid, "configurationCrc": reply.configurationCrc}
            except grpc.RpcError as error:
                if time.monotonic() > deadline:
                    return {"error": error.code().name, "details": error.details()}
            time.sleep(0.5)


# The command's own arguments: it takes none. Each case: the arguments, the exit status, and a text
# the output must hold (--help on standard output, a refusal on standard error).
ARGUMENT_CASES = [
    (["--help"], 0, "usage: unit_box.py"),
    (["-h"], 0, "usage: unit_box.py"),
    (["--port", "3000"], 2, "unrecognized arguments: --port 3000"),
    (["now"], 2, "unrecognized arguments: now"),
]


@pytest.mark.parametrize("arguments,status,text", ARGUMENT_CASES, ids=[" ".join(c[0]) for c in ARGUMENT_CASES])
def test_the_command_answers_its_arguments_without_booting_the_box(arguments, status, text):
    # Run as an unprivileged user where the test runs as root: a command that went past its
    # arguments would then stop at once at its check for root (status 1) instead of booting the box.
    drop = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
    env = {**os.environ, "QEL_BUILD_DIR": str(BUILD_DIR), "QEL_SOURCE_DIR": str(SOURCE_DIR),
           "PYTHONDONTWRITEBYTECODE": "1"}
    done = subprocess.run([*drop, "/usr/bin/python3", str(COMMAND), *arguments], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=env, timeout=scaled(60))
    output = done.stdout if status == 0 else done.stderr
    assert done.returncode == status, (done.returncode, done.stdout, done.stderr)
    assert text in output, (done.stdout, done.stderr)
    assert output.startswith("usage: unit_box.py"), output
    assert "Booting" not in done.stdout + done.stderr


def test_the_command_serves_the_three_ports_on_the_host_until_sigint(tmp_path):
    taken = [port for port in PORTS if port_taken(port)]
    if taken:
        environment_skip(f"the host's 127.0.0.1 ports {taken} are in use")
    command = Command()
    try:
        assert command.ready.wait(scaled(120)), f"the command did not say it was ready:\n{command.output[-3000:]}"
        # Before any client: both daemons started without an error line.
        started = {name: (OUT_DIR / f"{name}.out").read_text(errors="replace")
                   for name in ("qel", "qel-supervisor")}

        async def pages():
            page = await websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None)
            admin = await websockets.connect("ws://127.0.0.1:3001", ping_interval=None, compression=None)
            try:
                # The page's first frames, up to the daemon's orientation (type 0x30, command 6).
                orientation = await receive_until(page, lambda m: (m["messagetype"], m["messagecmd"]) == (0x30, 6),
                                                  scaled(10))
                greeting = await receive_until(admin, lambda m: False, scaled(3))
                # The app's call while both pages stay connected.
                api = await asyncio.get_running_loop().run_in_executor(None, call_api, tmp_path, scaled(20))
                # The bridge's channels reach the page: a subscription to 10, 11 and 12.
                await page.send(json.dumps({"messagetype": 0x60, "messagecmd": 0, "size": 8,
                                            "data": [3, 0, 10, 0, 11, 0, 12, 0]}))
                dimmer = await receive_until(page, lambda m: m["messagetype"] == 0x10 and m["data"][:2] == [12, 0],
                                             scaled(10))
                return orientation, greeting, api, dimmer
            finally:
                await page.close()
                await admin.close()

        orientation, greeting, api, dimmer = asyncio.run(pages())
    finally:
        rc = command.interrupt(scaled(60) + 30)

    for name, text in started.items():
        assert not re.search(r"\[ERROR\]|ERROR \[", text), f"{name} logged an error at start:\n{text}"

    assert orientation and orientation[-1]["messagetype"] == 0x30 and orientation[-1]["messagecmd"] == 6, orientation
    assert orientation[-1]["extradata"]["baseImageVersion"] == (UNIT_ROOT / "etc/ostrel/arvelo/image-version").read_text().strip()

    assert [m["messageType"] for m in greeting] == OPEN_GREETING_TYPES, greeting
    by_type = {m["messageType"]: m for m in greeting}
    assert by_type[64]["graphicsInfo"] == unit_json("var/lib/qel/graphics/web/projectinfo.json")
    assert by_type[112]["modelName"] == unit_json("etc/ostrel/arvelo/qel-device-info.json")["name"]

    settings = unit_json("var/lib/qel/graphics/configuration/api-settings.json")
    assert settings["masterChecksum"] == BRIDGE_CHECKSUM
    assert api == {"apiGuid": settings["apiGuid"], "configurationCrc": BRIDGE_CHECKSUM}

    # Channel 12, the bridge's dimmer, on at 40 % (tenths of a per cent).
    assert dimmer and dimmer[-1]["messagetype"] == 0x10, dimmer
    data = dimmer[-1]["data"]
    assert data[:2] == [12, 0] and data[2] & 1 and data[3] | data[4] << 8 == 400, data

    assert rc == 0, command.output[-3000:]
    assert "qel exited 0, qel-supervisor exited 0." in command.lines, command.output[-3000:]
    assert not any(port_taken(port) for port in PORTS), "a host port still answers after the command ended"
