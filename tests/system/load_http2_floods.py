#!/usr/bin/python3
"""Two HTTP/2 floods on the public gRPC API, run by hand: the real `qel -c vcan0` inside the box,
a probe app (grpc_probe.py: Python grpcio, its own connection, one GetApiKey call every 200 ms with
a deadline of 4.5 s, answered when it returns OK) and, one after the other, the floods of
http2_floods.py, each from one peer that connects again whenever its connection ends:

- continuation: a call's header block that never ends, for --continuation-seconds
  (continuation-static, continuation-fields, continuation-value: other header blocks);
- rapid-reset: HEADERS + RST_STREAM pairs (--pairs), for at most --reset-seconds.

After each flood it waits --after seconds. Prints for each flood what the flooder sent, the
daemon's memory (VmRSS from /proc every 250 ms: peak, a timeline, after; VmHWM), its CPU share, the
probe's answers during and after the flood and the time from the flood's end to the first answer,
whether the daemon still runs; at the end the daemon's log lines of the watchdog, the end of its
log, the kernel's lines about memory, the watchdog and the daemon, and how it ended at SIGINT.

    QEL_BUILD_DIR=build /usr/bin/python3 tests/system/load_http2_floods.py [--floods continuation,rapid-reset]
        [--continuation-seconds 20] [--pairs 200000] [--reset-seconds 120] [--after 60] [--memory 512M]
        [--keep-log FILE]

The box has one CPU, which the daemon shares with the flooders, the probe and the user-mode kernel.
"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import run_python_in_box  # noqa: E402
from grpc_probe import API_SETTINGS, API_SETTINGS_FILE  # noqa: E402
from road import box_report, print_report, warn_if_short  # noqa: E402

PROGRAM = r"""
import json, os, subprocess, sys, threading, time
from box import scaled
from grpc_probe import Probe, read_status
from road import QEL_LOG as LOG, stop_daemon, wait_for_log

FLOODS = sys.argv[1].split(",")
CONTINUATION_SECONDS, PAIRS, RESET_SECONDS = float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
AFTER = float(sys.argv[5])
KEEP_LOG = sys.argv[6] if len(sys.argv) > 6 else None
PORT = 50051
report = {"floods": {}}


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

    def timeline(self, since, until, step=1.0):
        # VmRSS in MiB about every `step` seconds of the window, with its offset from `since`.
        points, next_t = [], since
        for t, rss, _, _ in self.samples:
            if since <= t <= until and t >= next_t:
                points.append([round(t - since, 1), round(rss / 1024, 1)])
                next_t = t + step
        return points

    def cpu_share(self, since, until):
        # The daemon's CPU time over the window, in percent of one CPU.
        window = [s for s in self.samples if since <= s[0] <= until and s[3] is not None]
        if len(window) < 2 or window[-1][0] <= window[0][0]:
            return None
        return round(100 * (window[-1][3] - window[0][3]) / (window[-1][0] - window[0][0]), 1)

    def last(self):
        return self.samples[-1] if self.samples else None


