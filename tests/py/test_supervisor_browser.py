"""The administration daemon with a real browser: headless Chromium loads a local page that logs in
to qel-supervisor the way the administration page does; the test reads the page's result through
the DevTools protocol."""
import asyncio
import http.server
import os
import shutil
import signal
import tempfile
import threading
from pathlib import Path

import pytest

from test_supervisor import HASH, Supervisor, settings_file
from test_ws_browser import CHROMIUM, devtools_port, read_result, start_browser, stop_browser

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>administration log-in</title></head>
<body><pre id="result"></pre>
<script>
const log = {received: [], error: false, close: null};
const ws = new WebSocket("ws://127.0.0.1:%PORT%/");
function finish() { document.getElementById("result").textContent = JSON.stringify(log); }
ws.onmessage = (event) => {
  const message = JSON.parse(event.data);
  log.received.push(message);
  if (message.messageType === 112) {
    ws.send(JSON.stringify({messagetype: 66}));
    ws.send(JSON.stringify({messagetype: 3, username: "pelto", password: "wrong"}));
    ws.send(JSON.stringify({messagetype: 3, username: "pelto", password: "S\\u00e4il \\u2713"}));
  }
  if (message.messageType === 2 && message.isAuthenticated === true) {
    ws.close(1000, "done");
  }
};
ws.onerror = () => { log.error = true; };
ws.onclose = (event) => { log.close = event.code; finish(); };
</script></body></html>
"""


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    """An HTTP server on a free loopback port for the files of `directory`, as the unit's web server
    serves the administration page: the page's origin is then the unit's own host (a page opened
    from a file has the opaque origin "null", which the daemon refuses). Stop it with shutdown()."""
    handler = lambda *args, **kwargs: _QuietHandler(*args, directory=directory, **kwargs)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_browser_logs_in_with_a_non_ascii_password(tmp_path):
    (tmp_path / "var" / "lib" / "qel").mkdir(parents=True)
    settings_file(tmp_path).write_text('adminpassword="S\u00e4il \u2713"\n', encoding="utf-8")
    daemon = Supervisor(tmp_path)
    workdir = tempfile.mkdtemp(prefix="qel-supervisor-browser-")
    browser = None
    server = None
    try:
        page_path = os.path.join(workdir, "page.html")
        Path(page_path).write_text(PAGE.replace("%PORT%", str(daemon.port)), encoding="utf-8")
        server = serve(workdir)
        page_url = f"http://127.0.0.1:{server.server_address[1]}/page.html"
        profile = os.path.join(workdir, "profile")
        browser = start_browser(page_url, profile)
        result = asyncio.run(read_result(devtools_port(profile, browser), page_url))

        assert result["error"] is False
        assert result["close"] == 1000
        types = [m["messageType"] for m in result["received"]]
        assert types == [1, 2, 16, 64, 67, 80, 96, 112, 2, 17, 2, 17, 2]
        assert [m.get("isAuthenticated") for m in result["received"] if m["messageType"] == 2] == \
            [False, False, False, True]
        assert [m["infoMessage"] for m in result["received"] if m["messageType"] == 17] == [0x41, 0x40]
        assert HASH.match(settings_file(tmp_path).read_text().strip())
    finally:
        stop_browser(browser)
        if server is not None:
            server.shutdown()
        daemon.assert_clean_exit(how=signal.SIGINT)
        shutil.rmtree(workdir, ignore_errors=True)
