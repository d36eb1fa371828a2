#!/usr/bin/python3
"""Floods on the public gRPC API, run by hand: the real `qel -c vcan0` inside the box, a probe app
(Python grpcio, its own connection) that makes one GetApiKey call every 200 ms (under the request
rate limit), and two floods one after the other:

- a PING flood: raw HTTP/2 connections (one process each) that send PING frames as fast as the
  socket takes them and never read the acknowledgements;
- h2load (Debian's nghttp2-client) with C connections x M streams making N GetApiKey calls, for
  at most 60 s (--flood-seconds), in the box from an address of its own (127.0.0.2).

Prints, for the quiet time before and for each flood, the probe's latency (median, 95th
percentile, maximum, failed calls), the flood's own figures, the daemon's memory (VmRSS, also once
the clean-up has removed the flood's clients, --clean-up-wait s after the floods) and whether the
API still answers after the floods, and how the daemon ended at SIGINT.

    QEL_BUILD_DIR=build /usr/bin/python3 tests/system/load_grpc.py [--connections 100] [--streams 50]
        [--calls 100000] [--ping-seconds 15] [--ping-connections 4] [--flood-seconds 60] [--clean-up-wait 30]

The figures include the box's user-mode kernel and the flooders running in the same box (the
box has one CPU, which the daemon shares with the flooders; they flood at nice 10, as another
device with a CPU of its own would take only what the daemon leaves). A probe call whose deadline
lapsed while the host ran the box for under a second of it is counted apart ("lost_to_host"). With --loopback the same runs on the
host against the public_api_node test program (the real end point with a model of the core) on a
free loopback port, with the build's sanitizer-free binaries.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import BUILD_DIR, run_python_in_box  # noqa: E402
from road import print_report  # noqa: E402

PROGRAM = r"""
import json, os, signal, socket, struct, subprocess, sys, threading, time
from box import scaled
from grpc_probe import Probe, StallWatch, read_status
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

CONNECTIONS, STREAMS, CALLS = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
PING_SECONDS, PING_CONNECTIONS = float(sys.argv[4]), int(sys.argv[5])
FLOOD_SECONDS, CLEAN_UP_WAIT = int(sys.argv[6]), float(sys.argv[7])
WORK = sys.argv[8]
NODE_CONFIG = sys.argv[9] if len(sys.argv) > 9 else None  # loopback: the public API node's configuration
report = {}
# The flooders' niceness: an attacker is another device with a CPU of its own, which takes what the
# daemon and the probe leave of the box's one processor (as in load_http2_floods.py).
FLOOD_NICE = ["nice", "-n", "10"]

def rss_kib(pid):
    return (read_status(pid) or {}).get("VmRSS", 0)

# One flooding connection, in a process of its own so that it does not take the probe's interpreter.
PING_FLOOD = '''
import socket, struct, sys, time
def frame(kind, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, 0]) + struct.pack(">I", 0) + payload
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
sock.sendall(b"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n" + frame(4, b""))
ping = frame(6, b"floodxx!") * 256
sock.settimeout(1.0)
end = time.monotonic() + float(sys.argv[2])
sent, ended_by = 0, None
try:
    while time.monotonic() < end:
        sock.send(ping)
        sent += 256
except OSError as error:
    ended_by = type(error).__name__
print(sent, ended_by)
'''

