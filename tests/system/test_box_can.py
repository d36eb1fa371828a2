"""The box itself: SocketCAN on vcan0, the watchdog device, and a root that keeps what is
written inside to itself. One box runs the CAN and watchdog checks; the tests below look
at its report."""

import hashlib
import json
import os
import uuid
from pathlib import Path

import pytest

from box import BUILD_DIR, SOURCE_DIR, run_in_box, run_python_in_box

CAN_PROGRAM = r'''
import fcntl, json, os, select, socket, stat, struct, subprocess, sys, time
import n2k
from box import scaled

report = {"kernel": os.uname().release}


class Dump:
    """candump -L on vcan0: the frames as an independent tool sees them. Marker frames
    (standard id 0x7FF) tell when it listens and when it has seen everything."""

    def __init__(self, sender):
        self.sender = sender
        self.proc = subprocess.Popen(["candump", "-L", "vcan0"], stdout=subprocess.PIPE)
        self.text = b""
        self.mark(b"start")

    def mark(self, tag):
        deadline = time.monotonic() + scaled(20)
        while time.monotonic() < deadline:
            self.sender.send(0x7FF, tag, extended=False)
            end = time.monotonic() + 0.3
            while time.monotonic() < end:
                if select.select([self.proc.stdout], [], [], 0.1)[0]:
                    self.text += os.read(self.proc.stdout.fileno(), 65536)
                    if b"7FF#" + tag.hex().upper().encode() in self.text:
                        return
        raise RuntimeError("candump does not show the marker frames")

    def frames(self):
        self.mark(b"end")
        self.proc.terminate()
        self.proc.wait()
        lines = [line.split()[-1] for line in self.text.decode().splitlines()]
        return [f for f in lines if not f.startswith("7FF#")]


with n2k.CanSocket("vcan0") as a:
    dump = Dump(a)
    with n2k.CanSocket("vcan0") as b:
        a.send(0x123, b"\x11\x22\x33", extended=False)
        f = b.recv()
        report["standard"] = [f.can_id, f.extended, f.data.hex()]

        a.send(n2k.encode_id(126993, 0x23, priority=7), bytes.fromhex("60EA05FFFFFFFFFF"))
        f = b.recv()
        report["extended"] = [f.can_id, f.extended, f.data.hex()]

        for i in range(100):
            a.send(0x18EF0000 | i, struct.pack("<HI", i, 0xA5A50000 | i))
        burst = []
        try:
            while len(burst) < 100:
                f = b.recv(timeout=scaled(5))
                burst.append([f.can_id, f.data.hex()])
        except socket.timeout:
            pass
        report["burst"] = burst

        # a whole fast-packet message, joined on the other socket
        payload = bytes(range(134))
        a.send_message(126996, payload, source=0x23, sequence=3)
        m = b.recv_message(timeout=5, pgn=126996)
        report["fast"] = [m.id.priority, m.id.pgn, m.id.source, m.id.destination,
                          m.payload.hex()]

        # a frame from can-utils, decoded by our side
        subprocess.run(["cansend", "vcan0", "18EA2310#14F001"], check=True)
        m = b.recv_message(timeout=5)
        report["from_cansend"] = [m.id.priority, m.id.pgn, m.id.source, m.id.destination,
                                  m.payload.hex()]
    report["candump"] = dump.frames()

# The watchdog: softdog behind /dev/watchdog, expiring without rebooting the box.
WDIOC_GETSUPPORT, WDIOC_KEEPALIVE = 0x80285700, 0x80045705
WDIOC_SETTIMEOUT, WDIOC_GETTIMEOUT = 0xC0045706, 0x80045707
wd = {"is_char_device": stat.S_ISCHR(os.stat("/dev/watchdog").st_mode)}
fd = os.open("/dev/watchdog", os.O_WRONLY)
info = fcntl.ioctl(fd, WDIOC_GETSUPPORT, bytes(40))
wd["identity"] = info[8:40].split(b"\0")[0].decode()
fcntl.ioctl(fd, WDIOC_KEEPALIVE, bytes(4))
fcntl.ioctl(fd, WDIOC_SETTIMEOUT, struct.pack("i", 1))
wd["timeout"] = struct.unpack("i", fcntl.ioctl(fd, WDIOC_GETTIMEOUT, bytes(4)))[0]
wd["triggered"] = False
deadline = time.monotonic() + scaled(20)
while time.monotonic() < deadline and not wd["triggered"]:
    time.sleep(0.5)  # no pings: the watchdog must fire
    log = subprocess.run(["dmesg"], capture_output=True, text=True).stdout
    wd["triggered"] = "softdog: Triggered - Reboot ignored" in log
os.write(fd, b"V")  # magic close
os.close(fd)
report["watchdog"] = wd

print(json.dumps(report))
'''


