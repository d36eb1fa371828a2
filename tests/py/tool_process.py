"""A test program run as a child process, with its standard output lines collected as they come.

The programs print "LISTENING <port>" once they serve, then one line per event; the tests wait
for lines by predicate and, at the end, check that the program stopped cleanly.
"""

import os
import queue
import subprocess
import threading
import time

# Wait bounds grow with QEL_TEST_TIME_SCALE on a loaded machine (as in tests/system/box.py).
TIME_SCALE = max(1.0, float(os.environ.get("QEL_TEST_TIME_SCALE") or 1))


def scaled(seconds):
    """A wait bound of ``seconds`` on an idle machine, for this machine's load."""
    return seconds * TIME_SCALE

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "Assertion", "Aborted")


class ToolProcess:
    def __init__(self, argv, name="program", env=None, ready=lambda line: line.startswith("LISTENING ")):
        """`ready` picks the line that says the program serves; its last word is the port."""
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = ""
        threading.Thread(target=self._read_stdout, daemon=True).start()
        first = self.wait_line(ready, timeout=20)
        self.port = int(first.split()[-1])
        self.url = f"ws://127.0.0.1:{self.port}"

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_line(self, predicate, timeout=10):
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.monotonic() + scaled(timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no expected line from the {self.name}; saw {self.seen}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if predicate(line):
                return line

    def drain(self, settle=0.3):
        time.sleep(settle)
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return list(self.seen)

    def stop(self, how="stdin", timeout=20):
        """Ends the program by closing its standard input (or with signal `how`); its exit status."""
        if self.proc.poll() is None:
            if how == "stdin":
                self.proc.stdin.close()
            else:
                self.proc.send_signal(how)
        try:
            self.proc.wait(timeout=scaled(timeout))
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.stderr = self.proc.stderr.read()
        self.drain(settle=0.1)
        return self.proc.returncode

    def assert_clean_exit(self, how="stdin"):
        rc = self.stop(how)
        for mark in SANITIZER_MARKS:
            assert mark not in self.stderr, self.stderr
        assert rc == 0, self.stderr
