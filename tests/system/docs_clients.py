"""Small clients of the unit, written from docs/page-protocol.md, docs/admin-protocol.md and the
comments of api_proto/qel-api.proto.

page_switch: a page on port 3000 subscribes to one channel, reads its status, switches it to the
opposite state and waits until the status shows the new state.

page_first_statuses: a page on port 3000 subscribes to a set of channel ids and gathers the
statuses that come for each.

api_dimmer: an app on port 50051 gets its key, reads its channels, sets its dimmer channel's level
and reads it back, and tries a channel that is not its own and a call of the wrong kind.

admin_log_level: an administration client on port 3001 reads the greeting, logs in as the one
user and changes qel's log level.

The pages use the `websockets` package, the app grpcio with stubs generated from the schema.
"""

import asyncio
import json
import pathlib
import sys
import time

import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "py"))  # grpc_gen

PAGE_PORT = 3000
ADMIN_PORT = 3001
API_PORT = 50051

# Port 3000 message types and commands.
CHANNEL_STATUS = 0x10
OPERATE_CHANNEL = 0x11
UNIT = 0x30
UNIT_KEEP_ALIVE = 5
SUBSCRIBE = 0x60
SUBSCRIBE_CHANNELS = 0
KEEP_ALIVE_ACK = 0x80

FLAG_ON = 0x01
FLAG_UNAVAILABLE = 0x80

# Port 3001 message types.
ADMIN_LOG_IN = 3
ADMIN_AUTHENTICATED = 2
ADMIN_INFO = 17
ADMIN_LOG_LEVEL = 116
ADMIN_LOG_LEVEL_ANSWER = 115
ADMIN_USER = "pelto"


def _page_frame(messagetype, messagecmd, data):
    return json.dumps({"messagetype": messagetype, "messagecmd": messagecmd,
                       "size": len(data), "data": list(data)})


def _u16(value):
    return [value & 0xFF, (value >> 8) & 0xFF]


class _Deadline:
    def __init__(self, seconds):
        self._end = time.monotonic() + seconds

    def left(self):
        left = self._end - time.monotonic()
        if left <= 0:
            raise asyncio.TimeoutError()
        return left


async def _page_switch(host, channel, timeout):
    seen = {"channel": channel, "frames": [], "keep_alives_answered": 0,
            "first_state": None, "first_flags": None, "kind": None,
            "asked_state": None, "final_state": None, "final_flags": None}
    deadline = _Deadline(timeout)

    async def next_status(ws, accept):
        """Reads frames until a status of the channel that `accept` takes; answers keep-alives."""
        while True:
            text = await asyncio.wait_for(ws.recv(), deadline.left())
            frame = json.loads(text)
            seen["frames"].append(frame)
            mtype, mcmd = frame.get("messagetype"), frame.get("messagecmd")
            data = frame.get("data", [])
            if mtype == UNIT and mcmd == UNIT_KEEP_ALIVE:
                await ws.send(_page_frame(KEEP_ALIVE_ACK, 0, []))
                seen["keep_alives_answered"] += 1
                continue
            if (mtype == CHANNEL_STATUS and len(data) >= 3
                    and data[0] | (data[1] << 8) == channel and accept(frame)):
                return frame

    uri = "ws://%s:%d/" % (host, PAGE_PORT)
    async with websockets.connect(uri, open_timeout=deadline.left(),
                                  max_size=16 * 1024 * 1024) as ws:
        await ws.send(_page_frame(SUBSCRIBE, SUBSCRIBE_CHANNELS, [0, 0] + _u16(channel)))
        first = await next_status(
            ws, lambda f: not f["data"][2] & FLAG_UNAVAILABLE)
        kind = first["messagecmd"]
        flags = first["data"][2]
        state = flags & FLAG_ON
        seen.update(kind=kind, first_flags=flags, first_state=state,
                    asked_state=1 - state)
        # Operate: [0..1] channel id, [2] state, [3..4] dimmer value (0 for a switch).
        await ws.send(_page_frame(OPERATE_CHANNEL, kind,
                                  _u16(channel) + [1 - state] + _u16(0)))
        final = await next_status(
            ws, lambda f: (f["data"][2] & FLAG_ON) == 1 - state
            and not f["data"][2] & FLAG_UNAVAILABLE)
        seen.update(final_flags=final["data"][2], final_state=final["data"][2] & FLAG_ON)
    return seen


def page_switch(host="127.0.0.1", channel=10, timeout=30.0):
    """Switches `channel` to the opposite of its current state through port 3000.

    Returns a dict: first_state and final_state (0 off, 1 on), their flags, the channel's kind,
    the state asked for, keep_alives_answered and every frame received (parsed JSON).
    Raises asyncio.TimeoutError when the status or the change does not come within `timeout`.
    """
    return asyncio.run(_page_switch(host, channel, timeout))


async def _page_first_statuses(host, ids, seconds):
    statuses = {channel: [] for channel in ids}
    uri = "ws://%s:%d/" % (host, PAGE_PORT)
    async with websockets.connect(uri, max_size=16 * 1024 * 1024) as ws:
        data = [0, 0]
        for channel in ids:
            data += _u16(channel)
        await ws.send(_page_frame(SUBSCRIBE, SUBSCRIBE_CHANNELS, data))
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                frame = json.loads(await asyncio.wait_for(ws.recv(), end - time.monotonic()))
            except asyncio.TimeoutError:
                break
            if frame.get("messagetype") == UNIT and frame.get("messagecmd") == UNIT_KEEP_ALIVE:
                await ws.send(_page_frame(KEEP_ALIVE_ACK, 0, []))
            elif frame.get("messagetype") == CHANNEL_STATUS and len(frame.get("data", [])) >= 2:
                channel = frame["data"][0] | (frame["data"][1] << 8)
                statuses.setdefault(channel, []).append(frame)
    return statuses