def burst_data(i):
    return i.to_bytes(2, "little") + (0xA5A50000 | i).to_bytes(4, "little")


@pytest.fixture(scope="module")
def report():
    rc, out, err = run_python_in_box(CAN_PROGRAM, timeout=90)
    assert rc == 0, f"guest program failed ({rc}):\n{out}\n{err}"
    return json.loads(out.strip().splitlines()[-1])


def test_runs_in_the_user_mode_kernel(report):
    assert report["kernel"] != os.uname().release


def test_standard_frame(report):
    assert report["standard"] == [0x123, False, "112233"]


def test_extended_frame(report):
    assert report["extended"] == [0x1DF01123, True, "60ea05ffffffffff"]


def test_burst_of_100_frames_arrives_complete_and_in_order(report):
    assert len(report["burst"]) == 100
    assert report["burst"] == [[0x18EF0000 | i, burst_data(i).hex()] for i in range(100)]


def test_fast_packet_message_is_joined(report):
    assert report["fast"] == [6, 126996, 0x23, 0xFF, bytes(range(134)).hex()]


def test_frame_from_can_utils_is_decoded(report):
    # ISO request for PGN 126996, from 0x10 to 0x23
    assert report["from_cansend"] == [6, 59904, 0x10, 0x23, "14f001"]


def test_can_utils_see_our_frames(report):
    dump = report["candump"]
    assert dump[:2] == ["123#112233", "1DF01123#60EA05FFFFFFFFFF"]
    assert dump[2:102] == [f"{0x18EF0000 | i:08X}#{burst_data(i).hex().upper()}" for i in range(100)]
    fast = dump[102:122]  # 134 bytes: a first frame and 19 more
    assert [f.split("#")[0] for f in fast] == ["19F01423"] * 20
    assert fast[0] == "19F01423#6086000102030405"
    assert dump[122] == "18EA2310#14F001"
    assert len(dump) == 123


def test_watchdog_device(report):
    wd = report["watchdog"]
    assert wd["is_char_device"]
    assert wd["identity"] == "Software Watchdog"
    assert wd["timeout"] == 1
    assert wd["triggered"], "the watchdog never fired without pings"


def test_writes_inside_stay_inside(tmp_path):
    tag = uuid.uuid4().hex
    shared = tmp_path / "shared"
    shared.mkdir()
    host_probes = [Path(f"/etc/qel-box-probe-{tag}"), Path(f"/var/lib/qel-box-probe-{tag}"),
                   Path(f"/usr/local/qel-box-probe-{tag}"), SOURCE_DIR / f"qel-box-probe-{tag}"]
    script = f"""
set -u
for f in {' '.join(str(p) for p in host_probes[:3])}; do echo inside >"$f" || exit 10; done
[ "$(cat /etc/qel-box-probe-{tag})" = inside ] || exit 11
if echo inside >{host_probes[3]} 2>/dev/null; then exit 12; fi   # the sources are read-only
echo shared >{shared}/from-box || exit 13                         # a read-write pass-through
cat /etc/qel/qel.conf
cat /var/lib/qel/state.json
stat -c '%a %n' / /etc /var/lib/qel /var/lib/qel/state.json /usr/local/bin/tool
/usr/local/bin/tool
if [ -f "$QEL_BUILD_DIR/CMakeCache.txt" ]; then md5sum "$QEL_BUILD_DIR/CMakeCache.txt"; fi
echo "to stderr" >&2
exit 7
"""
    files = {
        "/etc/qel/qel.conf": f"[bus]\ninterface=vcan0\n# {tag}\n",
        "/var/lib/qel/state.json": b'{"channels": []}\n',
        "/usr/local/bin/tool": ("#!/bin/sh\necho tool ran\n", 0o755),
    }
    rc, out, err = run_in_box(script, timeout=60, files=files, read_write=[shared])
    assert rc == 7, f"{out}\n{err}"
    lines = out.splitlines()
    assert lines[:4] == ["[bus]", "interface=vcan0", f"# {tag}", '{"channels": []}']
    assert lines[4:9] == ["755 /", "755 /etc", "755 /var/lib/qel", "644 /var/lib/qel/state.json",
                          "755 /usr/local/bin/tool"]
    assert lines[9] == "tool ran"
    cache = BUILD_DIR / "CMakeCache.txt"
    if cache.is_file():
        assert lines[10].split()[0] == hashlib.md5(cache.read_bytes()).hexdigest()
    assert err.strip().splitlines()[-1] == "to stderr"
    for probe in host_probes:
        assert not probe.exists(), f"{probe} reached the host"
    host_conf = Path("/etc/qel/qel.conf")
    assert not host_conf.exists() or tag not in host_conf.read_text()
    assert (shared / "from-box").read_text() == "shared\n"
