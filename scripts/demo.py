"""A short tour of the unit, run by scripts/run.sh: inside the user-mode kernel box, the real
`qel -c vcan0` with the example unit's files (examples/unit-root), a scripted display bridge on
vcan0, and a page client on ws://127.0.0.1:3000 that subscribes to three channels, prints the
status it receives, pulses a channel off and shows the control frames the daemon puts on vcan0.
Exits 0 when the road works.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))

from box import BUILD_DIR, UNIT_ROOT, run_python_in_box  # noqa: E402
import road  # noqa: E402

QEL = BUILD_DIR / "daemon" / "qel"

SCENARIO = r'''
import asyncio, json, os, subprocess, sys, time
import websockets
import n2k
from link_node import BusWatcher
from road import Bridge, BRIDGE, CONTROL_UPDATE, wait_for_log

WORD = bytes.fromhex(sys.argv[1])
QEL = os.path.join(os.environ["QEL_BUILD_DIR"], "daemon", "qel")
T0 = time.monotonic()
KINDS = {0: "pulse", 1: "momentary", 2: "latch", 3: "dimmer"}

def say(text):
    print(f"[{time.monotonic() - T0:5.1f} s] {text}", flush=True)

def control_seen(ident, payload):
    channel, kind, value = int.from_bytes(payload[15:17], "little"), payload[17], payload[18]
    say(f"vcan0: qel (address {ident.source}) -> all, PGN 126720, priority {ident.priority}: control update (message id {CONTROL_UPDATE}), "
        f"channel {channel} {KINDS.get(kind, kind)} value {value}; fast packet payload {payload.hex()}")

def describe(m):
    d = m["data"]
    channel = d[0] | (d[1] << 8)
    text = f"channel {channel} " + ("ON" if d[2] & 1 else "OFF")
    if m["messagecmd"] == 3:
        text += f", level {(d[3] | (d[4] << 8)) / 10:g} %"
    return channel, text

say(f"box up; starting {QEL} -c vcan0")
qel = subprocess.Popen([QEL, "-c", "vcan0", "-t", "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
ok = wait_for_log("Websocket server started.", 30)
say("qel: web socket server on port 3000 is up" if ok else "qel: web socket server did not start")
# The daemon brings vcan0 up and claims an address before it sends anything.
watcher = BusWatcher("vcan0")
address, name = None, "?"
deadline = time.monotonic() + 30
while address is None and time.monotonic() < deadline:
    for _, can_id, data in watcher.frames():
        if can_id > 0 and n2k.decode_id(can_id).pgn == 60928 and n2k.decode_id(can_id).source != BRIDGE:
            address, name = n2k.decode_id(can_id).source, data.hex()
    time.sleep(0.2)
say(f"qel: claimed address {address} on vcan0 (PGN 60928, NAME {name})")
time.sleep(1.0)
bridge = Bridge(WORD, on_control=control_seen)
say(f"bridge (address {BRIDGE:#x}) on vcan0: announces its service (network management sub-id 1, "
    "fast packet with payload CRC) and reports channels 10, 11, 12 (message id 400001) twice a second")
time.sleep(1.5)

async def page():
    result = {"pulsed": False, "off": False}
    async with websockets.connect("ws://127.0.0.1:3000", ping_interval=None, compression=None) as ws:
        say("page: connected to ws://127.0.0.1:3000; subscribing to channels 10, 11, 12")
        await ws.send(json.dumps({"messagetype": 0x60, "messagecmd": 0, "size": 8, "data": [3, 0, 10, 0, 11, 0, 12, 0]}))
        shown = {}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not result["off"]:
            try:
                m = json.loads(await asyncio.wait_for(ws.recv(), 1.0))
            except asyncio.TimeoutError:
                continue
            if m["messagetype"] == 0x30 and m["messagecmd"] == 5:
                await ws.send(json.dumps({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []}))
                continue
            if m["messagetype"] != 0x10:
                continue
            channel, text = describe(m)
            if shown.get(channel) != text:
                shown[channel] = text
                say(f"page <- status: {text}")
            if not result["pulsed"] and channel == 10 and m["data"][2] & 1 and len(shown) == 3:
                result["pulsed"] = True
                say("page -> switch: channel 10 pulse OFF")
                await ws.send(json.dumps({"messagetype": 0x11, "messagecmd": 0, "size": 5, "data": [10, 0, 0, 0, 0]}))
            elif result["pulsed"] and channel == 10 and not m["data"][2] & 1:
                result["off"] = True
        await ws.close()
        say("page: closed")
    return result

try:
    result = asyncio.run(page())
finally:
    time.sleep(0.5)
    bridge.running = False
    qel.send_signal(2)
    try:
        rc = qel.wait(20)
    except subprocess.TimeoutExpired:
        qel.kill()
        rc = "hung"
    say(f"qel stopped (exit status {rc})")
good = ok and result["off"] and len(bridge.controls) >= 1 and rc == 0
print("DEMO " + ("OK" if good else "FAILED"), flush=True)
sys.exit(0 if good else 1)
'''


def main() -> int:
    if not QEL.exists():
        print(f"{QEL} is not built; run: bash scripts/build.sh build", file=sys.stderr)
        return 1
    print("Demo: qel on a virtual NMEA 2000 bus (vcan0) inside the user-mode kernel box, with a scripted\n"
          "display bridge and a web page client. Booting the box (about 5 s)...", flush=True)
    result = run_python_in_box(SCENARIO, args=[road.manufacturer_word(BUILD_DIR).hex()], trees=[UNIT_ROOT], timeout=60)
    print(result.stdout, end="")
    if "DEMO OK" not in result.stdout:
        print(f"The demo failed (box status {result.rc}):\n{result.stderr[-3000:]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
