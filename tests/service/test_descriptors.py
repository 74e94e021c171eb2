"""The own gRPC API at the descriptor limit: a flood of bare TCP connections against a process
with a small hard limit of descriptors. The process must live on, refuse what it cannot hold, and
serve again once the flood is gone.

Runs against the binary under test (MD_BINARY, the sanitizer build in CI): the connection cap and
the reserve descriptor keep the process below its limit, so the sanitizers' own descriptors never
fail. MD_FD_BINARY picks another binary (the release build, for the figures that `-s` prints)."""

import os
import socket
import stat
import time
from pathlib import Path

import grpc
import pytest

from stack import *  # noqa: F401,F403
from stack import BINARY, BUCKET, DEFAULT_APP, STORE_ID, Service, free_port, make_config, \
    wait_listening
from test_media_gate import GateClient

FD_BINARY = Path(os.environ.get("MD_FD_BINARY", BINARY))


@pytest.fixture
def fd_binary():
    if not (FD_BINARY.is_file() and os.access(FD_BINARY, os.X_OK)):
        pytest.skip(f"{FD_BINARY} is not built")
    return FD_BINARY


def limited(tmp_path, binary, nofile):
    """A wrapper that starts `binary` with soft and hard descriptor limits of `nofile`."""
    wrapper = tmp_path / f"media-delivery-nofile-{nofile}"
    wrapper.write_text(f"#!/bin/sh\nulimit -n {nofile} || exit 99\nexec {binary} \"$@\"\n")
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    return wrapper


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def flood(port, count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        socks.append(s)
    return socks


@pytest.mark.parametrize("nofile", [256, 1024])
def test_a_connection_flood_at_the_descriptor_limit_is_survived(
        nofile, fd_binary, tmp_path, s3, peer):
    cfg = make_config(free_port(), s3, peer.port, **dict(DEFAULT_APP, grpc_server_enabled=True))
    svc = Service(tmp_path / "svc", cfg, binary=limited(tmp_path, fd_binary, nofile)).start()
    try:
        grpc_port = cfg["listen"]["grpc"]["port"]
        assert wait_listening(grpc_port, svc.proc, 30), svc.log_text()[-2000:]
        s3.put(BUCKET, "fd/one.txt", b"one")
        client = GateClient(f"127.0.0.1:{grpc_port}")
        assert client.call("DownloadCloudFile", file_path="fd/one.txt",
                           s3_id=STORE_ID).file_content == b"one"
        idle = open_fds(svc.proc.pid)
        socks = flood(grpc_port, nofile + 200)
        time.sleep(1.5)
        peak = open_fds(svc.proc.pid)
        print(f"nofile {nofile}: {idle} descriptors idle, {len(socks)} connects, {peak} at peak")
        assert svc.alive(), svc.log_text()[-3000:]
        # The default cap, a quarter of the limit, holds the flood well below it.
        assert peak <= idle + nofile // 4 + 8, (idle, peak)
        assert "grpc api: connections refused: " in svc.log_text()
        for s in socks:
            s.close()
        time.sleep(1.5)
        assert svc.alive(), svc.log_text()[-3000:]
        # Served again: HTTP, and the API over the connection it had and over a new one.
        assert svc.get("/healthCheck").status_code == 204
        assert client.call("DownloadCloudFile", file_path="fd/one.txt",
                           s3_id=STORE_ID, timeout=10).file_content == b"one"
        client.close()
        fresh = GateClient(f"127.0.0.1:{grpc_port}")
        assert fresh.call("DownloadCloudFile", file_path="fd/one.txt",
                          s3_id=STORE_ID, timeout=10).file_content == b"one"
        fresh.close()
    finally:
        svc.stop()
