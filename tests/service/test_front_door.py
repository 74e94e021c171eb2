"""The front door against hostile clients: ambiguous request framing, oversized request IDs."""

import socket
import uuid

import pytest

import stack
from conftest import free_port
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
    svc = start(tmp_path_factory, s3, devpeer_session, "door")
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
