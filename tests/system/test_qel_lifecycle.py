"""The main daemon's life in the box: command line, daemon mode, log files and levels, SIGINT,
a SIGSEGV sent by another process, a taken WebSocket port and the statistics lines.

Three boxes run side by side (one of them waits for the first statistics round, 20 s); the tests
below check what each of them reported.
"""

import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from box import run_in_box, sanitized_build, SANITIZER_REASON
from skips import environment_skip

LOG_LINE = re.compile(r"^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(ERROR|WARNING|INFO|DEBUG|TRACE|FATAL|VERBOSE)\] ")

# Shell helpers of every box script: the daemon, waiting for a log line, and waiting for a process
# to end (bounded: a daemon that does not end is reported, then killed). Bounds are in seconds
# times the time scale of the tests (scaled_seconds, tests/support/time_scale.sh).
PRELUDE = r"""
set -u
QEL=$QEL_BUILD_DIR/daemon/qel
LOG=/var/log/qel.log
. "$QEL_SOURCE_DIR/tests/support/time_scale.sh"
wait_for_log() {  # text [seconds [file]]
    local end=$((SECONDS + $(scaled_seconds ${2:-30})))
    while [ $SECONDS -le $end ]; do
        grep -qF -- "$1" "${3:-$LOG}" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
wait_gone() {  # pid: "yes" when it ended within 10 s
    local end=$((SECONDS + $(scaled_seconds 10)))
    while [ $SECONDS -le $end ]; do
        [ -d /proc/$1 ] || { echo yes; return; }
        grep -q '^State:.*Z' /proc/$1/status 2>/dev/null && { echo yes; return; }
        sleep 0.1
    done
    echo no
    kill -KILL $1 2>/dev/null
}
section() { echo "=== $1 ==="; }
"""

# Help, a malformed command line, then a foreground run with -d and -t through the first
# statistics round, ended by SIGINT.
FOREGROUND = PRELUDE + r"""
section help; $QEL --help; echo "rc=$?"
section bogus; $QEL --bogus; echo "rc=$?"
section nocan; $QEL -c; echo "rc=$?"
$QEL -d -t >/tmp/fg.out 2>&1 &
pid=$!
section run
wait_for_log "Statistics: WebSocket (Subscribers count)" 60 && echo "statistics=yes"
kill -INT $pid
echo "ended=$(wait_gone $pid)"
wait $pid; echo "rc=$?"
section log; cat $LOG
"""

# Daemon mode without -d and -t: the parent returns at once, the child leads its own session and
# keeps standard output silent; a SIGSEGV sent to it runs the orderly shutdown. Loading the program
# takes long in a box on a busy host: "at once" counts from its first line.
DAEMON = PRELUDE + r"""
section parent
$QEL -D >/tmp/d.out 2>/tmp/d.err &
parent=$!
wait_for_log "Start daemon" 60 /tmp/d.out
echo "parent_ended=$(wait_gone $parent)"
wait $parent; echo "rc=$?"
pid=
end=$((SECONDS + $(scaled_seconds 10)))
while [ $SECONDS -le $end ]; do pid=$(pgrep -x qel) && break; sleep 0.1; done
stat=$(cat /proc/$pid/stat); rest=${stat##*) }; set -- $rest
echo "pid=$pid"; echo "session=$4"
wait_for_log "Websocket server started." && echo "started=yes"
kill -SEGV $pid
echo "ended=$(wait_gone $pid)"
section stdout; cat /tmp/d.out
section log; cat $LOG
"""

# Port 3000 already taken, then a foreground daemon ended by a sent SIGSEGV. Loading the program
# takes long in a box on a busy host: "promptly" counts from the failed start.
PORT_AND_SEGV = PRELUDE + r"""
python3 -c '
import socket, time
s = socket.socket()
s.bind(("0.0.0.0", 3000))
s.listen()
open("/tmp/holding", "w").close()
time.sleep(120)
' &
holder=$!
end=$((SECONDS + $(scaled_seconds 30)))
while [ $SECONDS -le $end ]; do [ -e /tmp/holding ] && break; sleep 0.1; done
section taken
$QEL -q &
pid=$!
wait_for_log "Websocket server failed to start" 60
echo "ended=$(wait_gone $pid)"
wait $pid; echo "rc=$?"
kill $holder; wait $holder 2>/dev/null
section takenlog; cat $LOG; rm -f $LOG
section segv
$QEL -q &
pid=$!
wait_for_log "Websocket server started." && echo "started=yes"
kill -SEGV $pid
echo "ended=$(wait_gone $pid)"
wait $pid; echo "rc=$?"
section segvlog; cat $LOG
"""


