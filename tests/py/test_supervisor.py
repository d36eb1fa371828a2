"""The administration daemon qel-supervisor, run for real on a free port with its files below a test
directory (QEL_SUPERVISOR_ROOT), driven by Debian's python3-websockets as the administration page:
start-up messages, the log-in gate, password changes, malformed frames, the command line and the
signals that stop it."""
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest
import websockets
from websockets.frames import Frame, Opcode

from tool_process import ToolProcess, scaled

BUILD_DIR = os.environ.get("QEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SUPERVISOR = os.path.join(BUILD_DIR, "supervisor", "qel-supervisor")
LISTENING = "Websocket server listening on port "
# A unit with a password greets a page that has not logged in; an open unit's page is logged in and
# is told the network settings (33) too.
GREETING_TYPES = [1, 2, 16, 64, 67, 80, 96, 112]
OPEN_GREETING_TYPES = [1, 2, 16, 64, 67, 33, 80, 96, 112]
HASH = re.compile(r'^adminpassword="\$pbkdf2-sha256\$\d+\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+"$')


def environment(root, port="0", qel_port=None):
    env = dict(os.environ)
    env["QEL_SUPERVISOR_ROOT"] = str(root)
    env["QEL_SUPERVISOR_PORT"] = port
    if qel_port is not None:
        env["QEL_SUPERVISOR_QEL_TARGET"] = f"127.0.0.1:{qel_port}"
    return env


@pytest.fixture
def root(tmp_path):
    (tmp_path / "var" / "lib" / "qel" / "graphics" / "web").mkdir(parents=True)
    return tmp_path


def settings_file(root):
    return root / "var" / "lib" / "qel" / "supervisorsettings.cfg"


def log_text(root):
    path = root / "var" / "log" / "qel-supervisor.log"
    return path.read_text() if path.exists() else ""


class Supervisor(ToolProcess):
    def __init__(self, root, *args, qel_port=None):
        super().__init__([SUPERVISOR, *args], name="qel-supervisor", env=environment(root, qel_port=qel_port),
                         ready=lambda line: LISTENING in line)
        self.root = root


@pytest.fixture
def supervisor(root):
    started = []

    def start(*args, qel_port=None):
        instance = Supervisor(root, *args, qel_port=qel_port)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        assert instance.stop(how=signal.SIGINT) == 0, instance.stderr


def run(coroutine):
    return asyncio.run(coroutine)


def connect(url):
    return websockets.connect(url, ping_interval=None, compression=None, max_size=None)


async def receive(ws, count, timeout=5):
    """The next ``count`` frames, each within ``timeout`` seconds (scaled)."""
    return [json.loads(await asyncio.wait_for(ws.recv(), scaled(timeout))) for _ in range(count)]


async def nothing_more(ws, wait=0.3):
    try:
        frame = await asyncio.wait_for(ws.recv(), wait)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected frame {frame}")


def info(code):
    return {"messageType": 17, "infoMessage": code, "payload": "", "payloadAdditional": ""}


def authenticated(flag):
    return {"messageType": 2, "isAuthenticated": flag}


def login(password, username="pelto"):
    return json.dumps({"messagetype": 3, "username": username, "password": password})


async def logged_in(page):
    """True when the page's log-in was accepted: Info, the authentication state and, as the page
    was not logged in before, the network settings."""
    frames = await receive(page, 3)
    return frames[:2] == [info(0x40), authenticated(True)] and frames[2]["messageType"] == 33


def test_open_unit_greets_a_page_and_sigint_stops_the_daemon(root):
    daemon = Supervisor(root)

    async def scenario():
        async with connect(daemon.url) as ws:
            frames = await receive(ws, len(OPEN_GREETING_TYPES))
            assert [f["messageType"] for f in frames] == OPEN_GREETING_TYPES
            assert frames[1] == authenticated(True)
            assert frames[2] == {"messageType": 16, "mode": 0}
            assert frames[3] == {"messageType": 64, "graphicsInfo": None}
            assert frames[5]["wifimode"] == "DISABLED"
            assert frames[8]["currentApplicationSoftwareVersion"] == "1.4.18"
            assert frames[8]["supportedTargetPlatformVersionMax"] == "2.999.999"
            await nothing_more(ws)

    run(scenario())
    daemon.assert_clean_exit(how=signal.SIGINT)
    assert any("Shutting down" in line for line in daemon.seen)


def test_password_gates_every_operation_until_the_page_logs_in(root, supervisor):
    daemon = supervisor()

    async def scenario():
        async with connect(daemon.url) as owner:
            await receive(owner, len(OPEN_GREETING_TYPES))
            await owner.send(json.dumps({"messagetype": 48, "password": "Sail \"away\""}))
            assert await receive(owner, 1) == [info(0x30)]

        assert HASH.match(settings_file(root).read_text().strip()), settings_file(root).read_text()
        assert "Sail" not in log_text(root) + "\n".join(daemon.seen)

        async with connect(daemon.url) as page:
            frames = await receive(page, len(GREETING_TYPES))
            assert frames[1] == authenticated(False)
            for frame in ({"messagetype": 66}, {"messagetype": 48, "password": ""}, {"other": 1}):
                await page.send(json.dumps(frame))
                assert await receive(page, 1) == [authenticated(False)]
            await page.send(b"\x01PK\x03\x04")
            assert await receive(page, 1) == [authenticated(False)]

            await page.send(login("Sail \"away\"", username="Pelto"))
            assert await receive(page, 2) == [info(0x41), authenticated(False)]
            await page.send(login("sail \"away\""))
            assert await receive(page, 2) == [info(0x41), authenticated(False)]
            await page.send(login("Sail \"away\""))
            assert await logged_in(page)
            # Logged in: a frame without a command here goes unanswered instead of being refused.
            await page.send(json.dumps({"messagetype": 113}))
            await nothing_more(page)
            await page.send(json.dumps({"messagetype": 48, "password": ""}))
            assert await receive(page, 1) == [info(0x30)]

        assert settings_file(root).read_text() == 'adminpassword=""\n'
        async with connect(daemon.url) as later:
            assert (await receive(later, len(OPEN_GREETING_TYPES)))[1] == authenticated(True)

    run(scenario())


def test_password_kept_in_clear_is_accepted_once_and_converted(root, supervisor):
    settings_file(root).write_text('adminpassword="legacy"\n')
    daemon = supervisor()

    async def scenario():
        async with connect(daemon.url) as page:
            assert (await receive(page, len(GREETING_TYPES)))[1] == authenticated(False)
            await page.send(login("legacy"))
            assert await logged_in(page)
        assert HASH.match(settings_file(root).read_text().strip())
        async with connect(daemon.url) as page:
            await receive(page, len(GREETING_TYPES))
            await page.send(login("legacy"))
            assert await logged_in(page)

    run(scenario())


def test_malformed_frames_are_dropped_and_the_page_carries_on(root, supervisor):
    settings_file(root).write_text('adminpassword="pw"\n')
    daemon = supervisor("-d")

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(GREETING_TYPES))
            for text in ('{"messagetype":3,"username":"pelto","password":"pw-cut',
                         '{"messagetype":"3","username":"pelto","password":"pw"}',
                         '{"messagetype":3,"username":"pelto"}',
                         '{"messagetype":3,"username":5,"password":"pw"}'):
                await page.send(text)
            await nothing_more(page)
            await page.send(json.dumps({"messagetype": 259, "username": "pelto", "password": "pw"}))
            assert await logged_in(page)

    run(scenario())
    log = log_text(root)
    # Lines any page can repeat at will come once in 10 s: the first frame's, then the first
    # malformed log-in's (dropped before its check).
    assert "parse error at byte" in log
    assert "messagetype is of type string" not in log
    assert "Dropping a log-in without a user name and a password from 127.0.0.1" in log
    assert "Error calling GetMessage()" not in log
    assert "Incoming TEXT: " in log
    assert "pw-cut" not in log and '"pw"' not in log


