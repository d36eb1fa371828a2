#!/usr/bin/python3
"""HTTP/2 floods on the daemon's public and internal gRPC APIs: the real `qel -c vcan0` inside the
box, a probe app on the public API (grpc_probe.py: Python grpcio, its own connection, one GetApiKey
call every 200 ms with a deadline of 4.5 s, answered when it returns OK), the supervisor's probe on
the internal API (SetQelLogLevel and a net-list stream in turn, every 500 ms) and, one stage after
the other, the floods of http2_floods.py: for each flood kind and each connection count, one
flooder process on the public API (from 127.0.0.2) and, unless --no-internal, one on the internal
API (from 127.0.0.3) at the same time, for --seconds, connecting again whenever the daemon closes a
connection.

Prints the daemon's VmHWM before any client connected and with the probes running, and
for every stage what the flooders' connections got through (bytes and frames the daemon's kernel
acknowledged, connections, GOAWAY texts, the flooders' CPU time and the time they waited for the
daemon to take their bytes), the probes' answers and latencies (also less the time the box was not
run), the daemon's VmHWM and peak VmRSS, its CPU share, the box's idle share and the time the host
did not run it, the gates' log lines; at the end how the daemon ended at SIGINT, sent once the
probes' calls under way at the last stage's end have come back, and how long it took, the kernel's
lines about memory and the end of the daemon's log.

    QEL_BUILD_DIR=$PWD/build /usr/bin/python3 tests/system/load_http2_floods.py
        [--floods continuation-slow,continuation-fast,rapid-reset,ping,settings,window-update]
        [--connections 1,4,32] [--seconds 60] [--no-internal] [--memory 384M] [--keep-log FILE]

The box has one CPU, which the daemon shares with the flooders, the probes and the user-mode kernel.
An attacker is another device on the boat's network, with a CPU of its own: the flooders flood at a
low priority (nice 10) and take the CPU the daemon and the probes leave, so that the probes'
latencies are the daemon's; the time a flooder waited for the daemon (held_s) shows whether the
daemon kept taking what it sent. The probes' figures of the 10 s before the floods are the box's
own speed, for comparison.
"""

import argparse
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import run_python_in_box  # noqa: E402
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE  # noqa: E402
from http2_floods import KINDS, SLOW_RATE  # noqa: E402
from road import box_report, print_report, warn_if_short  # noqa: E402

