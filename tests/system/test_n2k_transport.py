"""ISO transport protocol on a real SocketCAN interface inside the box: the link test program
(n2k_link_node) runs the daemon's Communicator, while a raw CAN socket plays the other node and
exchanges multi-packet messages with it in both directions, broadcast and connection mode."""

import json

import pytest

from box import BUILD_DIR, run_python_in_box

NODE = BUILD_DIR / "tests" / "n2k_link_node"

pytestmark = pytest.mark.skipif(not NODE.exists(), reason="n2k_link_node is not built")

PGN = 126464  # a PGN list: 0x01EE00

SCENARIO = r'''
import json, time
import n2k
from n2k import TP_CM, TP_DT, TP_RTS, TP_CTS, TP_EOM, TP_BAM, transport_cm, transport_packets
from box import scaled
from link_node import LinkNode, BusWatcher

PGN = 126464
report = {}
node = LinkNode(start_delay_ms=200)
node.wait_for("CLAIMED 0")
watcher = BusWatcher("vcan0")
peer = n2k.CanSocket("vcan0")

def cm_id(source, destination):
    return n2k.encode_id(TP_CM, source, 6, destination)

def dt_id(source, destination):
    return n2k.encode_id(TP_DT, source, 6, destination)

def wait_frame(can_id, control=None, timeout=5.0):
    """The peer's next frame with this identifier (and first byte), skipping others; ``timeout``
    scaled."""
    return peer.recv_where(lambda frame: frame.can_id == can_id and (control is None or frame.data[0] == control),
                           timeout, f"frame {can_id:08X}")

def wait_log(text, timeout=10.0):
    """Waits for a line of the node's log file (``timeout`` scaled)."""
    deadline = time.monotonic() + scaled(timeout)
    while text not in node.log():
        if time.monotonic() > deadline:
            raise TimeoutError(f"no log line {text!r}: {node.log()[-2000:]}")
        time.sleep(0.05)

# 1. The peer (35) sends 16 bytes in connection mode; its packets arrive out of order.
incoming = bytes(range(0xA0, 0xB0))
packets = transport_packets(incoming)
peer.send(cm_id(35, 0), transport_cm(TP_RTS, PGN, size=len(incoming), packets=len(packets)))
wait_frame(cm_id(0, 35), TP_CTS)
for index in (2, 0, 1):
    peer.send(dt_id(35, 0), packets[index])
wait_frame(cm_id(0, 35), TP_EOM)
node.wait_for(f"RX {PGN} 35 0 ")

# 2. The peer broadcasts 9 bytes.
peer.send(cm_id(35, 255), transport_cm(TP_BAM, PGN, size=9, packets=2))
for packet in transport_packets(bytes(range(1, 10))):
    peer.send(dt_id(35, 255), packet)
node.wait_for(f"RX {PGN} 35 255 ")

# 3. The node broadcasts 9 bytes.
node.send(PGN, 6, 255, 1, bytes(range(0x10, 0x19)))
wait_frame(dt_id(0, 255), 2)

# 4. The node sends 20 bytes to the peer, which clears all packets at once and acknowledges.
node.send(PGN, 6, 35, 2, bytes(range(0x40, 0x54)))
wait_frame(cm_id(0, 35), TP_RTS)
peer.send(cm_id(35, 0), transport_cm(TP_CTS, PGN, packets=3, next_packet=1))
wait_frame(dt_id(0, 35), 3)
peer.send(cm_id(35, 0), transport_cm(TP_EOM, PGN, size=20, packets=3))
# Asked again after the acknowledgement (the node takes the frames in the order they came): the
# transfer has ended.
peer.send(cm_id(35, 0), transport_cm(TP_CTS, PGN, packets=3, next_packet=1))

# 5. A request to 36 that is answered only after the node has given up on it.
node.send(PGN, 6, 36, 2, bytes(10))
wait_frame(cm_id(0, 36), TP_RTS)
wait_log(f"ISO transport: PGN {PGN} to 36 timed out, transfer dropped.", timeout=20)
peer.send(cm_id(36, 0), transport_cm(TP_CTS, PGN, packets=2, next_packet=1))
# The node handles received messages in order and sends its frames in the order it queues them:
# once it has printed the peer's next message, and the heartbeat it queues after that is on the
# bus, the packets for the late clear-to-send would be there too.
peer.send(n2k.encode_id(126993, 35, 7), bytes(8))
node.wait_for("RX 126993 35 255 ")
node.send(126993, 7, 255, 0, bytes(8))
watcher.wait_until(lambda frames: any(can_id == 0x1DF01100 for _, can_id, _ in frames))

report["frames"] = [[can_id, data.hex()] for _, can_id, data in watcher.frames()]
report["lines"] = node.report()
report["rc"] = node.stop()
print("REPORT " + json.dumps(report))
'''


def cm_id(source: int, destination: int) -> int:
    return 0x18EC0000 | destination << 8 | source


def dt_id(source: int, destination: int) -> int:
    return 0x18EB0000 | destination << 8 | source


def test_multi_packet_messages_cross_the_bus_both_ways():
    result = run_python_in_box(SCENARIO, timeout=90)
    lines = [line for line in result.stdout.splitlines() if line.startswith("REPORT ")]
    assert lines, f"no report (rc {result.rc}):\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    report = json.loads(lines[0][len("REPORT "):])
    assert report["rc"] == 0

    received = [line for line in report["lines"] if line.startswith(f"RX {PGN} ")]
    assert received == [
        f"RX {PGN} 35 0 0 2 {bytes(range(0xA0, 0xB0)).hex().upper()}",
        f"RX {PGN} 35 255 0 1 {bytes(range(1, 10)).hex().upper()}",
    ]

    # Every transport frame the node wrote, in order.
    ours = [(can_id, data) for can_id, data in report["frames"]
            if can_id & 0xFF == 0 and (can_id >> 16) & 0xFF in (0xEB, 0xEC)]
    assert ours == [
        # 1. clear to send all three packets from 1, then the acknowledgement of 16 bytes
        (cm_id(0, 35), "110301ffff00ee01"),
        (cm_id(0, 35), "13100003ff00ee01"),
        # 3. the announcement and both packets at once
        (cm_id(0, 255), "20090002ff00ee01"),
        (dt_id(0, 255), "0110111213141516"),
        (dt_id(0, 255), "021718ffffffffff"),
        # 4. the request, and the three packets the clear-to-send asked for; nothing the second time
        (cm_id(0, 35), "10140003ff00ee01"),
        (dt_id(0, 35), "0140414243444546"),
        (dt_id(0, 35), "024748494a4b4c4d"),
        (dt_id(0, 35), "034e4f50515253ff"),
        # 5. the request to 36, and no packets for its late clear-to-send
        (cm_id(0, 36), "100a0002ff00ee01"),
    ]