def test_two_pages_are_served_and_the_last_to_leave_is_logged(root, supervisor):
    daemon = supervisor()

    async def scenario():
        async with connect(daemon.url) as first:
            async with connect(daemon.url) as second:
                await receive(first, len(OPEN_GREETING_TYPES))
                await receive(second, len(OPEN_GREETING_TYPES))
            daemon.wait_line(lambda line: "Client disconnected" in line)
            assert not any("No subscriptions active" in line for line in daemon.drain(0.2))
        daemon.wait_line(lambda line: "No subscriptions active" in line)

    run(scenario())


def test_command_line_help_and_errors():
    result = subprocess.run([SUPERVISOR, "--help", "-D"], capture_output=True, text=True, timeout=scaled(20))
    assert result.returncode == 0
    assert "-D, --daemon" in result.stdout and "run as daemon" in result.stdout
    result = subprocess.run([SUPERVISOR, "--can", "vcan0"], capture_output=True, text=True, timeout=scaled(20))
    assert result.returncode == 1
    assert result.stdout.startswith("error parsing options: ")


def test_quiet_keeps_standard_output_clean_and_debug_is_off_by_default(root):
    proc = subprocess.Popen([SUPERVISOR, "-q"], env=environment(root), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: LISTENING in log_text(root))
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=scaled(20))
    assert proc.returncode == 0, err
    assert out == ""
    assert "supervisor initialized" in log_text(root)
    assert "Debug output enabled" not in log_text(root)


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.05)


