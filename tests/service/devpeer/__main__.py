"""python3 -m devpeer --catalog FILE [--host 127.0.0.1] [--port N] [--proto-dir DIR] [-v]"""

import argparse
import signal
import sys

from . import stubs
from .peer import DevPeer, load_catalog


def main():
    p = argparse.ArgumentParser(prog="devpeer", description="Development gRPC peers on loopback.")
    p.add_argument("--catalog", required=True, help="YAML or JSON catalog (see devpeer/peer.py)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--proto-dir", default=stubs.DEFAULT_PROTO_DIR)
    p.add_argument("-v", "--verbose", action="store_true", help="log every call on stderr")
    a = p.parse_args()
    log = (lambda line: print(f"devpeer: {line}", file=sys.stderr, flush=True)) if a.verbose else None
    peer = DevPeer(load_catalog(a.catalog), host=a.host, port=a.port, proto_dir=a.proto_dir, log=log)
    port = peer.start()
    print(f"devpeer listening on {a.host}:{port}", flush=True)
    stop = lambda *_: peer.stop()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    peer.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
