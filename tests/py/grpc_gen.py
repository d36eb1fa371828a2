"""Generates and imports the Python messages and gRPC stubs of the unit's two API schemas.

Usage in a test:
    apis = grpc_gen.generate(tmp_path)
    pb2, pb2_grpc = apis["qel-api.proto"]
"""
import importlib
import os
import subprocess
import sys
from pathlib import Path

PROTOC = "/usr/bin/protoc"
GRPC_PYTHON_PLUGIN = "/usr/bin/grpc_python_plugin"
WELL_KNOWN_INCLUDE = "/usr/include"  # google/protobuf/any.proto, empty.proto
PUBLIC_PROTO = "qel-api.proto"
INTERNAL_PROTO = "ProtocolSupervisor.proto"
ALL_PROTOS = (PUBLIC_PROTO, INTERNAL_PROTO)


def proto_dir():
    """The folder that holds the .proto files of the source tree."""
    source = os.environ.get("QEL_SOURCE_DIR") or Path(__file__).resolve().parents[2]
    return Path(source) / "api_proto"


def module_names(proto):
    """Names of the messages module and the gRPC module that protoc makes of one .proto file."""
    base = Path(proto).stem.replace("-", "_")
    return base + "_pb2", base + "_pb2_grpc"


def generate(out_dir, protos=ALL_PROTOS):
    """Runs protoc over `protos` into `out_dir` and imports the result.

    Returns {proto file name: (messages module, gRPC module)}.
    """
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    command = [PROTOC, f"-I{proto_dir()}", f"-I{WELL_KNOWN_INCLUDE}",
               f"--python_out={out_dir}", f"--grpc_python_out={out_dir}",
               f"--plugin=protoc-gen-grpc_python={GRPC_PYTHON_PLUGIN}", *protos]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"protoc failed ({done.returncode}): {done.stderr.strip()}")

    # The gRPC modules import their messages module by its bare name, so out_dir goes on sys.path
    # while they load. Modules of an earlier call are dropped so that these files are the ones used.
    modules = {}
    sys.path.insert(0, str(out_dir))
    try:
        for proto in protos:
            for name in module_names(proto):
                sys.modules.pop(name, None)
        importlib.invalidate_caches()
        for proto in protos:
            modules[proto] = tuple(importlib.import_module(name) for name in module_names(proto))
    finally:
        sys.path.remove(str(out_dir))
    return modules
