"""The descriptor budget: at a low hard limit of open files, many downloads at once wait for a
connection of their own instead of failing, and a store that cannot be dialled for want of
descriptors says so.

Running out of descriptors also starves the sanitizers' own machinery (UBSan's check of an
object's type then reports a false "invalid vptr" and aborts), so the case that runs out on purpose
needs the release build (build-release/media-delivery, or MD_RELEASE_BINARY) and is skipped when it
is not built: `cmake --preset release && cmake --build --preset release --target media-delivery`.
The default cap's case never runs out when the cap is right, so it runs on whichever build there is
(the release build when it exists, else the binary under test).
"""

import os
import resource
import threading
from pathlib import Path

import pytest
import requests

import stack
from conftest import free_port
from gen_store import GenStore, Obj
from stack import Service, add_record, devpeer_session, peer, s3, sample  # noqa: F401

REPO = Path(__file__).resolve().parent.parent.parent
RELEASE = Path(os.environ.get("MD_RELEASE_BINARY", REPO / "build-release" / "media-delivery"))
MIB = 1 << 20
HARD_LIMIT = 256
DOWNLOADS = 190
SIZE = 2 * MIB


def built(path):
    return path.is_file() and os.access(path, os.X_OK)


def binary_for(runs_out):
    if built(RELEASE):
        return RELEASE
    if runs_out or not built(stack.BINARY):
        pytest.skip(f"{RELEASE} is not built (cmake --preset release && cmake --build --preset "
                    "release --target media-delivery)")
    return stack.BINARY


@pytest.fixture(scope="module")
def store():
    with GenStore() as s:
        s.objects["fd/budget.ts"] = Obj(SIZE)
        yield s


class LimitedService(Service):
    """The service under a hard limit of open files (set before it starts: it raises its soft
    limit to the hard one itself)."""

    def __init__(self, *args, nofile, **kw):
        super().__init__(*args, **kw)
        self.nofile = nofile

    def start(self, timeout=60):
        real = self.binary
        wrapper = self.workdir / "limited"
        self.workdir.mkdir(parents=True, exist_ok=True)
        wrapper.write_text(f"#!/bin/sh\nexec prlimit --nofile={self.nofile}:{self.nofile} "
                           f"{real} \"$@\"\n")
        wrapper.chmod(0o755)
        self.binary = wrapper
        return super().start(timeout)


def downloads(svc, rid, n):
    """n downloads at once of the same object: their statuses and whether each body came whole."""
    results = [None] * n
    start = threading.Barrier(n)

    def one(i):
        start.wait()
        try:
            with requests.get(svc.url(f"/v1/{rid}/budget.ts"), stream=True, timeout=60,
                              headers={"Accept-Encoding": "identity"}) as r:
                got = sum(len(c) for c in r.iter_content(256 * 1024))
                results[i] = (r.status_code, got)
        except requests.RequestException as err:
            results[i] = ("error", str(err))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


@pytest.mark.parametrize("max_connections", [0, 1000], ids=["default cap", "cap above budget"])
def test_downloads_at_a_low_descriptor_limit(max_connections, store, s3, peer, sample, tmp_path):
    binary = binary_for(runs_out=max_connections > 0)
    # The client side of every download and the store side live in this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4 * DOWNLOADS:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    # The case that runs out paces each download at 1 MiB/s, so that all of them are under way
    # at once: unpaced, a fast machine can finish the early ones before the late ones come, and
    # the descriptors then suffice.
    cfg = stack.make_config(free_port(), s3, peer.port, delivery_mode="proxy",
                            max_user_downloads_count_per_minute=100000,
                            download_limit_rate=1 if max_connections else 100000)
    cfg["infrastructure"]["s3"]["gen"] = store.store_config()
    if max_connections:
        cfg["listen"]["http"]["maxConnections"] = max_connections
    rid = add_record(peer, sample, f"fd-budget-{max_connections}", s3_dir_path="fd", s3_id="gen",
                     file_data={"s3_id": "gen", "path": "fd/hls", "hls_status": "done"})
    svc = LimitedService(tmp_path / "svc", cfg, binary=binary, nofile=HARD_LIMIT).start()
    try:
        results = downloads(svc, rid, DOWNLOADS)
        log = svc.log_text()
    finally:
        svc.stop()
    whole = [r for r in results if r == (200, SIZE)]
    failed = [r for r in results if r[0] == 500]
    if not max_connections:
        # Newcomers wait in the backlog while the open connections are served: none fails.
        assert len(whole) == DOWNLOADS, [r for r in results if r != (200, SIZE)][:5]
        assert "Too many open files" not in log
        return
    # Connections beyond what the descriptors allow: the store dials that find none say why.
    assert failed, "every download got through: the limit was not reached"
    dial_lines = [l for l in log.splitlines() if "dial tcp" in l]
    assert dial_lines
    assert all("the process is out of file descriptors (its limit of 256)" in l
               for l in dial_lines), dial_lines[:3]
    assert "Operation canceled" not in log
