// A Node app of the public API as apps use it, for the system tests: one grpc-js channel, the
// app's key (GetApiKey), a notification stream held open whose keep-alives it acknowledges
// (SetKeepAlive), and calls at RATE a second (GetApiKey and GetConfiguration in turn), for SECONDS.
// An acknowledgement takes the place of the next call, so that the app stays at RATE calls a
// second; one the server refuses is tried again in the next place.
//
//   node app.js ADDRESS PROTO_DIR INCLUDE_DIR CLIENT_KEY SECONDS RATE DEADLINE_S
//
// ADDRESS is an IPv4 address and port (127.0.0.1:50051), used as it is, without a resolver. As an app
// does, it waits for its channel to be ready before its first call (at most 20 s, times
// QEL_TEST_TIME_SCALE, as call_status.js), fetches its key (again while the deadline lapses, as
// call_status.js does) and SECONDS count from then.
//
// Prints one JSON line per call ({"t", "at", "method", "code", "details", "ms"}; t in seconds since the
// start, at since the epoch) and at the end {"summary": {"keepAlives", "acks", "streamEnd" (null while open), ...}}.
'use strict';
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [address, protoDir, includeDir, clientKey, seconds, rate, deadlineS] = process.argv.slice(2);
const definition = protoLoader.loadSync('qel-api.proto', {
  includeDirs: [protoDir, includeDir], keepCase: true, longs: String, enums: String, defaults: true,
});
const api = grpc.loadPackageDefinition(definition).protocol.qel.api.v1;
const client = new api.ChannelApi(`ipv4:${address}`, grpc.credentials.createInsecure());
const scale = Math.max(1, Number(process.env.QEL_TEST_TIME_SCALE) || 1);
let started = Date.now();
const summary = { keepAlives: 0, acks: 0, streamItems: 0, streamEnd: null };
let key = null;
let acksDue = 0;

function call(method, request, setUp = false) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const deadline = new Date(t0 + 1000 * Number(deadlineS));
    client[method](request, { deadline }, (error, reply) => {
      const line = { t: (t0 - started) / 1000, at: t0 / 1000, method, code: error ? error.code : 0,
                     details: error ? error.details : '', ms: Date.now() - t0 };
      console.log(JSON.stringify(setUp ? { setUp: line } : line));
      resolve(error ? { error } : reply);
    });
  });
}

function openStream() {
  const request = { apiKey: key, subscriptionTypes: ['SUBSCRIPTION_TYPE_SETTINGS', 'SUBSCRIPTION_TYPE_ALERTS'],
                    channelIdentifier: [] };
  const stream = client.GetNotificationStream(request);
  stream.on('data', (wrapper) => {
    summary.streamItems += 1;
    if (wrapper.messageType === 'MESSAGE_TYPE_KEEP_ALIVE') {
      summary.keepAlives += 1;
      acksDue += 1;
    }
  });
  stream.on('error', (error) => { summary.streamEnd = { code: error.code, details: error.details,
                                                        t: (Date.now() - started) / 1000 }; });
  stream.on('end', () => { if (!summary.streamEnd) summary.streamEnd = { code: 0, details: 'ended' }; });
  return stream;
}

function connected() {
  return new Promise((resolve, reject) => {
    client.waitForReady(new Date(Date.now() + 20000 * scale), (error) => (error ? reject(error) : resolve()));
  });
}

// The app's key, asked again while the deadline lapses (a busy box starting the other apps), for at
// most 20 s (times QEL_TEST_TIME_SCALE); these calls print as {"setUp": {...}}.
async function fetchKey() {
  const giveUp = Date.now() + 20000 * scale;
  for (;;) {
    const reply = await call('GetApiKey', { clientKey }, true);
    if (!reply.error) return reply;
    if (reply.error.code !== grpc.status.DEADLINE_EXCEEDED || Date.now() > giveUp) return null;
  }
}

(async () => {
  await connected();
  key = await fetchKey();
  started = Date.now();
  const interval = 1000 / Number(rate);
  const end = started + 1000 * Number(seconds);
  if (!key) {
    console.log(JSON.stringify({ summary: { ...summary, noKey: true } }));
    client.close();
    return;
  }
  const stream = openStream();
  let turn = 0;
  let next = Date.now() + interval;
  while (Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, next - Date.now())));
    // After a slow answer the app goes on at its pace; it does not catch up with a burst.
    next = Math.max(next + interval, Date.now() + interval / 2);
    if (acksDue > 0) {
      if (!(await call('SetKeepAlive', { apiKey: key, type: 'KEEP_ALIVE_TYPE_API_HEARTBEAT' })).error) {
        acksDue -= 1;
        summary.acks += 1;
      }
    } else if (turn++ % 2 === 0) {
      await call('GetApiKey', { clientKey });
    } else {
      await call('GetConfiguration', key);
    }
  }
  console.log(JSON.stringify({ summary }));
  stream.cancel();
  client.close();
})().catch((error) => {
  console.error(`grpc-js app: ${error.message}`);
  process.exit(1);
});
