#!/usr/bin/python3
"""A unit to try off the unit: both daemons in the user-mode kernel box (tests/box/box-run.sh, as
root), with the example unit's files (examples/unit-root), D-Bus and Avahi, `qel -c vcan0` and
`qel-supervisor`, and a scripted display bridge on vcan0 that reports channels 10, 11 and 12 under
the configuration checksum of the example's API settings. The bridge is no switching module: twice a
second, and at once after each control update, it reports each channel with the state byte it was
last sent as its status byte (a dimmer on, at the level sent), whatever the byte means to a module.
The host's 127.0.0.1:3000 (web pages), :3001 (administration page) and :50051 (public gRPC API)
lead into the box, over its serial line (tests/system/host_line.py), until Ctrl-C, SIGTERM or two
days: then both daemons are stopped with SIGINT and their exit statuses are printed. Exit status 0
when both started and stopped with 0.

    sudo scripts/unit_box.py          # builds build/ first when the daemons are not built there

The daemons' output goes to build/unit-box/qel.out and build/unit-box/qel-supervisor.out (their
log files, /var/log/qel.log and /var/log/qel-supervisor.log, stay in the box). The image's scripts
that the administration page's network, graphics, Wi-Fi and debug-package actions run are the
example tree's stand-ins (usr/local/bin, etc/init.d/qel-wifi): each writes what it was asked to
qel-supervisor.out and succeeds, changing nothing.
"""

import argparse
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "system"))

from box import BUILD_DIR, BOX_FAILED, UNIT_ROOT, BoxError, run_python_in_box, scaled  # noqa: E402
from host_line import PortRelay  # noqa: E402
import road  # noqa: E402

PORTS = (3000, 3001, 50051)
DAEMONS = [BUILD_DIR / "daemon" / "qel", BUILD_DIR / "supervisor" / "qel-supervisor"]
OUT_DIR = BUILD_DIR / "unit-box"
BOX_TIME_LIMIT = 2 * 24 * 3600  # "until interrupted", within the bound box-run.sh wants

# Inside the box: what the unit's image does at boot, then the relay until the host stops it.
UNIT = r'''
import os, socket, subprocess, sys, time
from box import scaled
from host_line import serve_ports
from road import Bridge, stop_daemon

BUILD, OUT = os.environ["QEL_BUILD_DIR"], sys.argv[2]
PORTS = (3000, 3001, 50051)
# What the image's USB handling writes at boot: the status file of the USB stick (none here) in
# the folder that qel-supervisor watches. /var/run is the box's tmpfs /run, so not in the tree.
os.makedirs("/var/run/qel/usb", exist_ok=True)
with open("/var/run/qel/usb/qel-usb-status", "w") as status:
    status.write('USB_MOUNTED="0"\n')

# The example tree's stand-ins for the image's scripts (usr/local/bin) come first on the search path.
ENV = {**os.environ, "PATH": "/usr/local/bin:" + os.environ.get("PATH", "/usr/bin:/bin")}

def start(name, *command):
    with open(os.path.join(OUT, name + ".out"), "w") as out:
        return subprocess.Popen([os.path.join(BUILD, command[0]), *command[1:]], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, env=ENV)

def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False

qel = start("qel", "daemon/qel", "-c", "vcan0")
supervisor = start("qel-supervisor", "supervisor/qel-supervisor")
deadline = time.monotonic() + scaled(30)
while time.monotonic() < deadline and qel.poll() is None and supervisor.poll() is None:
    if all(map(listening, PORTS)):
        break
    time.sleep(0.2)
started = all(map(listening, PORTS))
bridge = None
if started:
    bridge = Bridge(bytes.fromhex(sys.argv[1]))
    serve_ports(keep_going=lambda: qel.poll() is None and supervisor.poll() is None)
    bridge.running = False
else:
    print("The daemons did not open ports 3000, 3001 and 50051 in time.", flush=True)
statuses = [stop_daemon(qel) if qel.poll() is None else qel.returncode,
            stop_daemon(supervisor) if supervisor.poll() is None else supervisor.returncode]
print(f"qel exited {statuses[0]}, qel-supervisor exited {statuses[1]}.", flush=True)
sys.exit(0 if started and statuses == [0, 0] else 1)
'''


def main(argv=None) -> int:
    # It takes no options: --help prints what it does and exits; anything else gets the usage line
    # and exit status 2, before the box is booted or anything is built.
    argparse.ArgumentParser(prog="unit_box.py", description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter).parse_args(argv)
    stop = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda *_: stop.set())
    if os.geteuid() != 0:
        print("unit_box.py runs the box, which needs root: sudo scripts/unit_box.py", file=sys.stderr)
        return 1
    if not all(daemon.exists() for daemon in DAEMONS):
        print(f"Building the daemons in {BUILD_DIR} (scripts/build.sh)...", flush=True)
        if subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "build.sh"),
                           os.path.relpath(BUILD_DIR, SOURCE_DIR)], cwd=SOURCE_DIR).returncode:
            return 1
    try:
        relay = PortRelay({port: port for port in PORTS})
    except OSError as error:
        print(f"Cannot listen on 127.0.0.1 ports {', '.join(map(str, PORTS))}: {error}. "
              "Is another unit (or qel itself) running on this host?", file=sys.stderr)
        return 1
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    result = {}

    def run_box():
        try:
            result["box"] = run_python_in_box(
                UNIT, args=[road.manufacturer_word(BUILD_DIR).hex(), str(OUT_DIR)], trees=[UNIT_ROOT],
                services=True, host_line=relay.box_end, timeout=BOX_TIME_LIMIT,
                own_session=True, check_box=False)
        except BoxError as error:
            result["error"] = str(error)

    box = threading.Thread(target=run_box, daemon=True)
    print("Booting the box with the example unit (examples/unit-root) and starting qel and qel-supervisor...",
          flush=True)
    box.start()
    while not relay.wait_ready(0.2):
        if stop.is_set() or not box.is_alive():
            break
    if relay.wait_ready(0):
        print("Unit running: ws://127.0.0.1:3000 (web pages), ws://127.0.0.1:3001 (administration page, no "
              "password), 127.0.0.1:50051 (gRPC API, client key deck-panel); the bridge reports channels 10-12; "
              f"output in {OUT_DIR}. Ctrl-C stops it.", flush=True)
    while not stop.is_set() and box.is_alive():
        stop.wait(0.5)
    if box.is_alive():
        print("Stopping qel and qel-supervisor...", flush=True)
        relay.stop_box()
        box.join(scaled(60) + 60)
    relay.close()
    done = result.get("box")
    if done is None:
        print(f"The box did not finish: {result.get('error', 'no status in time')}", file=sys.stderr)
        return 1
    print(done.stdout, end="")
    if done.rc != 0:
        print(f"The box ended with status {done.rc}{' (the box failed)' if done.rc == BOX_FAILED else ''}; "
              f"see {OUT_DIR}/*.out\n{done.stderr[-3000:]}", file=sys.stderr)
    return 0 if done.rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
