"""The supervisor at its open-file limit: run with a limit of 64 descriptors, it is flooded with
connections that never send a handshake. It must stop accepting below the limit (one log line)
instead of failing accept() in a loop, and serve a page again once they have gone."""
import asyncio
import signal
import socket
import time

import websockets

from test_supervisor import SUPERVISOR, LISTENING, ToolProcess, environment, log_text, root  # noqa: F401


def test_flooded_supervisor_backs_off_below_its_file_limit(root):  # noqa: F811
    proc = ToolProcess(["prlimit", "--nofile=64:64", SUPERVISOR], name="qel-supervisor", env=environment(root),
                       ready=lambda line: LISTENING in line)
    try:
        idle = [socket.create_connection(("127.0.0.1", proc.port), timeout=10) for _ in range(100)]
        deadline = time.monotonic() + 30
        while "its limit; not accepting more" not in log_text(root) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert "its limit; not accepting more" in log_text(root), log_text(root)[-3000:]
        # Held a while: whatever the loop does meanwhile, it is not accepting and failing.
        time.sleep(1.0)
        for sock in idle:
            sock.close()

        async def page():
            async with websockets.connect(f"ws://127.0.0.1:{proc.port}", open_timeout=30, close_timeout=5,
                                          ping_interval=None) as ws:
                return ws.open

        assert asyncio.run(page())
        log = log_text(root)
        assert "accept:" not in log, [line for line in log.splitlines() if "accept:" in line][:5]
        limit_lines = [line for line in log.splitlines() if "its limit; not accepting more" in line]
        again_lines = [line for line in log.splitlines() if "accepting connections again" in line]
        assert 1 <= len(limit_lines) <= len(again_lines) + 1 and len(limit_lines) <= 4, limit_lines
    finally:
        assert proc.stop(how=signal.SIGINT) == 0, proc.stderr
