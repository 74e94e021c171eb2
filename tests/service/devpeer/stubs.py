"""Python message classes generated at start-up from the repository's .proto files.

The stubs are generated once per content of proto/*.proto into a cache folder (atomically, so
several processes may start at once) and imported from there. Only message modules are made:
the peer serves its methods through generic handlers built from the service descriptors.
"""

import glob
import hashlib
import importlib
import os
import shutil
import sys
import tempfile

from google.protobuf import descriptor_pool, symbol_database

REPO_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
DEFAULT_PROTO_DIR = os.path.join(REPO_DIR, "proto")


def _cache_root():
    root = os.environ.get("MD_DEVPEER_CACHE")
    if root:
        return root
    return os.path.join(tempfile.gettempdir(), f"md-devpeer-{os.getuid()}")


def _well_known_include():
    """Folders holding google/protobuf/*.proto for the imports of our files."""
    dirs = []
    try:
        import grpc_tools

        dirs.append(os.path.join(os.path.dirname(grpc_tools.__file__), "_proto"))
    except ImportError:
        pass
    dirs.append("/usr/include")
    return [d for d in dirs if os.path.isfile(os.path.join(d, "google", "protobuf", "empty.proto"))]


def generate(proto_dir=DEFAULT_PROTO_DIR):
    """Generates the *_pb2 modules for proto_dir/*.proto; returns the folder that holds them."""
    protos = sorted(glob.glob(os.path.join(proto_dir, "*.proto")))
    if not protos:
        raise RuntimeError(f"no .proto files in {proto_dir}")
    digest = hashlib.sha256()
    for p in protos:
        digest.update(os.path.basename(p).encode() + b"\0")
        with open(p, "rb") as f:
            digest.update(f.read())
    out = os.path.join(_cache_root(), digest.hexdigest()[:16])
    if os.path.isdir(out):
        return out
    from grpc_tools import protoc

    os.makedirs(_cache_root(), exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".gen-", dir=_cache_root())
    args = ["protoc", f"-I{proto_dir}"] + [f"-I{d}" for d in _well_known_include()]
    args += [f"--python_out={tmp}"] + protos
    if protoc.main(args) != 0:
        shutil.rmtree(tmp, ignore_errors=True)
        raise RuntimeError("protoc failed for " + " ".join(protos))
    try:
        os.rename(tmp, out)
    except OSError:  # another process won the race: its result is the same
        shutil.rmtree(tmp, ignore_errors=True)
    return out


def load(proto_dir=DEFAULT_PROTO_DIR):
    """Generates (if needed) and imports every module; returns {proto base name: module}."""
    out = generate(proto_dir)
    if out not in sys.path:
        sys.path.insert(0, out)
    modules = {}
    for path in sorted(glob.glob(os.path.join(out, "*_pb2.py"))):
        name = os.path.basename(path)[:-3]
        modules[name[: -len("_pb2")]] = importlib.import_module(name)
    return modules


def service(full_name):
    """The descriptor of a service, e.g. "api_video.Api" (after load())."""
    return descriptor_pool.Default().FindServiceByName(full_name)


def message_class(desc):
    return symbol_database.Default().GetSymbol(desc.full_name)