def daemon_pid(root):
    """The process that runs with this test's root (the daemon's child after its fork)."""
    marker = f"QEL_SUPERVISOR_ROOT={root}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as env:
                if marker in env.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def test_daemon_option_forks_and_the_child_serves_until_sigint(root):
    # The child keeps the standard streams it was given, so they go to files, not to pipes.
    out = root / "stdout.txt"
    with open(out, "w") as stdout:
        result = subprocess.run([SUPERVISOR, "-D", "-d"], env=environment(root), stdout=stdout,
                                stderr=subprocess.DEVNULL, timeout=scaled(20))
    assert result.returncode == 0
    wait_for(lambda: LISTENING in log_text(root))
    pid = daemon_pid(root)
    assert pid is not None
    try:
        port = int(re.search(LISTENING + r"(\d+)", log_text(root)).group(1))

        async def scenario():
            async with connect(f"ws://127.0.0.1:{port}") as page:
                await receive(page, len(OPEN_GREETING_TYPES))

        run(scenario())
        assert "Debug output enabled" in log_text(root)
    finally:
        os.kill(pid, signal.SIGINT)
        wait_for(lambda: daemon_pid(root) is None or open(f"/proc/{pid}/stat").read().split()[2] == "Z")
    assert "Shutting down" in log_text(root)
    assert out.read_text() == ""


def test_sent_sigsegv_stops_the_daemon_in_order(root):
    daemon = Supervisor(root)
    daemon.assert_clean_exit(how=signal.SIGSEGV)
    assert any("Caught segmentation fault, cleaning up before exit!" in line for line in daemon.seen)


@pytest.mark.parametrize("holder", ["supervisor", "socket"])
def test_port_in_use_ends_the_daemon_at_once_with_status_1(root, supervisor, holder):
    # The port is held by a supervisor already running, or by any other program's listening socket.
    if holder == "supervisor":
        port, held = supervisor().port, None
    else:
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.bind(("0.0.0.0", 0))
        held.listen()
        port = held.getsockname()[1]
    try:
        result = subprocess.run([SUPERVISOR], env=environment(root, port=str(port)), capture_output=True,
                                text=True, timeout=scaled(20))
    finally:
        if held is not None:
            held.close()
    assert result.returncode == 1, result.stdout
    lines = result.stdout.splitlines()
    started = next(i for i, line in enumerate(lines) if "Websocket server started" in line)
    refused = next(i for i, line in enumerate(lines) if f"cannot listen on port {port}" in line)
    failed = next(i for i, line in enumerate(lines) if "Websocket server failed to start" in line)
    assert started < refused < failed, lines
    assert "ERROR" in lines[failed], lines[failed]
    assert LISTENING not in result.stdout


