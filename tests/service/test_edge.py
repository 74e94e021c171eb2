"""The service behind a real caching proxy, as a CDN edge with a standard configuration would stand
in front of it: nginx with `proxy_cache` and no `proxy_cache_valid`, so that it keeps only what
the service's Cache-Control allows. Segments are kept and served from the edge; what is given out
after an access check (the AES key, playlists) and errors never are; an expired segment is
revalidated with the origin, which answers 304."""

import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest
import requests

from conftest import free_port
from stack import *  # noqa: F401,F403
from stack import BUCKET, DEFAULT_APP, STORE_ID, add_record, unavailable, wait_listening

EDGE_CONF = """
daemon off;
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    proxy_cache_path {dir}/cache levels=1:2 keys_zone=edge:4m max_size=256m;
    upstream origin {{
        server 127.0.0.1:{origin};
        keepalive 8;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache edge;
            proxy_cache_lock on;
            proxy_cache_revalidate on;
            add_header X-Edge $upstream_cache_status always;
        }}
    }}
}}
"""


class Edge:
    """nginx as a caching edge in front of one origin port; stopped by its PID."""

    def __init__(self, workdir, origin_port):
        self.dir = workdir
        self.port = free_port()
        self.dir.mkdir(parents=True, exist_ok=True)
        # Its workers drop to another user unless told otherwise; the cache lives under our
        # temporary folder, which that user may not enter.
        user = "user root;" if os.geteuid() == 0 else ""
        conf = self.dir / "nginx.conf"
        conf.write_text(EDGE_CONF.format(dir=self.dir, user=user, origin=origin_port,
                                         port=self.port))
        self.proc = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port, self.proc, 10):
            self.stop()
            raise AssertionError("nginx did not start: " + self.error_log())
        self.http = requests.Session()

    def error_log(self):
        try:
            return (self.dir / "error.log").read_text()
        except OSError:
            return ""

    def get(self, path, **headers):
        return self.http.get(f"http://127.0.0.1:{self.port}{path}", headers=headers, timeout=30,
                             allow_redirects=False)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # nginx's graceful stop
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def metric(svc, name, **labels):
    """The sum of the series of `name` on the service's /metrics whose labels include `labels`."""
    text = svc.get("/metrics").text
    want = [f'{k}="{v}"' for k, v in labels.items()]
    total = 0.0
    for line in text.splitlines():
        m = re.match(rf"^{name}(?:\{{(.*)\}})? (\S+)$", line)
        if m and all(w in (m.group(1) or "") for w in want):
            total += float(m.group(2))
    return total


def store_reads(svc):
    return metric(svc, "media_delivery_store_requests_total", store=STORE_ID,
                  operation="GetObject")


def origin_requests(svc, route, code=None):
    """The origin's count of requests to `route`, once settled: a request is counted just after its
    answer is written, so a scrape on another thread can come a moment before the count of the
    answer the edge has just passed on."""
    labels = {"url": route}
    if code is not None:
        labels["code"] = str(code)
    last = metric(svc, "http_server_requests_total", **labels)
    while True:
        time.sleep(0.05)
        now = metric(svc, "http_server_requests_total", **labels)
        if now == last:
            return now
        last = now


SEGMENT_ROUTE = "/v2/records/:record_id/hls/:resolution/:ts_file"
PLAYLIST_ROUTE = "/v2/records/:record_id/hls/:m3u8_file"
FILE_ROUTE = "/v1/:record_id/:file_path"


def edge_record(peer, sample, s3, name):
    """A record of the sample's files (playlists, key) and a segment object no other test reads;
    (record ID, segment path, segment bytes)."""
    segment = f"edge-{uuid.uuid4()}.ts"
    body = os.urandom(300_000)
    s3.put(BUCKET, f"records/{sample.record_id}/hls/360p/{segment}", body)
    rid = add_record(peer, sample, "edge " + name)
    return rid, f"/v2/records/{rid}/hls/360p/{segment}", body


@pytest.fixture(scope="module")
def origin(services):
    return services("edge-origin", **dict(DEFAULT_APP, download_limit_rate=100000))


