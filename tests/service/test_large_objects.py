"""Store reads pass through: objects far larger than memory, readers that stall or go away, stores
that cut a body off, go down or stop taking our signature. The large objects come from GenStore,
which makes them up as it sends them (so nothing large is kept anywhere) and can cut a body off; the
outages are those of a real Ceph object gateway."""

import hashlib
import socket
import time

import pytest

import stack
from conftest import free_port
from gen_store import GenStore, Obj, digest
from stack import (  # noqa: F401 (fixtures are used by name)
    REQUEST_ID_HEADER, Service, add_record, devpeer_session, peer, s3, sample, store_gateway)

GIB = 1 << 30
MIB = 1 << 20
EN = "en-EN"


def tcp_buffer_limit():
    """The most the kernel lets one TCP connection hold: its largest receive and send buffers."""
    def largest(name):
        with open(f"/proc/sys/net/ipv4/{name}") as f:
            return int(f.read().split()[2])
    return largest("tcp_rmem") + largest("tcp_wmem")


def rss_bytes(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for {pid}")


@pytest.fixture(scope="module")
def gen():
    with GenStore() as store:
        yield store


FLAKY = "flaky"


@pytest.fixture(scope="module")
def flaky():
    """A gateway of its own, with its own user and bucket, for the tests that stop it or change its
    keys."""
    store = store_gateway([FLAKY], access_key="MDTESTFLAKYKEY000003", secret_key="flaky-secret")
    yield store
    store.stop()


@pytest.fixture(scope="module")
def fast_service(gen, flaky, s3, devpeer_session, tmp_path_factory):
    """Paced far above what loopback carries, so that only the reader sets the pace; whole bodies
    are limited to 1 MiB."""
    cfg = stack.make_config(free_port(), s3, devpeer_session.port, delivery_mode="proxy",
                            max_user_downloads_count_per_minute=100000,
                            download_limit_rate=100000, whole_body_limit_mb=1)
    cfg["infrastructure"]["s3"]["gen"] = gen.store_config()
    cfg["infrastructure"]["s3"]["flaky"] = flaky.store_config(FLAKY)
    # The sanitizers' quarantine holds freed memory back on purpose (256 MiB by default), which
    # would count as the service's own; a small one keeps resident memory about the service.
    env = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=8"}
    svc = Service(tmp_path_factory.mktemp("large") / "svc", cfg, env=env).start()
    yield svc
    svc.stop()


def gen_record(peer, sample, name, store="gen"):
    return add_record(peer, sample, name, s3_dir_path="big", s3_id=store,
                      file_data={"s3_id": store, "path": "big/hls", "hls_status": "done"})


def test_a_gibibyte_passes_through_in_bounded_memory(fast_service, gen, peer, sample):
    gen.objects["big/huge.ts"] = Obj(GIB)
    rid = gen_record(peer, sample, "a gibibyte")
    pid = fast_service.proc.pid
    before = rss_bytes(pid)
    r = fast_service.get(f"/v1/{rid}/huge.ts", stream=True, timeout=120)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Length"] == str(GIB)
    assert r.headers["Content-Type"] == "video/mp2t" and r.headers["Filename"] == "huge.ts"
    h, got, peak = hashlib.sha256(), 0, before
    for chunk in r.iter_content(4 * MIB):
        h.update(chunk)
        got += len(chunk)
        if got % (64 * MIB) < 4 * MIB:
            peak = max(peak, rss_bytes(pid))
    peak = max(peak, rss_bytes(pid))
    assert got == GIB
    assert h.hexdigest() == digest(GIB)
    assert peak - before < 50 * MIB, f"resident memory grew by {(peak - before) / MIB:.1f} MiB"


def test_the_reader_sets_the_pace_of_the_store_read(fast_service, gen, peer, sample):
    size = 200 * MIB
    gen.objects["big/long.ts"] = Obj(size)
    rid = gen_record(peer, sample, "a slow reader")
    pid = fast_service.proc.pid
    before = rss_bytes(pid)
    r = fast_service.get(f"/v1/{rid}/long.ts", stream=True)
    assert r.status_code == 200 and r.headers["Content-Length"] == str(size)
    # The first bytes arrive long before the store has sent its last.
    assert len(r.raw.read(1)) == 1
    assert gen.sent["big/long.ts"] < size // 2, gen.sent["big/long.ts"]
    # A reader that stops reading stops the store: what is on the way stays bounded.
    time.sleep(1.5)
    stalled = gen.sent["big/long.ts"]
    time.sleep(1.0)
    assert gen.sent["big/long.ts"] == stalled
    # On the way: what the two connections (store to service, service to client) buffer, which the
    # kernel sizes itself up to its limits, and the service's piece.
    assert stalled < 2 * tcp_buffer_limit() + 8 * MIB, stalled
    assert rss_bytes(pid) - before < 20 * MIB
    # A reader that goes away ends the store read: its connection is closed, not drained.
    r.close()
    deadline = time.monotonic() + 10
    while not gen.aborted.get("big/long.ts") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert gen.aborted.get("big/long.ts"), "the store connection was not closed"
    assert gen.sent["big/long.ts"] < size


def raw_get(port, path, request_id):
    """Status line, headers and every body byte until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n"
                     f"{REQUEST_ID_HEADER}: {request_id}\r\n\r\n".encode())
        data = b""
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    return lines[0], headers, body


def test_a_store_cut_off_midway_cuts_the_answer_off(fast_service, gen, peer, sample):
    gen.objects["big/cut.ts"] = Obj(8 * MIB, cut_at=3 * MIB)
    rid = gen_record(peer, sample, "cut off")
    status, headers, body = raw_get(fast_service.port, f"/v1/{rid}/cut.ts", "cut-off-1")
    assert status.startswith("HTTP/1.1 200")
    assert headers["content-length"] == str(8 * MIB)
    # The connection ends short of the declared length: no player takes it for the whole file.
    assert 0 < len(body) <= 3 * MIB
    deadline = time.monotonic() + 5
    while "store read failed" not in fast_service.log_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    told = [line for line in fast_service.log_text().splitlines() if "store read failed" in line]
    assert len(told) == 1 and "cut-off-1" in told[0], told


@pytest.mark.parametrize("case", ["missing object", "keys changed", "store down"])
def test_an_outage_is_not_a_missing_file(case, fast_service, flaky, peer, sample):
    flaky.put(FLAKY, "big/hls/720p/a.ts", b"a" * 1000)
    flaky.put(FLAKY, "big/a.ts", b"a" * 1000)
    rid = gen_record(peer, sample, "outage " + case, store="flaky")
    paths = [f"/v2/records/{rid}/hls/720p/a.ts", f"/v1/{rid}/a.ts"]
    if case == "missing object":
        paths = [f"/v2/records/{rid}/hls/720p/none.ts", f"/v1/{rid}/none.ts"]
    elif case == "keys changed":
        flaky.rotate_secret("rotated")
    else:
        flaky.stop()
    try:
        for path in paths:
            r = fast_service.get(path, headers={"Accept-Language": EN})
            if case == "missing object":
                assert r.status_code == 404, r.text
                continue
            assert r.status_code == 500, r.text
            body = r.json()
            assert set(body) == {"code", "message"} and body["code"] == 500
            assert body["message"].startswith("get file stream: S3 error: "), body
            if case == "keys changed":
                assert "SignatureDoesNotMatch" in body["message"], body
    finally:
        if case == "keys changed":
            flaky.rotate_secret(flaky.secret_key)
        elif case == "store down":
            flaky.restart()


def test_whole_body_reads_stop_at_the_configured_limit(fast_service, gen, peer, sample):
    # Playlists are read whole: one beyond the 1 MiB limit is refused, not held.
    gen.objects["big/hls/huge.m3u8"] = Obj(2 * MIB)
    gen.objects["big/hls/small.m3u8"] = Obj(MIB)
    rid = gen_record(peer, sample, "whole-body limit")
    assert fast_service.get(f"/v1/{rid}/small.m3u8").status_code == 200
    r = fast_service.get(f"/v1/{rid}/huge.m3u8")
    assert r.status_code == 500
    assert "exceeds the whole-body limit of 1048576 bytes" in fast_service.log_text()
