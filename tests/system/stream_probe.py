"""What else a unit serves beside a flood of its public gRPC API, each watched from a process of its
own inside the box (from 127.0.0.1):

- `NotificationStream`: an app's notification stream (Python grpcio, a channel of its own): the
  app's key (GetApiKey), then GetNotificationStream, whose keep-alives it acknowledges
  (SetKeepAlive), held for the whole run and opened again whenever it ends. `ends(since, until)`
  gives each end within a window as [seconds into the window, code, details, seconds of the
  KEEP_ALIVE_S before it in which the daemon's loop could work (grpc_probe.StallWatch.daemon_ran;
  None without one)].
- `Served("page")`: a page on port 3000 (light_page.LightPage) that subscribes to one channel every
  500 ms and waits for that channel's status (the daemon sends one at once for any id from 1 to
  500), answering its keep-alives meanwhile.
- `Served("admin")`: the administrator on port 3001 (qel-supervisor, which asks qel over the
  internal API) setting qel's log level to 0 every 500 ms and waiting for the answer.

A `Served` watcher is a grpc_probe.Probe: its requests, each with grpc_probe.DEADLINE, are its calls
("OK" answered, "DEADLINE_EXCEEDED" lapsed, "CLOSED" when the connection ended), so that
`figures` and grpc_probe.held_by_the_daemon judge them as an app's calls; a watcher whose
connection ended connects again.
"""

import inspect
import os
import subprocess
import sys
import threading

from grpc_probe import DEADLINE, KEY, Probe, RunDelays, longest_wait

# Both scripts read the daemons' and their own threads' waits for the processor with grpc_probe's
# functions (argument: the daemons' process ids, comma-separated).
_WAITS = "import os\n" + inspect.getsource(RunDelays) + inspect.getsource(longest_wait)

_STREAM = _WAITS + r'''
import collections, sys, threading, time
sys.path.insert(0, sys.argv[2])
delays = RunDelays([os.getpid()] + [int(p) for p in sys.argv[6].split(",") if int(p)])
readings = collections.deque(maxlen=64)

def note_waits():
    while True:
        readings.append((time.monotonic(), delays.read()))
        time.sleep(1)

threading.Thread(target=note_waits, daemon=True).start()

def waited_since(moment):
    # The longest wait of one thread from the last reading at or before `moment` until now.
    before = [r for t, r in list(readings) if t <= moment] or [r for _, r in list(readings)[:1]] or [{}]
    return longest_wait(before[-1], delays.read(new_threads=False))
import grpc, grpc_gen
pb2, pb2_grpc = grpc_gen.generate(sys.argv[3], protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
channel = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
stub = pb2_grpc.ChannelApiStub(channel)
deadline = float(sys.argv[4])
grpc.channel_ready_future(channel).result(timeout=60 * float(os.environ.get("QEL_TEST_TIME_SCALE") or 1))

def say(*words):
    now = time.monotonic()
    print(now, *words, "%.4f" % waited_since(now - KEEP_ALIVE_S), flush=True)

def acknowledge(key, due):
    while True:
        due.acquire()
        try:
            stub.SetKeepAlive(pb2.KeepAliveRequest(apiKey=key, type=0), timeout=deadline)
        except grpc.RpcError:
            due.release()
            time.sleep(0.2)

KEEP_ALIVE_S = float(sys.argv[7])
while True:
    try:
        key = stub.GetApiKey(pb2.ApiKeyRequest(clientKey=sys.argv[5]), timeout=deadline)
    except grpc.RpcError:
        time.sleep(0.2)
        continue
    due = threading.Semaphore(0)
    threading.Thread(target=acknowledge, args=(key, due), daemon=True).start()
    stream = stub.GetNotificationStream(pb2.ChannelSubscriptionRequest(apiKey=key, subscriptionTypes=[1, 2]))
    say("opened")
    try:
        for wrapper in stream:
            if wrapper.messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE:
                due.release()
        say("ended", "OK", "-")
    except grpc.RpcError as error:
        say("ended", error.code().name, (error.details() or "-").replace(" ", "_"))
'''