def test_page_that_stops_answering_pings_is_dropped(root, supervisor):
    from test_ws_layer import raw_handshake
    daemon = supervisor()
    sock, _ = raw_handshake(daemon.port)
    try:
        # The socket is never read again, so the server's pings go unanswered.
        daemon.wait_line(lambda line: "Client connected" in line)
        daemon.wait_line(lambda line: "Client disconnected" in line, timeout=15)
        daemon.wait_line(lambda line: "No subscriptions active" in line)
    finally:
        sock.close()


def test_frame_over_the_size_limit_closes_the_connection(root, supervisor):
    daemon = supervisor()
    # Masked before the connection opens: masking 16 MiB in Python takes seconds on a loaded machine,
    # during which the page would answer none of the daemon's pings, and the daemon drops a page
    # that stays silent over a ping interval.
    frame = Frame(Opcode.BINARY, b"\x01" + bytes(16 * 1024 * 1024)).serialize(mask=True)

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(OPEN_GREETING_TYPES))
            page.transport.write(frame)  # what page.send writes for this message, in one piece
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await asyncio.wait_for(page.recv(), scaled(20))
            assert closed.value.rcvd is not None and closed.value.rcvd.code == 1009
        async with connect(daemon.url) as page:
            assert len(await receive(page, len(OPEN_GREETING_TYPES))) == len(OPEN_GREETING_TYPES)

    run(scenario())


# The joined features against the real daemon; qel's internal API is played by the grpcio server of
# the internal API client's tests.
from test_internal_api_client import pb, qel  # noqa: E402,F401  (fixtures)


def bounded_wait(condition, timeout=20):
    deadline = time.monotonic() + scaled(timeout)
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.02)


def start_with_scripts(supervisor, bin_dir, qel_port):
    """The daemon with `bin_dir`, where the test's stand-ins for the image's scripts are, first on
    its search path."""
    old_path = os.environ["PATH"]
    os.environ["PATH"] = f"{bin_dir}:{old_path}"
    try:
        return supervisor(qel_port=qel_port)
    finally:
        os.environ["PATH"] = old_path


def test_licences_are_listed_to_every_page_and_a_full_text_only_after_log_in(root, supervisor):
    settings_file(root).write_text('adminpassword="pw"\n')
    notices = root / "var" / "www" / "web-supervisor" / "ThirdPartyNotices.txt"
    notices.parent.mkdir(parents=True)
    notices.write_text("-" * 80 + "\nlibfoo 1.0\n" + "-" * 80 + "\nMIT\nfree to use\n")
    licences = root / "usr" / "share" / "common-licenses" / "busybox"
    licences.mkdir(parents=True)
    (licences / "GPLv2").write_text("gpl text\n")
    daemon = supervisor()

    async def scenario():
        async with connect(daemon.url) as page:
            greeting = await receive(page, len(GREETING_TYPES))
            listed = [f for f in greeting if f["messageType"] == 96][0]["licenses"]
            assert {"packageName": "libfoo", "licenseType": "MIT", "licenseText": "free to use",
                    "fullLicenseLoaded": True} in listed
            request = json.dumps({"messagetype": 0x61, "package": "busybox"})
            await page.send(request)
            assert await receive(page, 1) == [authenticated(False)]
            await page.send(login("pw"))
            assert await logged_in(page)
            await page.send(request)
            reply = (await receive(page, 1))[0]
            assert reply["messageType"] == 97 and reply["fullLicenseLoaded"] == "1"
            assert "gpl text" in reply["licenseText"]
            await page.send(json.dumps({"messagetype": 0x61, "package": "../busybox"}))
            assert (await receive(page, 1))[0]["licenseText"] == "failed to load license"

    run(scenario())


