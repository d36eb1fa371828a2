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

mark = node.mark()
node.command("counters")
before = int(node.wait_for("COUNTERS", after=mark).split()[1].split("=")[1])
cpu_start, start = node.cpu_seconds(), time.monotonic()
sent = n2k.send_busy_bus(peer, rate, seconds)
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
