"""The operator's metrics on "/metrics": each one moves when its event happens (one table of
events, each scraped before and after), and a scrape that carries them all passes promtool."""

import contextlib
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time

import grpc
import pytest
import requests
import urllib3

import stack
from conftest import free_port
from otlp_collector import Collector, unused_loopback_host
from stack import (  # noqa: F401 (fixtures are used by name)
    DEFAULT_APP, STORE_ID, Service, devpeer_session, peer, s3, sample)

SAMPLE_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """{(name, frozenset of label pairs): value} of a text exposition."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE_LINE.match(line)
        if m:
            out[(m.group(1), frozenset(LABEL.findall(m.group(2) or "")))] = float(m.group(3))
    return out


def total(samples, name, **labels):
    """The sum of the series of `name` whose labels include `labels` (a value "!x": any but x)."""
    def fits(pairs):
        have = dict(pairs)
        for k, v in labels.items():
            if v.startswith("!") and have.get(k) != v[1:]:
                continue
            if have.get(k) != v:
                return False
        return True
    return sum(v for (n, pairs), v in samples.items() if n == name and fits(pairs))


class Scraper:
    def __init__(self, svc):
        self.svc = svc

    def __call__(self):
        r = self.svc.get("/metrics")
        assert r.status_code == 200
        return r.text


@pytest.fixture(scope="module")
def collector():
    c = Collector().start()
    yield c
    c.stop()


def tracing(host):
    return {"main": {"isEnabled": True, "host": host, "port": 4317, "applicationName": "metrics",
                     "samplerTraceIDRatioBased": 1, "environment": "test"}}


@pytest.fixture(scope="module")
def fronts(s3, devpeer_session, collector, pem_pair, tmp_path_factory):
    """Two services: plain HTTP tracing to a collector, and HTTPS tracing to one that is down."""
    root = tmp_path_factory.mktemp("metrics")
    plain_cfg = stack.make_config(free_port(), s3, devpeer_session.port, **DEFAULT_APP)
    plain_cfg["infrastructure"]["tracing"] = tracing(collector.host)
    tls_cfg = stack.make_config(free_port(), s3, devpeer_session.port, **DEFAULT_APP)
    tls_cfg["infrastructure"]["tracing"] = tracing(unused_loopback_host())
    cert, key = pem_pair
    tls_cfg["listen"]["http"]["ssl"] = {"isEnabled": True,
                                        "server": {"cert": str(cert), "privateKey": str(key)}}
    plain = Service(root / "plain", plain_cfg).start()
    try:
        tls = Service(root / "tls", tls_cfg)
        tls.start()
        tls.base_url = f"https://127.0.0.1:{tls.port}"
        urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
        # verify=False on each call: a CA bundle named in the environment overrides the session's.
        tls.get = lambda path, **kw: tls.http.get(tls.base_url + path, timeout=30, verify=False,
                                                  **kw)
    except BaseException:
        plain.stop()
        raise
    yield {"plain": plain, "tls": tls}
    plain.stop()
    tls.stop()


# ---------------------------------------------------------------- events


def master(sample):
    return f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8"


def segment(sample):
    rendition, names = next(iter(sample.segments.items()))
    return f"/v2/records/{sample.record_id}/hls/{rendition}/{names[0]}"


@contextlib.contextmanager
def get(svc, path, expect=None, **kw):
    r = svc.get(path, **kw)
    if expect is not None:
        assert r.status_code == expect, (path, r.status_code, r.text[:200])
    yield r


@contextlib.contextmanager
def streaming(svc, path):
    """A paced answer being sent while the block runs."""
    r = svc.http.get(svc.url(path), stream=True, timeout=30)
    assert r.status_code == 200
    next(r.iter_content(4096))
    try:
        yield r
    finally:
        r.close()


@contextlib.contextmanager
def idle_connection(svc, tls=False):
    """One more keep-alive connection that has served a request and waits for the next."""
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    try:
        s.sendall(b"GET /healthCheck HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 204")
        yield s
    finally:
        s.close()


@contextlib.contextmanager
def failing_peer(svc, peer, path):
    peer.fail("GetRecordFileByRecordID", grpc.StatusCode.UNAVAILABLE, times=1000)
    try:
        with get(svc, path):
            yield
    finally:
        peer.reset()


@contextlib.contextmanager
def twice(svc, path, **kw):
    svc.get(path, **kw)
    with get(svc, path, expect=200, **kw) as r:
        yield r


@contextlib.contextmanager
def nothing():
    yield None


# Each case: the front it runs on, its event (a context manager; the "after" scrape runs inside
# it), and what must hold of (before, after, answer). `poll` scrapes again until that holds.
def at_least(n, name, **labels):
    return lambda b, a, r: total(a, name, **labels) - total(b, name, **labels) >= n


def exactly(n, name, **labels):
    return lambda b, a, r: total(a, name, **labels) - total(b, name, **labels) == n


def value(v, name, **labels):
    return lambda b, a, r: total(a, name, **labels) == v


def sent_body(name, **labels):
    return lambda b, a, r: total(a, name, **labels) - total(b, name, **labels) == len(r.content)


CASES = [
    ("open connection, plain", "plain", lambda f, s, p: idle_connection(f),
     [exactly(1, "media_delivery_http_open_connections", transport="plain")], 0),
    ("open connection, TLS", "tls", lambda f, s, p: idle_connection(f, tls=True),
     [exactly(1, "media_delivery_http_open_connections", transport="tls")], 0),
    ("store request found", "plain",
     lambda f, s, p: get(f, segment(s), 200),
     [at_least(1, "media_delivery_store_requests_total", store=STORE_ID, operation="GetObject",
               outcome="ok"),
      at_least(1, "media_delivery_store_request_duration_seconds_count", store=STORE_ID,
               operation="GetObject")], 0),
    ("store request of a missing object", "plain",
     lambda f, s, p: get(f, f"/v2/records/{s.record_id}/hls/720p/missing.ts", 404),
     [at_least(1, "media_delivery_store_requests_total", store=STORE_ID, outcome="not_found")], 0),
    ("peer call answered", "plain", lambda f, s, p: get(f, master(s), 200),
     [at_least(1, "media_delivery_peer_calls_total", peer="api_video_service", grpc_code="OK"),
      at_least(1, "media_delivery_peer_call_duration_seconds_count", peer="api_video_service")], 0),
    ("peer call failed", "plain", lambda f, s, p: failing_peer(f, p, master(s)),
     [at_least(1, "media_delivery_peer_calls_total", peer="api_video_service",
               grpc_code="Unavailable")], 0),
    ("cache hit and miss", "plain",
     lambda f, s, p: twice(f, f"/v1/{s.record_id}/enc.key",
                                 headers={"Authorization": "Bearer tok-alice"}),
     [at_least(1, "media_delivery_cache_lookups_total", family="access", result="hit"),
      at_least(2, "media_delivery_cache_lookups_total", family="access")], 0),
    ("bytes sent by route", "plain", lambda f, s, p: get(f, master(s), 200),
     [sent_body("media_delivery_http_sent_bytes_total", route="!/metrics")], 0),
    ("readiness check", "plain", lambda f, s, p: get(f, "/api/v1/ready", 200),
     [exactly(1, "media_delivery_readiness_checks_total", result="ok"),
      value(1, "media_delivery_ready")], 0),
    ("build info", "plain", lambda f, s, p: nothing(),
     [value(1, "media_delivery_build_info", version="service-test")], 0),
    ("spans exported", "plain", lambda f, s, p: get(f, "/healthCheck", 204),
     [at_least(1, "media_delivery_spans_exported_total")], 20),
    ("spans dropped", "tls", lambda f, s, p: get(f, "/healthCheck", 204),
     [at_least(1, "media_delivery_spans_dropped_total", reason="export_failed")], 45),
    # Last: the cut stream may still be counted as sent after its block.
    ("request in flight", "plain",
     lambda f, s, p: streaming(f, f"/v2/records/{s.record_id}/hls/1080p/pace.ts"),
     [exactly(1, "media_delivery_http_requests_in_flight")], 0),
]


def test_each_metric_moves_with_its_event(fronts, sample, peer):
    failed = []
    for name, front, event, checks, poll in CASES:
        svc = fronts[front]
        scrape = Scraper(svc)
        before = parse(scrape())
        with event(svc, sample, peer) as answer:
            after = parse(scrape())
            deadline = time.monotonic() + poll
            while not all(c(before, after, answer) for c in checks) and time.monotonic() < deadline:
                time.sleep(0.5)
                after = parse(scrape())
            bad = [i for i, c in enumerate(checks) if not c(before, after, answer)]
        if bad:
            failed.append((name, bad, sorted(k for k in after if k[0].startswith("media_delivery"))))
    assert not failed, failed


def test_a_scrape_with_every_metric_passes_promtool(fronts):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    for name, svc in fronts.items():
        text = Scraper(svc)()
        if name == "plain":  # the front that saw every event
            for family in ("media_delivery_http_requests_in_flight",
                           "media_delivery_http_open_connections", "media_delivery_build_info",
                           "media_delivery_store_request_duration_seconds",
                           "media_delivery_peer_calls_total", "media_delivery_cache_lookups_total",
                           "media_delivery_spans_exported_total", "media_delivery_ready"):
                assert f"# TYPE {family} " in text, family
        run = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                             text=True)
        # Exit 3 is lint only; the one accepted finding is the millisecond histogram whose name the
        # platform's dashboards fix.
        assert run.returncode in (0, 3), run.stderr + run.stdout
        problems = [line for line in (run.stdout + run.stderr).splitlines()
                    if line.strip() and "media_gate_request_processing_time_ms" not in line]
        assert problems == [], problems
        # The operator's table lists every family the service serves.
        served = set(re.findall(r"^# TYPE (\S+) ", text, re.M))
        assert served - documented() == set()


def documented():
    """The series names of the metric table in docs/operations.md."""
    text = (stack.REPO / "docs" / "operations.md").read_text()
    section = text.split("## Metrics", 1)[1].split("\n## ", 1)[0]
    return {name for line in section.splitlines() if line.startswith("| `")
            for name in re.findall(r"`([a-zA-Z_:][a-zA-Z0-9_:]*)`", line.split("|")[1])}
