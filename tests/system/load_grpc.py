#!/usr/bin/python3
"""Floods on the public gRPC API, run by hand: the real `qel -c vcan0` inside the box, a probe app
(Python grpcio, its own connection) that makes one GetApiKey call every 200 ms (under the request
rate limit), and two floods one after the other:

- a PING flood: raw HTTP/2 connections that send PING frames as fast as the socket takes them and
  never read the acknowledgements;
- h2load (Debian's nghttp2-client) with C connections x M streams making N GetApiKey calls, for
  at most 60 s.

Prints, for the quiet time before and for each flood, the probe's latency (median, 95th
percentile, maximum, failed calls), the flood's own figures, the daemon's memory (VmRSS) and
whether the API still answers after the floods, and how the daemon ended at SIGINT.

    QEL_BUILD_DIR=build /usr/bin/python3 tests/system/load_grpc.py [--connections 100] [--streams 50]
        [--calls 100000] [--ping-seconds 15] [--ping-connections 4]

The figures include the box's user-mode kernel and the flooders running in the same box (the
box has one CPU, which the daemon shares with the flooders). With --loopback the same runs on the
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

PROGRAM = r"""
import json, os, signal, socket, statistics, struct, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
import grpc
import grpc_gen
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

CONNECTIONS, STREAMS, CALLS = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
PING_SECONDS, PING_CONNECTIONS = float(sys.argv[4]), int(sys.argv[5])
WORK = sys.argv[6]
NODE_CONFIG = sys.argv[7] if len(sys.argv) > 7 else None  # loopback: the public API node's configuration
pb2, pb2_grpc = grpc_gen.generate(os.path.join(WORK, "stubs"), protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
report = {}

def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0

class Probe:
    # A well-behaved app: one call every 200 ms on its own connection.
    def __init__(self):
        self.channel = grpc.insecure_channel(f"127.0.0.1:{PORT}", options=[("grpc.use_local_subchannel_pool", 1)])
        self.stub = pb2_grpc.ChannelApiStub(self.channel)
        self.samples = []  # (start, latency or None)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def call(self, timeout=4.5):
        start = time.monotonic()
        try:
            self.stub.GetApiKey(pb2.ApiKeyRequest(clientKey="probe"), timeout=timeout)
        except grpc.RpcError as error:
            if error.code() == grpc.StatusCode.DEADLINE_EXCEEDED:
                return start, None
        return start, time.monotonic() - start

    def _run(self):
        while self.running:
            self.samples.append(self.call())
            time.sleep(0.2)

    def figures(self, since, until):
        picked = [s for s in self.samples if since <= s[0] < until]
        done = sorted(l * 1000 for _, l in picked if l is not None)
        if not done:
            return {"calls": len(picked), "failed": len(picked)}
        return {"calls": len(picked), "failed": len(picked) - len(done),
                "median_ms": round(statistics.median(done), 1),
                "p95_ms": round(done[min(len(done) - 1, int(len(done) * 0.95))], 1),
                "max_ms": round(done[-1], 1)}

def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def ping_flood(seconds, sent):
    sock = socket.create_connection(("127.0.0.1", PORT))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
    ping = h2_frame(6, 0, 0, b"floodxx!") * 256
    sock.settimeout(1.0)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            sock.send(ping)
            sent[0] += 256
    except OSError as error:
        sent[1] = type(error).__name__
    sock.close()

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
try:
    report["started"] = NODE_CONFIG is not None or wait_for_log("Starting gRPC API server at localhost:50051", 30)
    time.sleep(2)
    probe = Probe()
    t0 = time.monotonic()
    time.sleep(5)
    t1 = time.monotonic()
    report["rss_before_kib"] = rss_kib(proc.pid)
    report["quiet"] = probe.figures(t0, t1)

    # PING flood.
    results = [[0, None] for _ in range(PING_CONNECTIONS)]
    floods = [threading.Thread(target=ping_flood, args=(PING_SECONDS, r)) for r in results]
    rss_peak = 0
    for f in floods:
        f.start()
    while any(f.is_alive() for f in floods):
        rss_peak = max(rss_peak, rss_kib(proc.pid))
        time.sleep(0.5)
    t2 = time.monotonic()
    report["ping"] = {"probe": probe.figures(t1, t2), "pings_sent": sum(r[0] for r in results),
                      "senders_ended_by": [r[1] for r in results], "rss_peak_kib": rss_peak,
                      "rss_after_kib": rss_kib(proc.pid)}
    time.sleep(2)

    # h2load.
    body = b"\x0a\x05flood"
    request_file = os.path.join(WORK, "grpc-request")
    open(request_file, "wb").write(b"\x00" + struct.pack(">I", len(body)) + body)
    t3 = time.monotonic()
    # At most CALLS calls, for at most 60 s.
    h2 = subprocess.Popen(["h2load", "-n", str(CALLS), "-D", "60", "-c", str(CONNECTIONS), "-m", str(STREAMS),
                           "-d", request_file, "-H", "content-type: application/grpc", "-H", "te: trailers",
                           "-T", "60", "-N", "60",
                           f"http://127.0.0.1:{PORT}/protocol.qel.api.v1.ChannelApi/GetApiKey"],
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
    probe.running = False
    probe.thread.join(10)
    report["after"] = probe.figures(t5, time.monotonic())
    report["rss_after_kib"] = rss_kib(proc.pid)
    start = time.monotonic()
    report["rc"] = stop_daemon(proc, 30)
    report["stop_s"] = round(time.monotonic() - start, 2)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
print("REPORT " + json.dumps(report))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--ping-seconds", type=float, default=15)
    parser.add_argument("--ping-connections", type=int, default=4)
    parser.add_argument("--loopback", action="store_true", help="the public API node on the host, not qel in the box")
    args = parser.parse_args()
    argv = [str(args.connections), str(args.streams), str(args.calls), str(args.ping_seconds),
            str(args.ping_connections)]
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
    for line in stdout.splitlines():
        if line.startswith("REPORT "):
            print(json.dumps(json.loads(line[len("REPORT "):]), indent=1))
            return 0
    print(f"no report:\n{stdout[-3000:]}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