PROGRAM = r"""
import json, os, re, subprocess, sys, threading, time
from datetime import datetime
from box import scaled
from grpc_probe import DEADLINE, Probe, StallWatch, read_status
from stream_probe import NotificationStream, Served
from link_node import cpu_seconds
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

CONFIG = json.loads(sys.argv[1])
PUBLIC, INTERNAL = 50051, 50052
SOURCES = {PUBLIC: "127.0.0.2", INTERNAL: "127.0.0.3"}
# The flooders' niceness while they flood: below the daemon and the probes (at 19 a busy box left
# them without the CPU to send a connection's preface within the gate's 10 s).
FLOOD_NICE = 10
QUIET_SECONDS = 10
GATE_LINE = re.compile(r"^(\S+ \S+).*?(gRPC API server|Internal api): closing the connection of (\S+) \((.*?)\)"
                       r"(?:; (\d+) more closed since the line before, the last of (\S+) \((.*)\))?$")
report = {"stages": []}


class Sampler(threading.Thread):
    # The daemon's memory and CPU time every 250 ms: [(t, VmRSS KiB, VmHWM KiB, CPU s)] while it runs.
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.running = pid, [], True
        self.start()

    def run(self):
        while self.running:
            status = read_status(self.pid)
            if status is None:
                break
            self.samples.append((time.monotonic(), status.get("VmRSS", 0), status.get("VmHWM", 0), cpu_seconds(self.pid)))
            time.sleep(0.25)

    def peak(self, since, until):
        values = [s[1] for s in self.samples if since <= s[0] <= until]
        return max(values) if values else None

    def cpu_share(self, since, until):
        # The daemon's CPU time over the window, in percent of one CPU.
        window = [s for s in self.samples if since <= s[0] <= until and s[3] is not None]
        if len(window) < 2 or window[-1][0] <= window[0][0]:
            return None
        return round(100 * (window[-1][3] - window[0][3]) / (window[-1][0] - window[0][0]), 1)


class ThreadSampler(threading.Thread):
    # With QEL_SAMPLE_THREADS set on the host: every second, [t, {name/tid of each of the daemon's
    # threads: [CPU s, state, wchan]}, {side-state of the public port's connections: [count,
    # Recv-Q, Send-Q]}, {name/pid of each process in the box: CPU s}], kept per stage ("threads").
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.running = pid, [], True
        self.start()

    def run(self):
        tick = os.sysconf("SC_CLK_TCK")
        while self.running:
            threads = {}
            try:
                for tid in os.listdir(f"/proc/{self.pid}/task"):
                    try:
                        stat = open(f"/proc/{self.pid}/task/{tid}/stat").read()
                        name = stat[stat.index("(") + 1:stat.rindex(")")]
                        fields = stat[stat.rindex(")") + 2:].split()
                        wchan = open(f"/proc/{self.pid}/task/{tid}/wchan").read().strip()
                        threads[f"{name}/{tid}"] = [round((int(fields[11]) + int(fields[12])) / tick, 2), fields[0], wchan]
                    except OSError:
                        pass
            except OSError:
                break
            lines = subprocess.run(["ss", "-tanH", "( sport = :50051 or dport = :50051 )"],
                                   capture_output=True, text=True).stdout.splitlines()
            ss = {}
            for line in lines:
                f = line.split()
                side = "srv" if f[3].endswith(":50051") else "cli"
                key = f"{side}-{f[0]}"
                n, q, sq = ss.get(key, (0, 0, 0))
                ss[key] = (n + 1, q + int(f[1]), sq + int(f[2]))
            procs = {}
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        stat = open(f"/proc/{pid}/stat").read()
                        name = stat[stat.index("(") + 1:stat.rindex(")")]
                        fields = stat[stat.rindex(")") + 2:].split()
                        key = f"{name}/{pid}"
                        procs[key] = round((int(fields[11]) + int(fields[12])) / tick, 2)
                    except (OSError, ValueError):
                        pass
            self.samples.append([round(time.monotonic(), 1), threads, ss, procs])
            time.sleep(1)


def cpu_ticks():
    # The box's CPU time so far: (all, idle), in clock ticks.
    fields = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    return sum(fields), fields[3] + fields[4]


def hwm(pid):
    return (read_status(pid) or {}).get("VmHWM")


def kernel_lines():
    out = subprocess.run(["dmesg"], capture_output=True, text=True).stdout.splitlines()
    words = ("oom", "out of memory", "killed process", "qel", "segfault")
    return [line for line in out if any(w in line.lower() for w in words)][-20:]


def log_lines():
    return open(LOG, errors="replace").read().splitlines() if os.path.exists(LOG) else []


def flooder(kind, port, count):
    return subprocess.Popen([sys.executable, "-m", "http2_floods", kind, str(port), str(count), str(CONFIG["seconds"]),
                             SOURCES[port], str(FLOOD_NICE)], stdout=subprocess.PIPE, text=True)


proc = subprocess.Popen([os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel"), "-c", "vcan0"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
probes, supervisor_proc, stream, served = [], None, None, {}
try:
    report["started"] = (wait_for_log("Starting gRPC API server at localhost:50051", 30)
                         and wait_for_log("Starting internal api on port gRPC at localhost:50052", 30))
    if CONFIG.get("beside"):
        # The administrator's daemon beside qel, as on a unit (it asks qel over the internal API).
        root = "/tmp/supervisor-root"
        for folder in ("/var/lib/qel/graphics/web", "/var/log"):
            os.makedirs(root + folder, exist_ok=True)
        supervisor_proc = subprocess.Popen([os.path.join(os.environ["QEL_BUILD_DIR"], "supervisor", "qel-supervisor"),
                                            "-d", "-q"], env=dict(os.environ, QEL_SUPERVISOR_ROOT=root),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sampler = Sampler(proc.pid)
    stalls = StallWatch(daemon=proc.pid)
    threads = ThreadSampler(proc.pid) if CONFIG.get("sample_threads") else None
    time.sleep(2)
    report["idle_hwm_kib"] = hwm(proc.pid)
    app = Probe(PUBLIC, "/tmp/probe", stalls=stalls)
    probes.append(app)
    supervisor = Probe(INTERNAL, "/tmp/supervisor", supervisor=True, stalls=stalls) if CONFIG["internal"] else None
    if supervisor:
        probes.append(supervisor)
    if CONFIG.get("beside"):
        stream = NotificationStream(PUBLIC, "/tmp/stream", stalls=stalls)
        served = {"page": Served("page", "/tmp/page", stalls=stalls),
                  "admin": Served("admin", "/tmp/admin", stalls=stalls, others=(supervisor_proc.pid,))}
        probes += list(served.values())
    report["probes_ready"] = all(p.wait_ready(scaled(120)) for p in probes)
    t0 = time.monotonic()
    time.sleep(QUIET_SECONDS)
    report["quiet"] = {"app": app.figures(t0, time.monotonic())}
    if supervisor:
        report["quiet"]["supervisor"] = supervisor.figures(t0, time.monotonic())
    for kind, watcher in served.items():
        report["quiet"][kind] = watcher.figures(t0, time.monotonic())
    if stream is not None:
        report["quiet"]["stream_ends"] = stream.ends(0, time.monotonic())
    report["quiet_hwm_kib"] = hwm(proc.pid)
    windows = []
    for kind in CONFIG["kinds"]:
        counts = CONFIG["counts"]
        for count in (counts[kind] if isinstance(counts, dict) else counts):
            stage = {"kind": kind, "connections": count, "flooders": {}}
            report["stages"].append(stage)
            start, wall_start, ticks = time.monotonic(), time.time(), cpu_ticks()
            ports = [PUBLIC, INTERNAL] if CONFIG["internal"] else [PUBLIC]
            flooders = {port: flooder(kind, port, count) for port in ports}
            for port, process in flooders.items():
                try:
                    out, _ = process.communicate(timeout=CONFIG["seconds"] + scaled(60))
                    stage["flooders"][str(port)] = json.loads(out) if out.strip() else None
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    stage["flooders"][str(port)] = "did not end"
            end = time.monotonic()
            stage["seconds"] = round(end - start, 1)
            stage["wall"] = [wall_start, time.time()]
            stage["stalled_s"] = round(stalls.stalled(start, end), 2)
            stage["longest_stall_s"] = round(stalls.longest(start, end), 2)
            now_ticks = cpu_ticks()
            stage["box_idle_percent"] = round(100 * (now_ticks[1] - ticks[1]) / max(1, now_ticks[0] - ticks[0]), 1)
            windows.append((stage, start, end))
            stage["hwm_kib"] = hwm(proc.pid)
            stage["rss_peak_kib"] = sampler.peak(start, end)
            stage["cpu_percent"] = sampler.cpu_share(start, end)
            stage["running"] = proc.poll() is None
            if threads is not None:
                stage["threads"] = [x for x in threads.samples if start - 1 <= x[0] <= end + 1]
            if not stage["running"]:
                break
        if proc.poll() is not None:
            break
    # The probes' calls of each stage, once those under way at its end have come back (a call
    # reports when it ends, at the latest at its deadline).
    if windows:
        for probe in probes:
            probe.wait_past(windows[-1][2], scaled(DEADLINE + 2))
    for stage, start, end in windows:
        stage["app"] = app.figures(start, end)
        if supervisor:
            stage["supervisor"] = supervisor.figures(start, end)
        for kind, watcher in served.items():
            stage[kind] = watcher.figures(start, end)
        if stream is not None:
            stage["stream_ends"] = stream.ends(start, end)
    # SIGINT right after; the time to the daemon's end on the box's clock.
    report["running"] = proc.poll() is None
    report["hwm_kib"] = hwm(proc.pid) if report["running"] else None
    if report["running"]:
        start = time.monotonic()
        report["rc"] = stop_daemon(proc, 30)
        report["stop_s"] = round(time.monotonic() - start, 2)
        time.sleep(0.1)  # the watch's line about a stall that ended with the stop
        report["stop_stalled_s"] = round(stalls.stalled(start, start + report["stop_s"]), 2)
    else:
        report["rc"] = proc.returncode
finally:
    for probe in probes + ([stream] if stream else []):
        probe.stop()
    if supervisor_proc is not None:
        report["supervisor_rc"] = stop_daemon(supervisor_proc, 30)
    if "stalls" in globals():
        stalls.stop()
    if proc.poll() is None:
        proc.kill()
        proc.wait()
report["kernel"] = kernel_lines()
lines = log_lines()
# The gates' lines about connections they closed: {"stamp", "t" (the stamp in seconds since the epoch),
# "gate", "peer", "reason", "more" (connections closed since the line before, unnamed but the last),
# "last_peer", "last_reason"}.
gate = []
for line in lines:
    found = GATE_LINE.match(line)
    if found:
        stamp, name, peer, reason, more, last_peer, last_reason = found.groups()
        gate.append({"stamp": stamp, "t": datetime.strptime(stamp, "%y-%m-%d %H:%M:%S.%f").timestamp(), "gate": name,
                     "peer": peer, "reason": reason, "more": int(more or 0), "last_peer": last_peer,
                     "last_reason": last_reason})
report["gate_lines"] = gate
report["log_tail"] = [line for line in lines if "avahi_client_new" not in line][-25:]
if CONFIG.get("keep_log"):
    open(CONFIG["keep_log"], "w").write("\n".join(lines) + "\n")
print("REPORT " + json.dumps(report))
"""