def cpu_seconds(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def kernel_lines():
    out = subprocess.run(["dmesg"], capture_output=True, text=True).stdout.splitlines()
    words = ("oom", "out of memory", "killed process", "softdog", "qel", "segfault", "watchdog")
    return [line for line in out if any(w in line.lower() for w in words)][-20:]


def flood_command(kind):
    if kind.startswith("continuation"):
        return [sys.executable, "-m", "http2_floods", kind, str(PORT), str(CONTINUATION_SECONDS)]
    return [sys.executable, "-m", "http2_floods", "rapid-reset", str(PORT), str(PAIRS), str(RESET_SECONDS)]


proc = subprocess.Popen([os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel"), "-c", "vcan0"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
probe = None
try:
    report["started"] = wait_for_log("Starting gRPC API server at localhost:50051", 30)
    sampler = Sampler(proc.pid)
    probe = Probe(PORT, "/tmp/probe")
    report["probe_ready"] = probe.wait_ready(scaled(120))
    t0 = time.monotonic()
    time.sleep(3)
    report["quiet"] = probe.figures(t0, time.monotonic())
    report["rss_before_kib"] = sampler.last()[1]
    for kind in FLOODS:
        entry = report["floods"][kind] = {}
        start = time.monotonic()
        flooder = subprocess.Popen(flood_command(kind), stdout=subprocess.PIPE, text=True)
        try:
            out, _ = flooder.communicate(timeout=max(CONTINUATION_SECONDS, RESET_SECONDS) + scaled(60))
            entry["flooder"] = json.loads(out) if out.strip() else None
        except subprocess.TimeoutExpired:
            flooder.kill()
            flooder.wait()
            entry["flooder"] = "did not end"
        end = time.monotonic()
        entry["seconds"] = round(end - start, 1)
        # After the flood: until the daemon is gone or AFTER seconds have passed.
        settle = end + AFTER
        while time.monotonic() < settle and proc.poll() is None:
            time.sleep(0.25)
        entry["during"] = probe.figures(start, end)
        entry["after"] = probe.figures(end, time.monotonic())
        entry["first_answer_after_s"] = probe.first_answer_after(end)
        entry["rss_peak_kib"] = sampler.peak(start, time.monotonic())
        entry["rss_mib_timeline"] = sampler.timeline(start, time.monotonic())
        entry["cpu_percent_during"] = sampler.cpu_share(start, end)
        entry["cpu_percent_after"] = sampler.cpu_share(end, time.monotonic())
        last = sampler.last()
        entry["rss_after_kib"], entry["hwm_kib"] = (last[1], last[2]) if last else (None, None)
        entry["running"] = proc.poll() is None
        if not entry["running"]:
            break
    report["running"] = proc.poll() is None
    status = read_status(proc.pid) if report["running"] else None
    report["hwm_kib"] = status.get("VmHWM") if status else None
    if report["running"]:
        start = time.monotonic()
        report["rc"] = stop_daemon(proc, 30)
        report["stop_s"] = round(time.monotonic() - start, 2)
    else:
        report["rc"] = proc.returncode
finally:
    if probe:
        probe.stop()
    if proc.poll() is None:
        proc.kill()
        proc.wait()
report["kernel"] = kernel_lines()
if os.path.exists(LOG):
    lines = open(LOG, errors="replace").read().splitlines()
    report["watchdog_lines"] = [line for line in lines if "WATCHDOG" in line and "ERROR" in line][-10:]
    report["log_tail"] = [line for line in lines if "avahi_client_new" not in line][-25:]
    if KEEP_LOG:
        open(KEEP_LOG, "w").write("\n".join(lines) + "\n")
print("REPORT " + json.dumps(report))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floods", default="continuation,rapid-reset")
    parser.add_argument("--continuation-seconds", type=float, default=20)
    parser.add_argument("--pairs", type=int, default=200000)
    parser.add_argument("--reset-seconds", type=float, default=120)
    parser.add_argument("--after", type=float, default=60)
    parser.add_argument("--memory", default="512M")
    parser.add_argument("--keep-log", help="copy the daemon's log to this file (in the build directory, which the box shares)")
    args = parser.parse_args()
    argv = [args.floods, str(args.continuation_seconds), str(args.pairs), str(args.reset_seconds), str(args.after)]
    if args.keep_log:
        argv.append(str(Path(args.keep_log).resolve()))
    timeout = int(args.continuation_seconds + args.reset_seconds + 2 * args.after + 300)
    result = run_python_in_box(PROGRAM, args=argv, timeout=timeout, memory=args.memory,
                               files={API_SETTINGS_FILE: json.dumps(API_SETTINGS)})
    status = print_report(result.stdout, result.stderr)
    flooder = ((box_report(result.stdout) or {}).get("floods", {}).get("rapid-reset") or {}).get("flooder")
    if isinstance(flooder, dict) and "pairs" in flooder:
        warn_if_short(f"the rapid reset flood (at most {args.reset_seconds:g} s)", args.pairs, flooder["pairs"],
                      "HEADERS + RST_STREAM pairs")
    return status


if __name__ == "__main__":
    sys.exit(main())
