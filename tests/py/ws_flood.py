#!/usr/bin/python3
"""Floods a WebSocket port from many loopback addresses, as the tests' attacker (run as a process of
its own, so that the test's own pages are not slowed down by its work):

    ws_flood.py PORT pages COUNT ADDRESSES       idle pages that complete their handshake, answer
                                                 pings and never log in; each one closed is opened
                                                 again at once, from the same address
    ws_flood.py PORT handshakes COUNT ADDRESSES  sockets that send `GET / HTTP/1.1\\r\\n` and stop;
                                                 each one closed is opened again at once

The sources are 127.1.0.1, 127.1.0.2, ... 127.1.0.250, 127.1.1.1, ... (ADDRESSES of them; Linux
routes all of 127/8 to lo), COUNT connections spread evenly over them. Prints "READY" once every connection has been opened
once, then every second a line "STATS opened=N closed=N held=N" (held: open right now), until
SIGTERM, after which it prints a last such line and ends.
"""
import errno
import resource
import selectors
import signal
import socket
import sys
import time

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def source(index, addresses):
    n = index % addresses
    return f"127.1.{n // 250}.{1 + n % 250}"


class Flood:
    def __init__(self, port, mode, count, addresses):
        self.port, self.mode, self.count, self.addresses = port, mode, count, addresses
        self.selector = selectors.DefaultSelector()
        self.opened = self.closed = 0
        self.held = 0
        self.waiting = []  # slots to open again (no ephemeral port at the moment)

    def open(self, slot):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((source(slot, self.addresses), 0))
            sock.connect_ex(("127.0.0.1", self.port))
        except OSError as error:
            sock.close()
            if error.errno in (errno.EADDRNOTAVAIL, errno.EADDRINUSE):
                self.waiting.append(slot)
                return
            raise
        self.opened += 1
        self.selector.register(sock, selectors.EVENT_WRITE, {"slot": slot, "state": "connecting", "data": b""})

    def drop(self, sock, state):
        self.selector.unregister(sock)
        sock.close()
        self.closed += 1
        if state["state"] != "connecting":
            self.held -= 1
        self.open(state["slot"])

    def on_event(self, key, mask):
        sock, state = key.fileobj, key.data
        if state["state"] == "connecting":
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self.drop(sock, state)
                return
            state["state"] = "open"
            self.held += 1
            if self.mode == "handshakes":
                request = b"GET / HTTP/1.1\r\n"
            else:
                request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\n"
                           f"Sec-WebSocket-Version: 13\r\n\r\n").encode()
            try:
                sock.send(request)
            except OSError:
                self.drop(sock, state)
                return
            self.selector.modify(sock, selectors.EVENT_READ, state)
            return
        try:
            chunk = sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.drop(sock, state)
            return
        if self.mode == "pages" and not self.answer_pings(sock, state, chunk):
            self.drop(sock, state)  # closed by the server: opened again at once

    def answer_pings(self, sock, state, chunk):
        """Takes in what came; False once the server's close frame has come."""
        data = state["data"] + chunk
        if state["state"] == "open":
            end = data.find(b"\r\n\r\n")
            if end < 0:
                state["data"] = data
                return True
            data = data[end + 4:]
            state["state"] = "page"
        while len(data) >= 2:
            opcode, length, offset = data[0] & 0x0F, data[1] & 0x7F, 2
            if length >= 126:
                offset = 4 if length == 126 else 10
                if len(data) < offset:
                    break
                length = int.from_bytes(data[2:offset], "big")
            if len(data) < offset + length:
                break
            payload = data[offset:offset + length]
            data = data[offset + length:]
            if opcode == 0x8:
                return False
            if opcode == 0x9 and length < 126:  # a ping: a pong with its payload, masked with zeros
                try:
                    sock.send(bytes([0x8A, 0x80 | length, 0, 0, 0, 0]) + payload)
                except OSError:
                    pass
        state["data"] = data
        return True

    def run(self):
        stopping = []
        signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
        for slot in range(self.count):
            self.open(slot)
        print("READY", flush=True)
        last = time.monotonic()
        while not stopping:
            for key, mask in self.selector.select(timeout=0.2):
                self.on_event(key, mask)
            if self.waiting:
                waiting, self.waiting = self.waiting, []
                for slot in waiting:
                    self.open(slot)
            if time.monotonic() - last >= 1:
                last = time.monotonic()
                self.report()
        self.report()

    def report(self):
        print(f"STATS opened={self.opened} closed={self.closed} held={self.held}", flush=True)


def main():
    port, mode, count, addresses = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    assert mode in ("pages", "handshakes")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    try:  # as root (in the box), past a low hard limit
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 8192), max(hard, 8192)))
    except (ValueError, PermissionError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    Flood(port, mode, count, addresses).run()


if __name__ == "__main__":
    main()
