"""The public API's refusals as a Node app reads them: grpc-js (from npm, installed by
scripts/setup.sh into tests/py/grpcjs) against the public_api_node test program.

grpc-js follows RFC 9113 strictly and drops a header value that ends in white space; a status
text sent that way would reach the app as UNAVAILABLE with an empty text."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from test_public_api import CHECKSUM, TOOL, api, node  # noqa: F401 (fixtures)
from tool_process import scaled

HERE = Path(__file__).resolve().parent
CLIENT_DIR = HERE / "grpcjs"
PROTO_DIR = HERE.parent.parent / "api_proto"
WELL_KNOWN_INCLUDE = "/usr/include"  # google/protobuf/any.proto, empty.proto

pytestmark = [
    pytest.mark.skipif(not os.path.exists(TOOL), reason="the public API node is not built"),
    pytest.mark.skipif(not (CLIENT_DIR / "node_modules" / "@grpc" / "grpc-js").is_dir(),
                       reason="grpc-js is not installed (scripts/setup.sh runs npm ci in tests/py/grpcjs)"),
]

CHECKSUM_TEXT = ("System checksum mismatch. System master checksum does not match Api master checksum. "
                 "Ether System master is not yet available or configuration is faulty.")


def grpcjs_calls(port, *calls):
    """[{"method", "code", "details"}] of unary calls made in order by one grpc-js client."""
    argv = ["node", str(CLIENT_DIR / "call_status.js"), f"127.0.0.1:{port}", str(PROTO_DIR), WELL_KNOWN_INCLUDE]
    for method, request in calls:
        argv += [method, json.dumps(request)]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=scaled(90), cwd=CLIENT_DIR)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def test_grpcjs_reads_the_text_of_every_refusal(node):
    key = {"clientKey": "key-a", "configurationCrc": CHECKSUM, "apiGuid": "guid-1"}
    # No bus master has reported yet: the checksum gate refuses.
    before = grpcjs_calls(node.port, ("GetApiKey", {"clientKey": "key-a"}), ("GetConfiguration", key))
    assert [(r["code"], r["details"]) for r in before] == [(14, CHECKSUM_TEXT)] * 2

    node.command(f"provider 1 {CHECKSUM}")
    node.wait_count("ANSWERED ChannelConfigurationReply", 2)
    after = grpcjs_calls(node.port, ("GetApiKey", {"clientKey": "key-a"}),
                         ("GetConfiguration", dict(key, clientKey="nobody")),
                         ("SetChannelDimmer", {"apiKey": key, "channelIdentifier": 3, "value": 101}))
    assert [(r["method"], r["code"], r["details"]) for r in after] == [
        ("GetApiKey", 0, ""),
        ("GetConfiguration", 7, "Client Key is not valid"),
        ("SetChannelDimmer", 3, "Dimmer value must be within range 0-100"),
    ]
