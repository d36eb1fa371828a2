// Makes unary calls of the public API with grpc-js, as any Node app does, and prints for each the
// status the client read as one JSON line: {"method", "code", "details"}.
//
//   node call_status.js ADDRESS PROTO_DIR INCLUDE_DIR METHOD JSON_REQUEST [METHOD JSON_REQUEST ...]
'use strict';
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [address, protoDir, includeDir, ...calls] = process.argv.slice(2);
const definition = protoLoader.loadSync('qel-api.proto', {
  includeDirs: [protoDir, includeDir], keepCase: true, longs: String, enums: String, defaults: true,
});
const api = grpc.loadPackageDefinition(definition).protocol.qel.api.v1;
const client = new api.ChannelApi(address, grpc.credentials.createInsecure());

function call(method, request) {
  return new Promise((resolve) => {
    const deadline = new Date(Date.now() + 4000);
    client[method](request, { deadline }, (error) => {
      resolve(error ? { method, code: error.code, details: error.details }
                    : { method, code: grpc.status.OK, details: '' });
    });
  });
}

(async () => {
  for (let i = 0; i < calls.length; i += 2) {
    console.log(JSON.stringify(await call(calls[i], JSON.parse(calls[i + 1]))));
  }
  client.close();
})();