def box_config(kinds, counts, seconds, internal=True, keep_log=None, beside=False):
    """The scenario's argument (`counts`: the connection counts of every kind, or a dict of each
    kind's)."""
    return json.dumps({"kinds": list(kinds), "counts": counts if isinstance(counts, dict) else list(counts), "seconds": seconds, "internal": internal,
                       "keep_log": keep_log, "beside": beside,
                       "sample_threads": bool(os.environ.get("QEL_SAMPLE_THREADS"))})


def box_timeout(kinds, counts, seconds):
    """Seconds the scenario may take in the box (scaled by run_in_box): the floods and a margin for
    the start, the probes' start (their stubs) and the stop."""
    stages = sum(len(counts[kind]) for kind in kinds) if isinstance(counts, dict) else len(kinds) * len(counts)
    return int(stages * (seconds + 30) + 240)


def run(kinds, counts, seconds, internal=True, memory="384M", keep_log=None, beside=False):
    """With `beside`, also qel-supervisor, and beside the floods an app's notification stream, a
    page and the administrator (stream_probe.py)."""
    return run_python_in_box(PROGRAM, args=[box_config(kinds, counts, seconds, internal, keep_log, beside)],
                             timeout=box_timeout(kinds, counts, seconds), memory=memory,
                             files={API_SETTINGS_FILE: json.dumps(API_SETTINGS)})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floods", default=",".join(KINDS))
    parser.add_argument("--connections", default="1,4,32")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--no-internal", action="store_true", help="flood the public API only")
    parser.add_argument("--memory", default="384M")
    parser.add_argument("--keep-log", help="copy the daemon's log to this file (in the build directory, which the box shares)")
    args = parser.parse_args()
    result = run(args.floods.split(","), [int(c) for c in args.connections.split(",")], args.seconds,
                 not args.no_internal, args.memory, str(Path(args.keep_log).resolve()) if args.keep_log else None)
    status = print_report(result.stdout, result.stderr)
    # Only the slow CONTINUATION flood asks for a rate (SLOW_RATE a connection); the others send as
    # fast as the daemon takes them, and their strength is what they print.
    for stage in (box_report(result.stdout) or {}).get("stages", []):
        if stage.get("kind") != "continuation-slow":
            continue
        for port, figures in stage.get("flooders", {}).items():
            # Over the time the flooder flooded (the stage also holds its start and end).
            if isinstance(figures, dict) and figures.get("seconds"):
                warn_if_short(f"the slow CONTINUATION flood of {stage['connections']} connections on port {port}",
                              SLOW_RATE * stage["connections"] * figures["seconds"], figures.get("bytes_sent", 0),
                              "bytes")
    return status


if __name__ == "__main__":
    sys.exit(main())
