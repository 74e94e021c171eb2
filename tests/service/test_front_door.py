"""The front door against hostile clients: ambiguous request framing, oversized request IDs,
forwarding headers from peers that are not trusted proxies, slow headers and the connection limit.

Deadlines are configured short (readHeaderTimeout 1s) so that the slow cases take a second or two."""

import select
import socket
import time
import uuid

import pytest

import stack
from conftest import free_port, parse_log_lines
from stack import (  # noqa: F401 (fixtures are used by name)
    DEFAULT_APP, REQUEST_ID_HEADER, devpeer_session, peer, s3, sample)


def start(tmp_path_factory, s3, peer, name, http=None, drop=(), **application):
    cfg = stack.make_config(free_port(), s3, peer.port, **dict(DEFAULT_APP, **application))
    for key in drop:
        cfg["listen"]["http"].pop(key, None)
    cfg["listen"]["http"].update(http or {})
    return stack.Service(tmp_path_factory.mktemp(name), cfg).start()


@pytest.fixture(scope="module")
def door(s3, devpeer_session, tmp_path_factory):
    svc = start(tmp_path_factory, s3, devpeer_session, "door", {"readHeaderTimeout": "1s"})
    yield svc
    svc.stop()


def connect(svc):
    return socket.create_connection(("127.0.0.1", svc.port), timeout=5)


def read_until_closed(sock, timeout=5):
    """Everything the server sends until it closes; (bytes, closed by the server)."""
    sock.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return out, True
        except socket.timeout:
            return out, False
        if not chunk:
            return out, True
        out += chunk


def readable(sock, timeout):
    return bool(select.select([sock], [], [], timeout)[0])


# ------------------------------------------------------------------ framing


SMUGGLED = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize("framing", [
    b"Transfer-Encoding: chunked, identity\r\n",
    b"Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n",
], ids=["chunked-not-last", "unknown-coding-with-length"])
def test_ambiguous_framing_is_refused_and_the_connection_closed(door, framing):
    with connect(door) as s:
        s.sendall(b"POST /healthCheck HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + SMUGGLED)
        answer, closed = read_until_closed(s)
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    assert answer.count(b"HTTP/1.1 ") == 1, answer  # the bytes after it never ran as a request
    assert closed
    assert door.get("/healthCheck").status_code == 204


# ------------------------------------------------------------------ request IDs


def test_oversized_request_id_is_replaced(door, sample, peer):
    r = door.get(f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8",
                 headers={REQUEST_ID_HEADER: "r" * 15000, "Authorization": "Bearer tok-alice"})
    assert r.status_code == 200, r.text
    made = r.headers[REQUEST_ID_HEADER]
    assert str(uuid.UUID(made)) == made
    assert peer.last_metadata("HasAccessToRecord").get(REQUEST_ID_HEADER.lower()) == made


# ------------------------------------------------------------------ trusted proxies


WARNING = "client addresses are taken from the X-Forwarded-For and X-Real-Ip headers"


def parse(svc):
    return parse_log_lines(svc.log_text())


def warnings_about_forwarding(svc):
    return [l for l in parse(svc) if WARNING in l.get("msg", "")]


def master(svc, sample, xff):
    return svc.get(f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8",
                   headers={"X-Forwarded-For": f"{xff}, 10.9.9.9"}).status_code


# Eight requests under a limit of three: whatever minute boundary falls between them, a single
# client is refused at least once, while eight clients never are.
@pytest.mark.parametrize("trusted", ["unset", "loopback", "elsewhere"])
def test_forwarding_headers_count_only_from_trusted_proxies(s3, devpeer_session, tmp_path_factory,
                                                           sample, trusted):
    http = {"unset": {}, "loopback": {"trustedProxies": ["127.0.0.1", "::1"]},
            "elsewhere": {"trustedProxies": ["10.0.0.0/8", "2001:db8::/32"]}}[trusted]
    svc = start(tmp_path_factory, s3, devpeer_session, "trust-" + trusted, http,
                drop=["trustedProxies"], max_user_downloads_count_per_minute=3)
    try:
        statuses = [master(svc, sample, f"198.51.100.{i}") for i in range(8)]
        rids = []
        for i in range(2):
            rid = f"trust-{trusted}-{i}-{uuid.uuid4().hex}"
            svc.get("/healthCheck", headers={REQUEST_ID_HEADER: rid,
                                             "X-Forwarded-For": "203.0.113.5"})
            rids.append(rid)
        time.sleep(0.2)
        logged = {l["remote_ip"] for l in parse(svc)
                  if l.get(REQUEST_ID_HEADER) in rids and l.get("msg") == "started call"}
        if trusted == "elsewhere":
            assert 429 in statuses, statuses  # all eight are the one peer, 127.0.0.1
            assert logged == {"127.0.0.1"}
        else:
            assert statuses == [200] * 8, statuses
            assert logged == {"203.0.113.5"}
        assert len(warnings_about_forwarding(svc)) == (1 if trusted == "unset" else 0)
    finally:
        svc.stop()


# ------------------------------------------------------------------ slow clients


def test_slow_header_is_cut_at_the_deadline_while_health_answers(door):
    with connect(door) as slow:
        slow.sendall(b"GET /healthCheck HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        health = []
        while time.monotonic() - started < 5 and not readable(slow, 0.1):
            try:
                slow.sendall(b"X")  # one byte of a header field at a time
            except OSError:
                break
            health.append(door.get("/healthCheck", timeout=2).status_code)
        answer, closed = read_until_closed(slow)
        elapsed = time.monotonic() - started
    assert answer.startswith(b"HTTP/1.1 408 "), answer
    assert closed
    assert 0.8 <= elapsed <= 3, elapsed
    assert health and set(health) == {204}, health


def test_a_connection_that_sends_nothing_is_closed_at_the_deadline(door):
    with connect(door) as bare:
        started = time.monotonic()
        answer, closed = read_until_closed(bare)
    assert (answer, closed) == (b"", True)
    assert 0.8 <= time.monotonic() - started <= 3


def test_at_the_connection_limit_newcomers_wait_and_open_connections_are_served(
        s3, devpeer_session, tmp_path_factory):
    svc = start(tmp_path_factory, s3, devpeer_session, "limit", {"maxConnections": 6})
    held = []
    try:
        time.sleep(0.3)  # the start-up probe's connection is gone
        established = connect(svc)
        established.sendall(b"GET /healthCheck HTTP/1.1\r\nHost: x\r\n\r\n")
        assert established.recv(4096).startswith(b"HTTP/1.1 204 ")
        held = [connect(svc) for _ in range(5)]
        time.sleep(0.3)
        newcomer = connect(svc)  # completed by the kernel, not accepted by the service
        newcomer.sendall(b"GET /healthCheck HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert not readable(newcomer, 0.7)
        for path, status in ((b"/healthCheck", b"204"), (b"/api/v1/ready", b"200")):
            established.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            assert readable(established, 5), path
            assert established.recv(65536).startswith(b"HTTP/1.1 " + status), path
        held.pop().close()
        answer, closed = read_until_closed(newcomer)
        assert answer.startswith(b"HTTP/1.1 204 "), answer
        assert "connections open, the limit" in svc.log_text()
        assert svc.alive()
        newcomer.close()
        established.close()
    finally:
        for s in held:
            s.close()
        svc.stop()