def test_unit_id_log_level_and_net_list_calls_reach_qel(root, supervisor, qel):
    pb2 = qel.pb2
    qel.streams["GetBootloaderInformation"] = (
        [qel.wrap(pb2.BootloadingReply(sourceAddress=17, arvSa=5, masterCapable=True))], "end")
    for step in ("SetNetListSetup", "SetNetListSignalData", "SetNetListComplete"):
        qel.streams[step] = ([qel.ack(0, 0)], "end")
    daemon = supervisor(qel_port=qel.port)

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(OPEN_GREETING_TYPES))
            await page.send(json.dumps({"messagetype": 0x92, "unit": {"serialNumber": 70000, "productCode": 7,
                                                                      "newId": 300}}))
            await asyncio.get_running_loop().run_in_executor(
                None, bounded_wait, lambda: qel.requests("SetUnitId"))
            unit = qel.requests("SetUnitId")[0]
            assert (unit.serialNumber, unit.productCode, unit.unitId) == (70000, 7, 44)

            await page.send(json.dumps({"messagetype": 0x74, "logLevel": 2}))
            assert await receive(page, 1) == [{"messageType": 115, "type": 4}]
            assert [r.logLevelType for r in qel.requests("SetQelLogLevel")] == [pb2.LOG_LEVEL_TWO]

            await page.send(json.dumps({"messagetype": 0x93, "unitInfo": {
                "arvSa": 5, "masterEngaged": True, "globalInformation": {"serialNumber": 1, "productCode": 2}}}))
            frames = await receive(page, 10, timeout=30)
            assert [f["messageType"] for f in frames] == [16] + [128] * 8 + [16]
            assert frames[0]["mode"] != 0 and frames[-1]["mode"] == 0
            assert frames[8]["status"]["progress"] == 100
            signal_packet = qel.requests("SetNetListSignalData")[0]
            assert (signal_packet.arvSa, signal_packet.destination) == (5, 17)
            assert len(qel.requests("SetNetListComplete")) == 1

    run(scenario())


def test_hostile_graphics_upload_is_refused_and_the_installed_package_kept(root, supervisor, qel, tmp_path):
    import io
    import zipfile

    installed = root / "var" / "lib" / "qel" / "graphics" / "web" / "projectinfo.json"
    installed.write_text('{"projectTitle":"Yacht"}')
    # The image's update script, standing in: it records that it ran.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    ran = tmp_path / "script-ran"
    script = bin_dir / "updateqelgraphics.sh"
    script.write_text(f"#!/bin/sh\necho \"$@\" >> {ran}\nexit 0\n")
    script.chmod(0o755)
    daemon = start_with_scripts(supervisor, bin_dir, qel.port)
    package = io.BytesIO()
    with zipfile.ZipFile(package, "w") as archive:
        archive.writestr("../../etc/evil", "x")

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(OPEN_GREETING_TYPES))
            await page.send(b"\x01" + package.getvalue())
            frames = await receive(page, 4, timeout=20)
            assert [f["messageType"] for f in frames] == [16, 17, 64, 16]
            assert frames[1]["infoMessage"] == 0x11
            assert frames[2]["graphicsInfo"] == {"projectTitle": "Yacht"}

    run(scenario())
    assert not ran.exists()
    assert installed.read_text() == '{"projectTitle":"Yacht"}'
    assert not (root / "etc" / "evil").exists()
    assert "Refusing the uploaded graphics package" in log_text(root)


def image_scripts(root, bin_dir, record):
    """Stand-ins for the image's update script, network tool and Wi-Fi service: each records its
    arguments and succeeds."""
    bin_dir.mkdir()
    service = root / "etc" / "init.d" / "qel-wifi"
    service.parent.mkdir(parents=True)
    for path in (bin_dir / "updateqelgraphics.sh", bin_dir / "qel-network-tool.sh", service):
        path.write_text(f"#!/bin/sh\necho \"{path.name} $*\" >> {record}\nexit 0\n")
        path.chmod(0o755)


async def receive_until(page, last, limit=40):
    frames = []
    while len(frames) < limit:
        frames += await receive(page, 1, timeout=20)
        if last(frames[-1]):
            return frames
    raise AssertionError(f"no closing frame among {frames}")