if NODE_CONFIG:
    node = os.path.join(os.environ["QEL_BUILD_DIR"], "tests", "public_api_node")
    proc = subprocess.Popen([node, "--config", NODE_CONFIG, "--log-file", os.path.join(WORK, "node.log")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    PORT = int(next(l for l in proc.stdout if l.startswith("LISTENING")).split()[1])
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
else:
    proc = subprocess.Popen([os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel"), "-c", "vcan0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    PORT = 50051
# In the box, the moments the host did not run it (a call that lapsed while the box ran for under a
# second of its deadline says nothing of the daemon), and with the daemon's process id the probe
# notes how long the daemon's threads and its own waited for the box's processor during each call
# (grpc_probe.StallWatch).
stalls = StallWatch(daemon=proc.pid) if NODE_CONFIG is None else None
try:
    report["started"] = NODE_CONFIG is not None or wait_for_log("Starting gRPC API server at localhost:50051", 30)
    time.sleep(2)
    # A well-behaved app: every reply within its deadline counts as an answer.
    probe = Probe(PORT, os.path.join(WORK, "probe"), any_reply=True, stalls=stalls)
    probe.wait_ready(scaled(120))  # the probe's interpreter, gRPC and stubs take a while in the box
    t0 = time.monotonic()
    time.sleep(5)
    t1 = time.monotonic()
    report["rss_before_kib"] = rss_kib(proc.pid)
    report["quiet"] = probe.figures(t0, t1)

    # PING flood.
    floods = [subprocess.Popen(FLOOD_NICE + [sys.executable, "-c", PING_FLOOD, str(PORT), str(PING_SECONDS)],
                               stdout=subprocess.PIPE, text=True) for _ in range(PING_CONNECTIONS)]
    rss_peak = 0
    while any(f.poll() is None for f in floods):
        rss_peak = max(rss_peak, rss_kib(proc.pid))
        time.sleep(0.5)
    t2 = time.monotonic()
    results = [f.stdout.read().split() for f in floods]
    report["ping"] = {"probe": probe.figures(t1, t2), "seconds": round(t2 - t1, 1), "pings_sent": sum(int(r[0]) for r in results),
                      "senders_ended_by": [r[1] for r in results], "rss_peak_kib": rss_peak,
                      "rss_after_kib": rss_kib(proc.pid)}
    time.sleep(2)

    # h2load.
    body = b"\x0a\x05flood"  # ApiKeyRequest{clientKey: "flood"}
    request_file = os.path.join(WORK, "grpc-request")
    open(request_file, "wb").write(b"\x00" + struct.pack(">I", len(body)) + body)
    # In the box the flood comes from an address of its own, as from another device on the boat's
    # network (on the host it shares 127.0.0.1 with the probe).
    flood_host = "127.0.0.1"
    if NODE_CONFIG is None:
        subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], check=True)
        flood_host = "127.0.0.2"
    t3 = time.monotonic()
    # At most CALLS calls, for at most FLOOD_SECONDS.
    h2 = subprocess.Popen(FLOOD_NICE + ["h2load", "-n", str(CALLS), "-D", str(FLOOD_SECONDS), "-c", str(CONNECTIONS), "-m", str(STREAMS),
                           "-d", request_file, "-H", "content-type: application/grpc", "-H", "te: trailers",
                           "-T", "60", "-N", "60",
                           f"http://{flood_host}:{PORT}/protocol.qel.api.v1.ChannelApi/GetApiKey"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    rss_peak = 0
    while h2.poll() is None:
        rss_peak = max(rss_peak, rss_kib(proc.pid))
        time.sleep(0.5)
    t4 = time.monotonic()
    out = h2.stdout.read()
    report["h2load"] = {"probe": probe.figures(t3, t4), "seconds": round(t4 - t3, 1), "rss_peak_kib": rss_peak,
                        "summary": [l.strip() for l in out.splitlines() if l.startswith(("finished in", "requests:", "status codes:"))]}
    time.sleep(3)
    t5 = time.monotonic()
    time.sleep(5)
    probe.stop()
    report["after"] = probe.figures(t5, time.monotonic())
    report["rss_after_kib"] = rss_kib(proc.pid)
    if CLEAN_UP_WAIT > 0:
        time.sleep(CLEAN_UP_WAIT)
        report["rss_after_clean_up_kib"] = rss_kib(proc.pid)
    start = time.monotonic()
    report["probe_errors"] = open(os.path.join(WORK, "probe.err")).read()[-500:]
    if not NODE_CONFIG and os.path.exists(LOG):
        report["log_tail"] = open(LOG, errors="replace").read().splitlines()[-15:]
    report["rc"] = stop_daemon(proc, 30)
    report["stop_s"] = round(time.monotonic() - start, 2)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    if stalls is not None:
        stalls.stop()
print("REPORT " + json.dumps(report))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--ping-seconds", type=float, default=15)
    parser.add_argument("--ping-connections", type=int, default=4)
    parser.add_argument("--flood-seconds", type=int, default=60)
    parser.add_argument("--clean-up-wait", type=float, default=30)
    parser.add_argument("--loopback", action="store_true", help="the public API node on the host, not qel in the box")
    args = parser.parse_args()
    argv = [str(args.connections), str(args.streams), str(args.calls), str(args.ping_seconds),
            str(args.ping_connections), str(args.flood_seconds), str(args.clean_up_wait)]
    if args.loopback:
        work = tempfile.mkdtemp(prefix="load-grpc-")
        config = Path(work) / "api-settings.json"
        config.write_text(json.dumps({"apiGuid": "load", "masterChecksum": 0, "clients": []}))
        env = dict(os.environ, QEL_BUILD_DIR=str(BUILD_DIR), QEL_SOURCE_DIR=str(Path(__file__).resolve().parents[2]),
                   PYTHONPATH=str(Path(__file__).resolve().parent))
        stdout = subprocess.run([sys.executable, "-c", PROGRAM, *argv, work, str(config)], env=env,
                                capture_output=True, text=True, timeout=900).stdout
    else:
        stdout = run_python_in_box(PROGRAM, args=argv + ["/tmp"], timeout=400, memory="1G").stdout
    return print_report(stdout)


if __name__ == "__main__":
    sys.exit(main())
