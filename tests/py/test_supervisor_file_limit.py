"""The supervisor at its open-file limit: run with a limit of 64 descriptors, it is flooded with
connections that never send a handshake. Its socket bound comes below the limit (one log line
however often it is reached within 10 s):
past it newcomers of the flooding address are accepted and closed at once, never accept() failing
in a loop, and a page is served again once they have gone."""
import asyncio
import signal
import socket
import time

import websockets

from test_supervisor import SUPERVISOR, LISTENING, ToolProcess, environment, log_text, root  # noqa: F401
from tool_process import scaled


LIMIT = "its limit; from now on"


def limit_lines(log: str) -> list:
    return [line for line in log.splitlines() if LIMIT in line]


def idle_connection(port):
    """A connection that sends nothing; None when the supervisor reset it before the connect call
    returned (what it does past its bound: accept and close at once)."""
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
    except ConnectionResetError:
        return None


def test_flooded_supervisor_backs_off_below_its_file_limit(root):  # noqa: F811
    proc = ToolProcess(["prlimit", "--nofile=64:64", SUPERVISOR], name="qel-supervisor", env=environment(root),
                       ready=lambda line: LISTENING in line)
    try:
        idle = [sock for sock in (idle_connection(proc.port) for _ in range(100)) if sock is not None]
        deadline = time.monotonic() + scaled(30)
        while LIMIT not in log_text(root) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert LIMIT in log_text(root), log_text(root)[-3000:]
        # Held a while: whatever the loop does meanwhile, it is not failing to accept, and says so once.
        time.sleep(1.0)
        held = limit_lines(log_text(root))
        assert len(held) == 1, held
        assert "accept:" not in log_text(root)
        for sock in idle:
            sock.close()

        async def page():
            async with websockets.connect(f"ws://127.0.0.1:{proc.port}", open_timeout=scaled(30), close_timeout=scaled(5),
                                          ping_interval=None) as ws:
                return ws.open

        assert asyncio.run(page())
        log = log_text(root)
        assert "accept:" not in log, [line for line in log.splitlines() if "accept:" in line][:5]
        # However often the bound was reached and left meanwhile: one line.
        assert len(limit_lines(log)) == 1, limit_lines(log)
    finally:
        assert proc.stop(how=signal.SIGINT) == 0, proc.stderr
