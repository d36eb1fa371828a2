#!/usr/bin/python3
"""What an attacker with many addresses still gets on qel-supervisor's administration port, run by
hand: the real daemon (a unit with a password) on loopback, flooded by ws_flood.py from as many
loopback addresses as asked (a stand-in for one device taking many IPv6 addresses), while the
administrator's page (from 127.0.0.1) connects and logs in 20 times, one after the other. Prints,
per flood, how many log-ins got through within 2 s, their median and slowest time, and the flood's
own counts.

    QEL_BUILD_DIR=build /usr/bin/python3 tests/py/load_supervisor_fairness.py [pages:64:64 ...]

Each argument is MODE:COUNT:ADDRESSES as ws_flood.py takes them; without arguments a series of
page and handshake floods from 8 to 1,000 addresses.
"""
import signal
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_supervisor import Supervisor, settings_file  # noqa: E402
from test_supervisor_fairness import PASSWORD, log_ins_under  # noqa: E402

SERIES = ["pages:64:8", "pages:64:64", "pages:128:128", "pages:256:256", "pages:1000:1000",
          "handshakes:1200:40", "handshakes:1200:300", "handshakes:1200:1000"]


def main():
    for flood in sys.argv[1:] or SERIES:
        mode, count, addresses = flood.split(":")
        with tempfile.TemporaryDirectory() as directory:
            root = Path(directory)
            (root / "var" / "lib" / "qel" / "graphics" / "web").mkdir(parents=True)
            settings_file(root).write_text(f'adminpassword="{PASSWORD}"\n')
            daemon = Supervisor(root)
            try:
                settle = min(int(count), 64 if mode == "pages" else 256)
                log_ins_under(daemon, (mode, int(count), int(addresses)), settle=settle)
            finally:
                daemon.stop(how=signal.SIGINT)


if __name__ == "__main__":
    main()
