#!/usr/bin/python3
"""Pages from many loopback addresses that try the administration port without the password, as the
attack tests' attacker (a process of its own, so that the test's own pages are not slowed down by
its work):

    admin_guessers.py PORT guess ADDRESSES CONCURRENCY GUESSES PER_ADDRESS
        CONCURRENCY pages at a time, each from the next of ADDRESSES addresses in turn (127.5.0.1,
        127.5.0.2, ... 127.5.0.250, 127.5.1.1, ...): it reads its greeting, sends up to GUESSES
        wrong log-ins one after the other (each once the one before has been answered) and closes.
        An address makes at most PER_ADDRESS guesses in all (0: no limit); once every address has
        made its share, the pages stop.
    admin_guessers.py PORT refused ADDRESSES RATE
        one page from each of ADDRESSES addresses (127.8.0.1, ...) that sends RATE frames a second
        that need a log-in (a licence text request), whatever is answered; opened again when closed.

Prints "READY" once started, then every second a line "STATS key=value ...", until SIGTERM, after
which it prints a last such line and ends.
"""
import asyncio
import json
import resource
import signal
import sys

import websockets
import websockets.exceptions

FAILURES = (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException)
# Set at SIGTERM: every page ends at its next step (a cancellation may be lost in an opening handshake).
STOPPING = []


def connect(port, address):
    return websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None, compression=None, max_size=None,
                              open_timeout=20, close_timeout=0.5, local_addr=(address, 0))


class Guess:
    def __init__(self, port, addresses, concurrency, guesses, per_address):
        self.port, self.addresses, self.concurrency = port, addresses, concurrency
        self.guesses, self.per_address = guesses, per_address
        self.next = 0
        self.made = {}
        self.stats = {"pages": 0, "greeted": 0, "guesses": 0, "answered": 0, "closed": 0, "failed": 0}

    def address(self):
        """The next address with guesses left, or None."""
        for _ in range(self.addresses):
            n = self.next
            self.next = (self.next + 1) % self.addresses
            if not self.per_address or self.made.get(n, 0) < self.per_address:
                return n, f"127.5.{n // 250}.{1 + n % 250}"
        return None

    async def page(self):
        while not STOPPING:
            picked = self.address()
            if picked is None:
                return
            n, address = picked
            self.stats["pages"] += 1
            try:
                async with connect(self.port, address) as ws:
                    while json.loads(await ws.recv())["messageType"] != 112:  # the end of the greeting
                        pass
                    self.stats["greeted"] += 1
                    for i in range(self.guesses):
                        if self.per_address and self.made.get(n, 0) >= self.per_address:
                            break
                        self.made[n] = self.made.get(n, 0) + 1
                        self.stats["guesses"] += 1
                        await ws.send(json.dumps({"messagetype": 3, "username": "pelto",
                                                  "password": f"{address} guess {i}"}))
                        while json.loads(await asyncio.wait_for(ws.recv(), 60)).get("messageType") != 2:
                            pass
                        self.stats["answered"] += 1
            except websockets.exceptions.ConnectionClosed:
                self.stats["closed"] += 1
            except FAILURES:
                self.stats["failed"] += 1
                await asyncio.sleep(0.05)  # refused at once: the next address a little later

    def tasks(self):
        return [self.page() for _ in range(self.concurrency)]


class Refused:
    def __init__(self, port, addresses, rate):
        self.port, self.addresses, self.rate = port, addresses, rate
        self.stats = {"pages": 0, "sent": 0, "answers": 0, "closed": 0, "failed": 0}

    async def page(self, n):
        address = f"127.8.{n // 250}.{1 + n % 250}"
        frame = json.dumps({"messagetype": 97, "package": "none"})
        while not STOPPING:
            self.stats["pages"] += 1
            try:
                async with connect(self.port, address) as ws:
                    async def read():
                        async for _ in ws:
                            self.stats["answers"] += 1

                    reader = asyncio.create_task(read())
                    try:
                        while not reader.done() and not STOPPING:
                            await ws.send(frame)
                            self.stats["sent"] += 1
                            await asyncio.sleep(1 / self.rate)
                    finally:
                        reader.cancel()
                self.stats["closed"] += 1
            except websockets.exceptions.ConnectionClosed:
                self.stats["closed"] += 1
            except FAILURES:
                self.stats["failed"] += 1
                await asyncio.sleep(0.1)

    def tasks(self):
        return [self.page(n) for n in range(self.addresses)]


async def main():
    port, mode, args = int(sys.argv[1]), sys.argv[2], [int(a) for a in sys.argv[3:]]
    attack = Guess(port, *args) if mode == "guess" else Refused(port, *args)
    stop = asyncio.Event()

    def on_term():
        STOPPING.append(True)
        stop.set()

    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, on_term)
    tasks = [asyncio.create_task(task) for task in attack.tasks()]
    print("READY", flush=True)

    def report():
        print("STATS " + " ".join(f"{key}={value}" for key, value in attack.stats.items()), flush=True)

    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 1)
        except asyncio.TimeoutError:
            pass
        report()
    for task in tasks:
        task.cancel()
    await asyncio.wait(tasks, timeout=5)
    report()


if __name__ == "__main__":
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main())
