// Makes unary calls of the public API with grpc-js, as any Node app does, and prints for each the
// status the client read as one JSON line: {"method", "code", "details"}.
//
//   node call_status.js ADDRESS PROTO_DIR INCLUDE_DIR METHOD JSON_REQUEST [METHOD JSON_REQUEST ...]
//
// ADDRESS is an IPv4 address and port (127.0.0.1:50051): the client uses it as it is, without a
// resolver. Each call has a deadline of 4 s, as an app's would (the daemon refuses deadlines over
// 5 s). On a busy machine the client first waits for its connection, and a call whose deadline
// lapsed is made again: the callers only make calls that change nothing when repeated (reads and
// refused requests). Those two waits grow with QEL_TEST_TIME_SCALE, as the tests' other bounds do.
'use strict';
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const CALL_DEADLINE_MS = 4000;
const scale = Math.max(1, Number(process.env.QEL_TEST_TIME_SCALE) || 1);
const scaled = (ms) => ms * scale;

const [address, protoDir, includeDir, ...calls] = process.argv.slice(2);
const definition = protoLoader.loadSync('qel-api.proto', {
  includeDirs: [protoDir, includeDir], keepCase: true, longs: String, enums: String, defaults: true,
});
const api = grpc.loadPackageDefinition(definition).protocol.qel.api.v1;
const client = new api.ChannelApi(`ipv4:${address}`, grpc.credentials.createInsecure());

function connected() {
  return new Promise((resolve, reject) => {
    client.waitForReady(new Date(Date.now() + scaled(20000)), (error) => (error ? reject(error) : resolve()));
  });
}

function callOnce(method, request) {
  return new Promise((resolve) => {
    const deadline = new Date(Date.now() + CALL_DEADLINE_MS);
    client[method](request, { deadline }, (error) => {
      resolve(error ? { method, code: error.code, details: error.details }
                    : { method, code: grpc.status.OK, details: '' });
    });
  });
}

async function call(method, request) {
  const giveUp = Date.now() + scaled(20000);
  for (;;) {
    const result = await callOnce(method, request);
    if (result.code !== grpc.status.DEADLINE_EXCEEDED || Date.now() > giveUp) {
      return result;
    }
  }
}

(async () => {
  await connected();
  for (let i = 0; i < calls.length; i += 2) {
    console.log(JSON.stringify(await call(calls[i], JSON.parse(calls[i + 1]))));
  }
  client.close();
})().catch((error) => {
  console.error(`grpc-js client: ${error.message}`);
  process.exit(1);
});