@pytest.fixture(scope="module")
def short_origin(services):
    """Segments fresh for one second only, so that the edge revalidates them."""
    return services("edge-short", **dict(DEFAULT_APP, download_limit_rate=100000,
                                         cache_segments_max_age=1))


@pytest.fixture
def edge(tmp_path):
    if not shutil.which("nginx"):
        unavailable("nginx is not installed (scripts/setup installs it)")
    started = []

    def start(origin):
        e = Edge(tmp_path / f"edge{len(started)}", origin.port)
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


def test_many_fetches_of_a_segment_cause_one_store_read(origin, edge, peer, sample, s3):
    front = edge(origin)
    _, path, body = edge_record(peer, sample, s3, "one read")
    reads, served = store_reads(origin), origin_requests(origin, SEGMENT_ROUTE)

    # 40 players at once: the edge asks the origin once and the others wait for that answer.
    url = f"http://127.0.0.1:{front.port}{path}"
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        answers = list(pool.map(lambda _: requests.get(url, timeout=30), range(40)))
    assert all(a.status_code == 200 and a.content == body for a in answers)
    assert answers[0].headers["Cache-Control"] == "public, max-age=31536000, immutable"
    states = sorted(a.headers["X-Edge"] for a in answers)
    assert states.count("MISS") == 1 and set(states) <= {"MISS", "HIT"}, states
    # Later players too, a range of it included.
    again = front.get(path)
    assert (again.headers["X-Edge"], again.content) == ("HIT", body)
    part = front.get(path, Range="bytes=1000-1999")
    assert (part.status_code, part.headers["X-Edge"], part.content) == (206, "HIT",
                                                                         body[1000:2000])

    assert store_reads(origin) - reads == 1
    assert origin_requests(origin, SEGMENT_ROUTE) - served == 1


@pytest.mark.parametrize("kind", ["AES key", "master playlist", "variant playlist",
                                  "missing segment"])
def test_what_is_given_after_an_access_check_or_refused_is_never_kept(kind, origin, edge, peer,
                                                                      sample, s3):
    front = edge(origin)
    rid, _, _ = edge_record(peer, sample, s3, "never kept " + kind)
    path, route, policy = {
        "AES key": (f"/v1/{rid}/enc.key", FILE_ROUTE, "private, no-store"),
        "master playlist": (f"/v2/records/{rid}/hls/master_playlist.m3u8", PLAYLIST_ROUTE,
                            "private, max-age=10"),
        "variant playlist": (f"/v2/records/{rid}/hls/360p.m3u8", PLAYLIST_ROUTE, None),
        "missing segment": (f"/v2/records/{rid}/hls/360p/none.ts", SEGMENT_ROUTE, "no-store"),
    }[kind]
    served = origin_requests(origin, route)
    answers = [front.get(path) for _ in range(3)]
    first = answers[0]
    assert first.status_code == (404 if kind == "missing segment" else 200), first.text[:300]
    if policy:
        assert first.headers["Cache-Control"] == policy
    else:
        assert first.headers["Cache-Control"].startswith("private"), first.headers
    assert [a.headers["X-Edge"] for a in answers] == ["MISS"] * 3
    assert len({a.content for a in answers}) == 1
    if kind == "AES key":
        assert first.content == sample.key
    assert origin_requests(origin, route) - served == 3


def test_an_expired_segment_is_revalidated_and_the_origin_answers_304(short_origin, edge, peer,
                                                                       sample, s3):
    front = edge(short_origin)
    _, path, body = edge_record(peer, sample, s3, "revalidated")
    first = front.get(path)
    assert (first.status_code, first.headers["X-Edge"]) == (200, "MISS")
    assert first.headers["Cache-Control"] == "public, max-age=1, immutable"
    assert first.headers.get("ETag") and first.headers.get("Last-Modified"), first.headers
    not_modified = origin_requests(short_origin, SEGMENT_ROUTE, code=304)

    time.sleep(2.2)
    again = front.get(path)
    assert (again.status_code, again.headers["X-Edge"], again.content) == (200, "REVALIDATED",
                                                                           body)
    assert origin_requests(short_origin, SEGMENT_ROUTE, code=304) - not_modified == 1
    # Fresh again after the 304: the next player is served from the edge.
    assert front.get(path).headers["X-Edge"] == "HIT"
