"""The HTTP front of the real binary: service routes, request IDs and the request log, CORS, gzip,
malformed requests, metrics (checked by promtool) and TLS with the certificate given as PEM text.

Runs against the stack of stack.py (the Ceph object gateway and the development peer); skipped with
the reason when the binary does not serve HTTP yet."""

import gzip
import json
import shutil
import socket
import subprocess
import time
import uuid

import pytest
import requests
import urllib3

import stack
from conftest import free_port
from stack import (  # noqa: F401 (fixtures are used by name)
    REQUEST_ID_HEADER, DEFAULT_APP, devpeer_session, peer, s3, sample, services, start_service)

ORIGIN = "http://127.0.0.1:28080"  # allowed by config/local.yaml


@pytest.fixture(scope="module")
def front(services):
    return services("http-front", **DEFAULT_APP)


def log_lines(svc):
    out = []
    for line in svc.log_text().splitlines():
        if line.startswith("{"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def wait_for_log(svc, pred, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [l for l in log_lines(svc) if pred(l)]
        if found:
            return found
        time.sleep(0.05)
    return []


def raw_exchange(port, data, timeout=5):
    """Sends raw bytes and returns everything until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            out += chunk
        return out


def test_service_routes(front):
    r = front.get("/healthCheck")
    assert r.status_code == 204 and r.content == b""
    r = front.get("/api/v1/health")
    assert r.status_code == 200
    assert r.content == b'""\n'
    assert r.headers["Content-Type"].startswith("application/json")
    r = front.get("/")
    assert r.status_code == 404
    assert r.content == b'{"code":404,"message":"Method not found"}\n'
    r = front.get("/no/such/route")
    assert r.status_code == 404 and r.json() == {"message": "Not Found"}
    r = front.http.post(front.url("/healthCheck"))
    assert r.status_code == 405 and r.json() == {"message": "Method Not Allowed"}
    # A GET route answers HEAD as well, without a body.
    r = front.http.head(front.url("/healthCheck"))
    assert r.status_code == 204 and r.content == b""


def test_readiness_with_a_reachable_store(front):
    r = front.get("/api/v1/ready")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["status"] == "OK", body
    assert body["health"]["errors"] == [], body


def test_request_id_is_kept_or_made_and_logged(front):
    given = "test-" + uuid.uuid4().hex
    r = front.get("/healthCheck", headers={REQUEST_ID_HEADER: given})
    assert r.headers[REQUEST_ID_HEADER] == given
    r = front.get("/healthCheck")
    made = r.headers[REQUEST_ID_HEADER]
    assert str(uuid.UUID(made)) == made
    for rid in (given, made):
        lines = wait_for_log(front, lambda l, rid=rid: l.get(REQUEST_ID_HEADER) == rid
                             and l.get("msg") == "finished call")
        assert len(lines) == 1, rid
        started = [l for l in log_lines(front)
                   if l.get(REQUEST_ID_HEADER) == rid and l.get("msg") == "started call"]
        assert len(started) == 1
        assert lines[0]["status"] == 204 and lines[0]["uri"] == "/healthCheck"


def test_access_token_in_the_query_never_reaches_the_log(front):
    secret = "tok-" + uuid.uuid4().hex
    rid = "redact-" + uuid.uuid4().hex
    front.get(f"/v2/records/{uuid.uuid4()}/hls/master.m3u8?accessToken={secret}&x=1",
              headers={REQUEST_ID_HEADER: rid})
    lines = wait_for_log(front, lambda l: l.get(REQUEST_ID_HEADER) == rid
                         and l.get("msg") == "finished call")
    assert lines and lines[0]["uri"].endswith("?accessToken=REDACTED&x=1"), lines
    assert secret not in front.log_text()


def test_cors_preflight(front):
    def preflight(origin, headers):
        return front.http.options(front.url("/v2/records/x/hls/master.m3u8"), headers={
            "Origin": origin, "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": headers})

    ok = preflight(ORIGIN, "m-platform, authorization")
    assert ok.status_code == 204
    assert ok.headers["Access-Control-Allow-Origin"] == ORIGIN
    assert ok.headers["Access-Control-Allow-Credentials"] == "true"
    assert "m-platform" in ok.headers["Access-Control-Allow-Headers"]
    for refused in (preflight(ORIGIN, "x-not-allowed"), preflight("http://evil.test", "m-os")):
        assert refused.status_code == 204
        assert not [h for h in refused.headers if h.lower().startswith("access-control-allow")]
    simple = front.get("/api/v1/health", headers={"Origin": ORIGIN})
    assert simple.headers["Access-Control-Allow-Origin"] == ORIGIN
    assert simple.headers["Access-Control-Expose-Headers"] == (
        "Filename,Content-Disposition,Content-Range,Accept-Ranges,ETag,X-Request-Id,"
        "Content-Type,Content-Length")


def test_gzip_only_when_accepted(front):
    r = front.get("/", headers={"Accept-Encoding": "gzip"}, stream=True)
    assert r.headers["Content-Encoding"] == "gzip"
    assert "Accept-Encoding" in r.headers["Vary"]
    assert gzip.decompress(r.raw.read()) == b'{"code":404,"message":"Method not found"}\n'
    r = front.get("/", headers={"Accept-Encoding": "identity"})
    assert "Content-Encoding" not in r.headers
    assert r.headers["Content-Length"] == str(len(r.content))


def test_malformed_requests_are_refused_and_serving_goes_on(front):
    answer = raw_exchange(front.port, b"THIS IS NOT HTTP\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    answer = raw_exchange(front.port, b"GET / HTTP/1.1\r\nX: " + b"a" * 40000 + b"\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 431 "), answer[:100]
    assert front.alive()
    assert front.get("/healthCheck").status_code == 204


def test_keep_alive_reuses_the_connection(front):
    with socket.create_connection(("127.0.0.1", front.port), timeout=5) as s:
        s.sendall(b"GET /healthCheck HTTP/1.1\r\nHost: x\r\n\r\n" * 3)
        data = b""
        deadline = time.monotonic() + 5
        while data.count(b"HTTP/1.1 204") < 3 and time.monotonic() < deadline:
            data += s.recv(65536)
        assert data.count(b"HTTP/1.1 204") == 3, data


def test_metrics_pass_promtool(front):
    front.get("/healthCheck")
    text = front.get("/metrics").text
    for name in ("http_server_requests_total", "http_server_request_duration_seconds_bucket",
                 "process_cpu_seconds_total", "process_resident_memory_bytes",
                 "process_open_fds", "process_start_time_seconds", "process_virtual_memory_bytes"):
        assert name in text, name
    assert 'url="/healthCheck"' in text
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    run = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
    # Exit 3 is lint only; the one accepted lint finding is the millisecond histogram whose name is
    # fixed by the platform's dashboards.
    assert run.returncode in (0, 3), run.stderr + run.stdout
    problems = [l for l in (run.stdout + run.stderr).splitlines()
                if l.strip() and "media_gate_request_processing_time_ms" not in l]
    assert problems == [], problems


def tls_config(s3, peer, cert, key):
    cfg = stack.make_config(free_port(), s3, peer.port, **DEFAULT_APP)
    cfg["listen"]["http"]["ssl"] = {"isEnabled": True, "server": {"cert": cert,
                                                                   "privateKey": key}}
    return cfg


@pytest.mark.parametrize("as_text", [True, False], ids=["pem-text", "file-path"])
def test_tls(s3, devpeer_session, tmp_path, pem_pair, as_text):
    cert, key = pem_pair
    cfg = tls_config(s3, devpeer_session, cert.read_text() if as_text else str(cert),
                     key.read_text() if as_text else str(key))
    svc = stack.Service(tmp_path / "tls", cfg).start()
    try:
        urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
        r = requests.get(f"https://127.0.0.1:{svc.port}/api/v1/health", verify=False, timeout=10)
        assert r.status_code == 200 and r.content == b'""\n'
    finally:
        svc.stop()


def test_invalid_tls_material_fails_the_start(s3, devpeer_session, tmp_path, md_binary,
                                              write_config):
    cfg = tls_config(s3, devpeer_session, "not a certificate", "not a key")
    run = subprocess.run([str(md_binary), "-config", str(write_config(cfg))], capture_output=True,
                         text=True, timeout=60, cwd=tmp_path)
    if run.returncode == 0:
        pytest.skip("the binary does not serve HTTP yet")
    assert run.returncode == 1, run
    assert "tls" in run.stderr.lower(), run.stderr