def test_factory_reset_puts_graphics_wifi_and_password_back(root, supervisor, qel, tmp_path):
    settings_file(root).write_text('adminpassword="pw"\n')
    wifi = root / "var" / "lib" / "qel" / "wifisettings.cfg"
    wifi.write_text('clientkey="secret"\nclientssid="Harbour"\nwifimode="CLIENT"\n')
    (root / "var" / "lib" / "qel" / "graphics" / "web" / "projectinfo.json").write_text('{"projectTitle":"Yacht"}')
    record = tmp_path / "ran"
    image_scripts(root, tmp_path / "bin", record)
    daemon = start_with_scripts(supervisor, tmp_path / "bin", qel.port)

    async def scenario():
        async with connect(daemon.url) as page:
            await receive(page, len(GREETING_TYPES))
            await page.send(login("pw"))
            assert await logged_in(page)
            await page.send(json.dumps({"messagetype": 0x42}))
            frames = await receive_until(page, lambda f: f["messageType"] == 0x43)
            assert info(0x30) in frames
            assert frames[-1]["previousGraphicsInfo"] == {"projectTitle": "Yacht"}

    run(scenario())
    bounded_wait(lambda: len(qel.calls) >= 3)  # the reply may come before the last call arrives
    ran = record.read_text()
    assert "updateqelgraphics.sh reset" in ran and "qel-wifi restart" in ran
    assert settings_file(root).read_text() == 'adminpassword=""\n'
    assert 'wifimode="DISABLED"' in wifi.read_text() and "secret" not in wifi.read_text()
    assert [name for name, _, _ in qel.calls][:3] == [
        "ControlReloadGraphicsPackageCommand", "ControlReloadMdnsCommand", "ControlForceReloadAllClientsCommand"]


def test_unit_without_settings_files_says_so_once_at_start_and_serves_pages_without_error(root, supervisor):
    # No password, Wi-Fi or Ethernet settings saved yet: normal on a new unit, and every page's
    # connection reads them.
    daemon = supervisor()

    async def scenario():
        for _ in range(3):
            async with connect(daemon.url) as page:
                frames = await receive(page, len(OPEN_GREETING_TYPES))
                assert frames[1] == authenticated(True)

    run(scenario())
    log = log_text(root)
    errors = [line for line in log.splitlines() if "[ERROR]" in line and
              ("settings.cfg" in line or "SafeFileReader" in line)]
    assert errors == []
    assert log.count("No administrator password is set") == 1, log
    assert log.count("No settings saved in ") == 2, log


UNIT_ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "unit-root")


def test_example_unit_stand_ins_let_the_network_and_debug_actions_succeed(root, supervisor):
    # The example unit copied as docs/qel-supervisor.md shows, its stand-ins first on the search path.
    import shutil
    shutil.copytree(UNIT_ROOT, root, symlinks=True, dirs_exist_ok=True)
    daemon = start_with_scripts(supervisor, root / "usr" / "local" / "bin", None)

    async def scenario():
        async with connect(daemon.url) as page:
            frames = await receive(page, len(OPEN_GREETING_TYPES))
            assert frames[5]["ethernetipaddress"] == "127.0.0.1"
            await page.send(json.dumps({"messagetype": 0x23, "mode": 2}))
            frames = await receive_until(page, lambda f: f["messageType"] == 33)
            assert info(0x23) in frames
            await page.send(json.dumps({"messagetype": 0x20, "wifimode": "HOTSPOT", "hotspotssid": "Deck",
                                        "hotspotkey": "12345678"}))
            frames = await receive_until(page, lambda f: f["messageType"] == 33)
            assert info(0x20) in frames and frames[-1]["wifiipaddress"] == "192.168.4.1"
            await page.send(json.dumps({"messagetype": 0x72}))
            assert (await receive_until(page, lambda f: f["messageType"] == 0x73))[-1] == {
                "messageType": 0x73, "type": 0}

    run(scenario())
    assert daemon.stop(how=signal.SIGINT) == 0, daemon.stderr  # the stand-ins wrote to its standard error
    asked = daemon.stderr
    for line in ("qel-network-tool.sh (stand-in): enable_dhcp", "qel-wifi (stand-in): restart",
                 "qel-network-tool.sh (stand-in): check_hotspot_mode", "run_qel_log_collector.sh (stand-in)"):
        assert line in asked
    assert "Could not run" not in log_text(root)