def _sections(out):
    sections, name = {}, None
    for line in out.splitlines():
        match = re.fullmatch(r"=== (\w+) ===", line)
        if match:
            name = match.group(1)
            sections[name] = []
        elif name is not None:
            sections[name].append(line)
    return sections


def _values(lines):
    return dict(line.split("=", 1) for line in lines if re.fullmatch(r"\w+=.*", line))


def _messages(log_lines, level=None):
    """The messages of the log file's lines (the part after "[LEVEL] "), optionally of one level."""
    messages = []
    for line in log_lines:
        match = LOG_LINE.match(line)
        if match and (level is None or match.group(1) == level):
            messages.append(line[match.end():])
    return messages


@pytest.fixture(scope="module")
def boxes():
    if sanitized_build():
        environment_skip(SANITIZER_REASON)
    with ThreadPoolExecutor(max_workers=3) as pool:
        futures = {name: pool.submit(run_in_box, script, timeout=90)
                   for name, script in (("foreground", FOREGROUND), ("daemon", DAEMON),
                                        ("port", PORT_AND_SEGV))}
        results = {name: future.result() for name, future in futures.items()}
    for name, (rc, out, err) in results.items():
        assert rc == 0, f"{name} box: rc {rc}\n{out[-3000:]}\n{err[-3000:]}"
    return {name: _sections(out) for name, (rc, out, err) in results.items()}


def test_help_and_malformed_command_lines(boxes):
    run = boxes["foreground"]
    help_text = "\n".join(run["help"])
    assert run["help"][-1] == "rc=0"
    assert "Start daemon" in help_text
    for option in ("-c, --can arg", "can interface", "-D, --daemon", "run as daemon", "-d, --debug",
                   "-t, --trace", "-q, --quiet", "do not write logs to standard output", "--help",
                   "Print help"):
        assert option in help_text
    for name in ("bogus", "nocan"):
        assert run[name][-1] == "rc=1"
        assert any(line.startswith("error parsing options: ") for line in run[name])


def test_foreground_run_logs_in_format_with_debug_trace_and_statistics_then_stops_on_sigint(boxes):
    run = boxes["foreground"]
    values = _values(run["run"])
    assert values == {"statistics": "yes", "ended": "yes", "rc": "0"}
    log = run["log"]
    assert log and all(LOG_LINE.match(line) for line in log), log[:5]
    assert "Debug output enabled" in _messages(log, "DEBUG")
    assert "Trace output enabled" in _messages(log, "TRACE")
    assert "gRPC enabled" in _messages(log, "INFO")
    assert "Websocket server started." in _messages(log, "INFO")
    trace = _messages(log, "TRACE")
    assert "Statistics: WebSocket (rx/rate); (0/0)" in trace
    assert "Statistics: WebSocket (tx/rate); (0/0)" in trace
    assert "Statistics: WebSocket (Subscribers count); (0)" in trace
    info = _messages(log, "INFO")
    assert info.index("Shutting down") < info.index("Websocket server stopped")
    assert "QelCore::Stop()" in trace


def test_daemon_mode_detaches_silently_and_a_sent_sigsegv_shuts_down(boxes):
    run = boxes["daemon"]
    values = _values(run["parent"])
    assert values["parent_ended"] == "yes" and values["rc"] == "0"
    assert values["session"] == values["pid"]  # the child leads a session of its own
    assert values["started"] == "yes"
    assert values["ended"] == "yes"
    # Only what the process wrote before the fork reaches standard output.
    stdout = "\n".join(run["stdout"])
    assert "Start daemon" in stdout
    for child_line in ("gRPC enabled", "Websocket server", "segmentation fault", "Shutting down"):
        assert child_line not in stdout
    log = run["log"]
    assert not _messages(log, "DEBUG") and not _messages(log, "TRACE")
    info = _messages(log, "INFO")
    assert "Caught segmentation fault, cleaning up before exit!" in info
    assert info.index("Caught segmentation fault, cleaning up before exit!") < info.index(
        "Websocket server stopped")
    assert not any("Timeout for segmentation fault shutdown reached" in line for line in log)


def test_taken_port_ends_promptly_with_status_one(boxes):
    run = boxes["port"]
    assert _values(run["taken"]) == {"ended": "yes", "rc": "1"}
    assert "Websocket server failed to start. Is QEL already running? Aborting..." in _messages(
        run["takenlog"], "ERROR")
    assert "Websocket server started." not in _messages(run["takenlog"])


def test_sent_sigsegv_in_the_foreground_ends_with_status_zero(boxes):
    run = boxes["port"]
    assert _values(run["segv"]) == {"started": "yes", "ended": "yes", "rc": "0"}
    info = _messages(run["segvlog"], "INFO")
    assert "Caught segmentation fault, cleaning up before exit!" in info
    assert "Starting shutdown timeout, in case the shutdown gets stuck." in info
    assert "Websocket server stopped" in info