_SERVED = _WAITS + r'''
import asyncio, json, sys, time
import websockets
from light_page import LightPage

KIND, DEADLINE = sys.argv[1], float(sys.argv[2])
PAUSE = 0.5
delays = RunDelays([os.getpid()] + [int(p) for p in sys.argv[3].split(",") if int(p)])
before = delays.read()

def begin():
    # A request goes out: the threads' waits so far, read just before it.
    global before
    before = delays.read()
    return time.monotonic()

def say(start, latency, code):
    # With the longest wait of one thread since the request went out.
    print(start, latency, code, KIND, "%.4f" % longest_wait(before, delays.read(new_threads=False)), flush=True)

async def page():
    while True:
        answers = {}
        def on_message(message, now):
            if message.get("messagetype") == 0x30 and message.get("messagecmd") == 5:
                link.send_json({"messagetype": 0x80, "messagecmd": 0, "size": 0, "data": []})
            elif message.get("messagetype") == 0x10 and len(message.get("data", [])) >= 2:
                channel = message["data"][0] | (message["data"][1] << 8)
                if channel in answers and not answers[channel].done():
                    answers[channel].set_result(now)
        try:
            link = await LightPage.connect("127.0.0.1", 3000, on_message)
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(PAUSE)
            continue
        turn = 0
        while not link.closed.done():
            channel = 10 + turn % 2
            turn += 1
            answers[channel] = asyncio.get_running_loop().create_future()
            start = begin()
            link.send_json({"messagetype": 0x60, "messagecmd": 0, "size": 4, "data": [0, 0, channel, 0]})
            done, _ = await asyncio.wait([answers[channel], link.closed], timeout=DEADLINE,
                                         return_when=asyncio.FIRST_COMPLETED)
            if answers[channel] in done:
                say(start, answers[channel].result() - start, "OK")
            else:
                say(start, time.monotonic() - start, "CLOSED" if link.closed.done() else "DEADLINE_EXCEEDED")
            await asyncio.sleep(PAUSE)

async def admin():
    while True:
        try:
            async with websockets.connect("ws://127.0.0.1:3001", ping_interval=None, compression=None,
                                          open_timeout=DEADLINE) as link:
                while json.loads(await asyncio.wait_for(link.recv(), DEADLINE)).get("messageType") != 112:
                    pass
                async def answer():
                    while json.loads(await link.recv()).get("messageType") != 0x73:
                        pass
                while True:
                    start = begin()
                    await link.send(json.dumps({"messagetype": 0x74, "logLevel": 0}))
                    try:
                        await asyncio.wait_for(answer(), DEADLINE)
                        say(start, time.monotonic() - start, "OK")
                    except asyncio.TimeoutError:
                        say(start, time.monotonic() - start, "DEADLINE_EXCEEDED")
                    await asyncio.sleep(PAUSE)
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            say(time.monotonic(), 0, "CLOSED")
            await asyncio.sleep(PAUSE)

asyncio.run(page() if KIND == "page" else admin())
'''


# The daemon ends a stream whose keep-alive is not acknowledged within this time.
KEEP_ALIVE_S = 10


def _pids(stalls, others=()):
    """The process ids whose threads' waits a watcher's script reads: the daemon's (with a
    StallWatch that knows it) and `others` (qel-supervisor's for the administrator)."""
    daemon = stalls.daemon if stalls is not None and stalls.daemon is not None else 0
    return ",".join(str(p) for p in [daemon, *others])


class NotificationStream:
    """An app's notification stream held for the whole run, opened again whenever it ends."""

    def __init__(self, port, work, stalls=None):
        self.stalls = stalls
        err = open(work + ".err", "w")
        self.proc = subprocess.Popen([sys.executable, "-c", _STREAM, str(port),
                                      os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"), work + "-stubs",
                                      str(DEADLINE), KEY, _pids(stalls), str(KEEP_ALIVE_S)],
                                     stdout=subprocess.PIPE, stderr=err, text=True)
        self.opened, self.ended = [], []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if words[1] == "opened":
                self.opened.append(float(words[0]))
            else:
                self.ended.append((float(words[0]), words[2], words[3].replace("_", " "), float(words[4])))

    def ends(self, since, until):
        """The stream's ends within the window: [seconds into it, code, details, seconds the daemon
        could work of the KEEP_ALIVE_S before the end (StallWatch.daemon_ran, less the longest wait
        for the processor of one of the daemon's threads or the app's then)]."""
        return [[round(t - since, 2), code, details,
                 round(self.stalls.daemon_ran(t - KEEP_ALIVE_S, KEEP_ALIVE_S, waited), 2) if self.stalls else None]
                for t, code, details, waited in self.ended if since <= t < until]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Served(Probe):
    """A page ("page", port 3000) or the administrator ("admin", port 3001) asking every 500 ms,
    judged as a Probe's calls."""

    def __init__(self, kind, work, stalls=None, others=()):
        self.any_reply, self.stalls = False, stalls
        err = open(work + ".err", "w")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
        self.proc = subprocess.Popen([sys.executable, "-c", _SERVED, kind, str(DEADLINE), _pids(stalls, others)],
                                     stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        self.samples = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
