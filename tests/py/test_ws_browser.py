"""The WebSocket layer with a real browser: headless Chromium loads a local page that talks to the
ws_echo_server test program; the test reads the page's result through the DevTools protocol."""
import asyncio
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import pytest
import websockets

from test_ws_layer import EchoServer
from tool_process import scaled

CHROMIUM = "/usr/bin/chromium"
PING_MS = 500

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ws test</title></head>
<body><pre id="result"></pre>
<script>
const log = {texts: [], binary: null, extensions: null, close: null, error: false};
const ws = new WebSocket("ws://127.0.0.1:%PORT%/");
ws.binaryType = "arraybuffer";
function finish() { document.getElementById("result").textContent = JSON.stringify(log); }
ws.onopen = () => {
  log.extensions = ws.extensions;
  ws.send("hello from the browser \\u2713");
  ws.send(new Uint8Array([0, 1, 2, 254, 255]).buffer);
  ws.send("!send 3");
};
ws.onmessage = (event) => {
  if (typeof event.data === "string") {
    log.texts.push(event.data);
  } else {
    log.binary = Array.from(new Uint8Array(event.data));
  }
  if (log.texts.length === 4 && log.binary !== null) {
    // Stay connected across several ping periods (the browser answers the pings), then ask to be closed.
    setTimeout(() => ws.send("!close 4005 done"), %IDLE_MS%);
  }
};
ws.onerror = () => { log.error = true; };
ws.onclose = (event) => {
  log.close = {code: event.code, reason: event.reason, wasClean: event.wasClean};
  finish();
};
</script></body></html>
"""


def devtools_port(profile, proc, timeout=60):
    path = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"chromium ended early: {proc.stderr.read()}")
        if os.path.exists(path):
            with open(path) as f:
                first = f.readline().strip()
            if first.isdigit():
                return int(first)
        time.sleep(0.1)
    raise AssertionError("chromium did not open its DevTools port")


def start_browser(page_url, profile, extra=()):
    """Headless Chromium on `page_url`, with its DevTools port on loopback (see devtools_port);
    `extra` adds command-line switches."""
    return subprocess.Popen([
        CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        f"--user-data-dir={profile}", "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
        *extra, page_url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def stop_browser(browser):
    if browser is None:
        return
    browser.terminate()
    try:
        browser.wait(timeout=scaled(20))
    except subprocess.TimeoutExpired:
        browser.kill()
        browser.wait()


async def read_result(port, page_url, timeout=60):
    """The page's result (the JSON text it writes into #result), read through the DevTools
    protocol. A busy machine can leave the browser's endpoint silent for a while: every request is
    tried again until `timeout` (scaled) has passed."""
    deadline = time.monotonic() + scaled(timeout)
    target = None
    while target is None:
        assert time.monotonic() < deadline, "page target not found"
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list",
                                        timeout=max(1, min(30, deadline - time.monotonic()))) as response:
                targets = json.load(response)
        except OSError:
            await asyncio.sleep(0.2)
            continue
        target = next((t for t in targets if t.get("type") == "page" and t.get("url") == page_url), None)
        if target is None:
            await asyncio.sleep(0.2)
    async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None, ping_interval=None,
                                  open_timeout=max(1, deadline - time.monotonic())) as cdp:
        request = 0
        while time.monotonic() < deadline:
            request += 1
            await cdp.send(json.dumps({"id": request, "method": "Runtime.evaluate", "params": {
                "expression": "document.getElementById('result').textContent", "returnByValue": True}}))
            while True:
                reply = json.loads(await asyncio.wait_for(cdp.recv(), max(1, deadline - time.monotonic())))
                if reply.get("id") == request:
                    break
            value = reply.get("result", {}).get("result", {}).get("value")
            if value:
                return json.loads(value)
            await asyncio.sleep(0.2)
    raise AssertionError("the page wrote no result")


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed")
def test_browser_exchanges_frames_and_sees_the_close_code():
    server = EchoServer("--ping-ms", str(PING_MS))
    workdir = tempfile.mkdtemp(prefix="qel-ws-browser-")
    browser = None
    try:
        page_path = os.path.join(workdir, "page.html")
        with open(page_path, "w", encoding="utf-8") as f:
            f.write(PAGE.replace("%PORT%", str(server.port)).replace("%IDLE_MS%", str(4 * PING_MS)))
        page_url = "file://" + page_path
        profile = os.path.join(workdir, "profile")
        browser = start_browser(page_url, profile)
        port = devtools_port(profile, browser)
        result = asyncio.run(read_result(port, page_url))

        assert result["error"] is False
        assert result["extensions"] == ""  # the browser offers deflate; the server takes no extension
        assert result["texts"] == ["hello from the browser \u2713", "frame 0", "frame 1", "frame 2"]
        assert result["binary"] == [0, 1, 2, 254, 255]
        assert result["close"] == {"code": 4005, "reason": "done", "wasClean": True}

        connected = server.wait_line(lambda line: line.startswith("CONNECTED "))
        ident = connected.split()[1]
        assert connected.split()[2] == "127.0.0.1"
        server.wait_line(lambda line: line.startswith(f"DISCONNECTED {ident} "))
        assert server.disconnections(ident) == [f"DISCONNECTED {ident} 4005"]
    finally:
        stop_browser(browser)
        server.assert_clean_exit()
        shutil.rmtree(workdir, ignore_errors=True)
