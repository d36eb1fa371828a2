"""A Python app of the public API as apps use it (Debian's python3-grpcio), the counterpart of
tests/py/grpcjs/app.js for the system tests: one channel, the app's key (GetApiKey), a
notification stream held open whose keep-alives it acknowledges (SetKeepAlive), and calls at RATE
a second (GetApiKey and GetConfiguration in turn), for SECONDS. An acknowledgement takes the place
of the next call, so that the app stays at RATE calls a second; one the server refuses is tried
again in the next place. As an app does, it waits for its channel to be ready before its first call
(at most 20 s, times QEL_TEST_TIME_SCALE), fetches its key (again while the deadline lapses: a
busy box starting the other apps; those calls print as {"setUp": {...}}), and SECONDS count from
then.

    python3 -m grpc_app PORT CLIENT_KEY SECONDS RATE DEADLINE_S STUB_DIR

Prints one JSON line per call ({"t", "at", "method", "code", "details", "ms"}; t in seconds since the
start, at in seconds since the epoch, code the gRPC status number) and at the end {"summary": {"keepAlives", "acks",
"streamEnd" (null while open), ...}}.
"""

import json
import os
import sys
import threading
import time


def main(argv):
    port, client_key, seconds, rate, deadline, stub_dir = argv[0], argv[1], float(argv[2]), float(argv[3]), float(argv[4]), argv[5]
    sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "py"))
    import grpc
    import grpc_gen
    pb2, pb2_grpc = grpc_gen.generate(stub_dir, protos=(grpc_gen.PUBLIC_PROTO,))[grpc_gen.PUBLIC_PROTO]
    channel = grpc.insecure_channel("127.0.0.1:" + port)
    stub = pb2_grpc.ChannelApiStub(channel)
    scale = max(1.0, float(os.environ.get("QEL_TEST_TIME_SCALE") or 1))
    grpc.channel_ready_future(channel).result(timeout=20 * scale)
    started = time.monotonic()
    summary = {"keepAlives": 0, "acks": 0, "streamItems": 0, "streamEnd": None}
    acks_due = threading.Semaphore(0)

    def call(method, request, set_up=False):
        t0, at = time.monotonic(), time.time()
        try:
            reply = getattr(stub, method)(request, timeout=deadline)
            code, details = 0, ""
        except grpc.RpcError as error:
            reply, code, details = None, error.code().value[0], error.details()
        line = {"t": round(t0 - started, 3), "at": round(at, 3), "method": method, "code": code, "details": details,
                "ms": round((time.monotonic() - t0) * 1000, 1)}
        print(json.dumps({"setUp": line} if set_up else line), flush=True)
        return reply, code

    # The app's key, asked again while the deadline lapses (a busy box starting the other apps).
    give_up = time.monotonic() + 20 * scale
    while True:
        key, code = call("GetApiKey", pb2.ApiKeyRequest(clientKey=client_key), set_up=True)
        if key is not None or code != grpc.StatusCode.DEADLINE_EXCEEDED.value[0] or time.monotonic() > give_up:
            break
    started = time.monotonic()
    if key is None:
        print(json.dumps({"summary": dict(summary, noKey=True)}), flush=True)
        return
    stream = stub.GetNotificationStream(pb2.ChannelSubscriptionRequest(apiKey=key, subscriptionTypes=[1, 2]))

    def read():
        try:
            for wrapper in stream:
                summary["streamItems"] += 1
                if wrapper.messageType == pb2.MESSAGE_TYPE_KEEP_ALIVE:
                    summary["keepAlives"] += 1
                    acks_due.release()
            summary["streamEnd"] = {"code": 0, "details": "ended"}
        except grpc.RpcError as error:
            if summary["streamEnd"] is None:
                summary["streamEnd"] = {"code": error.code().value[0], "details": error.details(),
                                        "t": round(time.monotonic() - started, 3)}

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    interval, end, turn = 1.0 / rate, started + seconds, 0
    next_call = time.monotonic() + interval
    while time.monotonic() < end:
        time.sleep(max(0.0, next_call - time.monotonic()))
        # After a slow answer the app goes on at its pace; it does not catch up with a burst.
        next_call = max(next_call + interval, time.monotonic() + interval / 2)
        if acks_due.acquire(blocking=False):
            if call("SetKeepAlive", pb2.KeepAliveRequest(apiKey=key, type=0))[0] is None:
                acks_due.release()
            else:
                summary["acks"] += 1
        elif turn % 2 == 0:
            turn += 1
            call("GetApiKey", pb2.ApiKeyRequest(clientKey=client_key))
        else:
            turn += 1
            call("GetConfiguration", key)
    open_at_end = summary["streamEnd"] is None
    print(json.dumps({"summary": dict(summary, openAtEnd=open_at_end)}), flush=True)
    stream.cancel()
    channel.close()


if __name__ == "__main__":
    main(sys.argv[1:])
