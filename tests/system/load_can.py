#!/usr/bin/python3
"""Load on the link, run by hand: about 1,900 frames a second on vcan0 inside the box for about
10 s, while the link test program (the daemon's Communicator) receives them; prints how many
frames the node took and its share of one CPU.

    QEL_BUILD_DIR=build /usr/bin/python3 tests/system/load_can.py [--seconds 10] [--rate 1900]

The frames are paced in 10 ms slots, as a 250 kbit/s bus would carry them (after a hold-up
of the box the generator goes on at the rate instead of catching up in a burst). The traffic is a
busy bus's mix: battery and fluid level single frames, heartbeats, proprietary
fast packets of switching modules (30 bytes, five frames each) and frames for other nodes.
"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from box import run_python_in_box  # noqa: E402
from road import warn_if_short  # noqa: E402

PROGRAM = r'''
import json, sys, time
import n2k
from link_node import LinkNode

seconds, rate = float(sys.argv[1]), int(sys.argv[2])
node = LinkNode(start_delay_ms=200, log_file=None)
node.wait_for("CLAIMED 0")
peer = n2k.CanSocket("vcan0")

# One round of the mix: 20 frames.
def round_frames(seq):
    frames = []
    for battery in range(4):
        frames.append((n2k.encode_id(127508, 0x30 + battery, priority=2), bytes([battery, 0x10, seq & 0xFF, 5, 255, 255, 0, 0])))
    frames.append((n2k.encode_id(127505, 0x40, priority=6), bytes([1, 0x40, 0x1F, seq & 0xFF, 0, 0, 0, 255])))
    for other in range(4):
        frames.append((n2k.encode_id(129025, 0x50 + other, priority=2), bytes(range(8))))
    frames.append((n2k.encode_id(59904, 0x60, destination=7), bytes([0x14, 0xF0, 0x01])))
    for module in range(2):
        payload = bytes([0xFE, 0x9F, 0xFF, 0xFF]) + bytes((seq + i) & 0xFF for i in range(26))
        for data in n2k.fast_packet_frames(payload, seq % 8):
            frames.append((n2k.encode_id(126720, 0x20 + (seq + module) % 8, priority=7), data))
    return frames

mark = node.mark()
node.command("counters")
before = int(node.wait_for("COUNTERS", after=mark).split()[1].split("=")[1])
cpu_start, start = node.cpu_seconds(), time.monotonic()
sent, seq, slot = 0, 0, 0.0
per_slot = rate / 100.0        # frames every 10 ms
owed = 0.0
while time.monotonic() - start < seconds:
    owed += per_slot
    while owed >= 1.0:
        frames = round_frames(seq)
        seq += 1
        for can_id, data in frames[:int(owed)]:
            peer.send(can_id, data)
            sent += 1
            owed -= 1.0
    slot += 0.01
    delay = start + slot - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    elif delay < -0.05:
        slot -= delay  # the box was held up: go on at the rate, not in a burst a bus could not carry
elapsed = time.monotonic() - start
cpu = node.cpu_seconds() - cpu_start
time.sleep(0.5)
mark = node.mark()
node.command("counters")
after = int(node.wait_for("COUNTERS", after=mark).split()[1].split("=")[1])
node.stop()
print("LOAD " + json.dumps({"seconds": round(elapsed, 2), "sent": sent, "rate": round(sent / elapsed),
                            "received": after - before, "cpu_share_percent": round(100.0 * cpu / elapsed, 2)}))
'''


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=1900)
    args = parser.parse_args()
    result = run_python_in_box(PROGRAM, args=[str(args.seconds), str(args.rate)],
                               timeout=int(args.seconds) + 60)
    for line in result.stdout.splitlines():
        if line.startswith("LOAD "):
            figures = json.loads(line[5:])
            print(f"{figures['sent']} frames in {figures['seconds']} s ({figures['rate']} frames/s); "
                  f"the node received {figures['received']}; its CPU share: {figures['cpu_share_percent']} %")
            warn_if_short("the frame rate", args.rate, figures["rate"], "frames/s")
            return 0
    print(result.stdout[-3000:], result.stderr[-3000:], sep="\n", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