def page_first_statuses(host="127.0.0.1", ids=(10,), seconds=2.0):
    """Subscribes to the channel ids on port 3000 and gathers the statuses of `seconds`.

    Returns {channel id: [status frames (parsed JSON), in the order received]}, with an empty list
    for each id asked for that got none.
    """
    return asyncio.run(_page_first_statuses(host, list(ids), seconds))


def api_dimmer(client_key, work_dir, host="127.0.0.1", level=75, timeout=30.0):
    """Sets the level of the client's dimmer channel on port 50051 and reads it back.

    Returns a dict: channels (the identifiers GetConfiguration lists), dimmer (the dimmer's
    identifier), levels (the value read before the change, then every one read until it changed),
    and [code, details] of a status call for a channel that is not the client's (foreign) and of a
    pulse status call on the dimmer (wrong_kind).
    Raises TimeoutError when the unit's checksum does not match or the level does not change
    within `timeout`.
    """
    import grpc
    import grpc_gen

    pb2, pb2_grpc = grpc_gen.generate(work_dir, protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
    deadline = _Deadline(timeout)
    seen = {"levels": []}

    def refusal(method, request):
        try:
            method(request, timeout=4)
        except grpc.RpcError as error:
            return [error.code().name, error.details()]
        return ["OK", ""]

    with grpc.insecure_channel("%s:%d" % (host, API_PORT)) as channel:
        stub = pb2_grpc.ChannelApiStub(channel)
        # Every unary call needs a deadline at most 5 s ahead. UNAVAILABLE: the master module's
        # checksum is not there yet; try again later.
        while True:
            try:
                key = stub.GetApiKey(pb2.ApiKeyRequest(clientKey=client_key), timeout=4)
                break
            except grpc.RpcError as error:
                if error.code() != grpc.StatusCode.UNAVAILABLE:
                    raise
            deadline.left()
            time.sleep(0.5)
        channels = stub.GetConfiguration(key, timeout=4).channelDescriptor
        seen["channels"] = [c.channelIdentifier for c in channels]
        dimmer = next(c.channelIdentifier for c in channels if c.type == pb2.CHANNEL_TYPE_DIMMER)
        seen["dimmer"] = dimmer
        status = pb2.ChannelStatusRequest(apiKey=key, channelIdentifier=dimmer)
        seen["levels"].append(stub.GetChannelStatusDimmerValue(status, timeout=4).value)
        stub.SetChannelDimmer(pb2.ChannelControlDimmerRequest(apiKey=key, channelIdentifier=dimmer, value=level),
                              timeout=4)
        # The module's next status shows it. Three calls a second, well within the request rate.
        while seen["levels"][-1] == seen["levels"][0]:
            deadline.left()
            time.sleep(0.3)
            seen["levels"].append(stub.GetChannelStatusDimmerValue(status, timeout=4).value)
        foreign = max(seen["channels"]) + 1
        seen["foreign"] = refusal(stub.GetChannelStatusDimmerValue,
                                  pb2.ChannelStatusRequest(apiKey=key, channelIdentifier=foreign))
        seen["wrong_kind"] = refusal(stub.GetChannelStatusPulse,
                                     pb2.ChannelStatusRequest(apiKey=key, channelIdentifier=dimmer))
    return seen


async def _admin_log_level(host, level, password, timeout):
    seen = {"greeting": [], "log_in": [], "log_level": [], "frames": []}
    deadline = _Deadline(timeout)

    async def recv(ws):
        text = await asyncio.wait_for(ws.recv(), deadline.left())
        frame = json.loads(text)
        seen["frames"].append(frame)
        return frame

    uri = "ws://%s:%d/" % (host, ADMIN_PORT)
    async with websockets.connect(uri, open_timeout=deadline.left(),
                                  max_size=16 * 1024 * 1024) as ws:
        # The greeting ends with messageType 112 (the versions).
        while True:
            frame = await recv(ws)
            seen["greeting"].append(frame)
            if frame.get("messageType") == 112:
                break
        await ws.send(json.dumps({"messagetype": ADMIN_LOG_IN, "username": ADMIN_USER,
                                  "password": password}))
        # Info 64 (accepted) or 65 (refused), then the authentication state.
        while True:
            frame = await recv(ws)
            seen["log_in"].append(frame)
            if frame.get("messageType") == ADMIN_AUTHENTICATED:
                break
            if frame.get("messageType") == ADMIN_INFO and frame.get("infoMessage") == 65:
                return seen  # refused: no log-level request
        await ws.send(json.dumps({"messagetype": ADMIN_LOG_LEVEL, "logLevel": level}))
        while True:
            frame = await recv(ws)
            seen["log_level"].append(frame)
            if frame.get("messageType") == ADMIN_LOG_LEVEL_ANSWER:
                break
    return seen


def admin_log_level(host="127.0.0.1", level=2, password="", timeout=30.0):
    """Logs in on port 3001 as the one user and sets qel's log level.

    Returns a dict of the frames received: greeting (up to messageType 112), log_in (up to the
    messageType 2 answer), log_level (up to the messageType 115 answer) and frames (all of them).
    Raises asyncio.TimeoutError when an answer does not come within `timeout`.
    """
    return asyncio.run(_admin_log_level(host, level, password, timeout))
