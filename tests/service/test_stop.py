"""Stopping on SIGTERM/SIGINT: requests in flight finish within `application.shutdown_timeout`,
nothing new is taken, readiness fails, idle connections close at once, a second signal ends the
process at once; and two instances behind nginx restarted in turn while a player plays."""

import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import free_port, parse_log_lines
from stack import (  # noqa: F401 (fixtures are used by name)
    DEFAULT_APP, PACE_SIZE, Service, devpeer_session, make_config, peer, s3, sample, services,
    start_service)
from test_hls import framemd5, frames_from_disk  # noqa: F401

PACE = "/v2/records/{}/hls/1080p/pace.ts"


def messages(svc):
    return [l.get("msg", "") for l in parse_log_lines(svc.log_text())]


def wait_for(what, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = what()
        if got:
            return got
        time.sleep(step)
    raise AssertionError(f"not within {timeout} s: {what}")


def logged(svc, prefix):
    return lambda: [m for m in messages(svc) if m.startswith(prefix)]


def refused(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) != 0


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def read_head(sock):
    """(head text, bytes of the body already read)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        assert got, f"closed before the head: {data!r}"
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def closed_within(sock, seconds):
    """Whether the peer closed the connection (EOF or reset) within `seconds`, nothing else read."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Download:
    """A paced segment download on a connection of its own, read to its end on a thread."""

    def __init__(self, svc, sample):
        self.sock = connect(svc.port)
        self.sock.sendall(f"GET {PACE.format(sample.record_id)} HTTP/1.1\r\n"
                          "Host: md\r\n\r\n".encode())
        self.head, first = read_head(self.sock)
        assert self.head.startswith("HTTP/1.1 200"), self.head
        self.got, self.eof = len(first), False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(60)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.eof = True
                    return
                self.got += len(chunk)
        except OSError:
            self.eof = True

    def join(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive()
        self.sock.close()


def start(start_service, name, **application):
    return start_service(name, **dict(DEFAULT_APP, **application))


# ------------------------------------------------------------------ one instance


def test_sigterm_lets_the_download_finish_and_takes_nothing_new(start_service, sample):
    svc = start(start_service, "drain", download_limit_rate=0.5, shutdown_timeout="20s",
                grpc_server_enabled=True)
    grpc_port = svc.config["listen"]["grpc"]["port"]
    wait_for(lambda: not refused(grpc_port))
    slow = Download(svc, sample)  # ~5 s: 0.5 MiB at once, then 0.5 MiB/s
    idle = connect(svc.port)  # keep-alive, waiting for its next request
    idle.sendall(b"GET /healthCheck HTTP/1.1\r\nHost: md\r\n\r\n")
    assert read_head(idle)[0].startswith("HTTP/1.1 204")
    # A readiness request whose header is under way when the stop begins.
    ready = connect(svc.port)
    ready.sendall(b"GET /api/v1/ready HTTP/1.1\r\nHost: md\r\n")
    time.sleep(0.2)

    stopped_at = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    [begun] = wait_for(logged(svc, "shutting down: SIGTERM received"))
    assert "1 requests in flight" in begun, begun
    assert closed_within(idle, 2), "an idle keep-alive connection stays open while draining"
    assert wait_for(lambda: refused(svc.port)), "new HTTP connections are still taken"
    assert wait_for(lambda: refused(grpc_port)), "new gRPC connections are still taken"
    # The readiness request ends now: it fails, and its connection closes after the answer.
    ready.sendall(b"\r\n")
    head, body = read_head(ready)
    assert head.startswith("HTTP/1.1 504"), head
    assert header(head, "Connection") == "close", head
    while len(body) < int(header(head, "Content-Length")):
        body += ready.recv(65536)
    assert b'"status":"FAIL"' in body and b"shutting down" in body, body
    assert closed_within(ready, 2)
    assert slow.got < PACE_SIZE, "the download ended before the stop: nothing was tested"

    slow.join()
    assert slow.got == PACE_SIZE and slow.eof  # whole, then the connection closed
    assert svc.proc.wait(10) == 0
    assert time.monotonic() - stopped_at < 15
    msgs = messages(svc)
    assert [m for m in msgs if m.startswith("shutting down: done")] == [
        "shutting down: done; 0 requests in flight, 0 connections open"], msgs[-5:]
    assert not [m for m in msgs if "cutting" in m or "grpc api start err" in m], msgs[-5:]


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_stop_with_nothing_in_flight_exits_zero_at_once(start_service, signo):
    svc = start(start_service, f"idle-{signo}")
    assert svc.get("/healthCheck").status_code == 204  # leaves a parked keep-alive connection
    stopped_at = time.monotonic()
    svc.proc.send_signal(signo)
    assert svc.proc.wait(10) == 0
    assert time.monotonic() - stopped_at < 5  # not the 25 s bound
    assert logged(svc, "shutting down: done; 0 requests in flight")()


def test_second_signal_exits_at_once(start_service, sample):
    svc = start(start_service, "twice", download_limit_rate=0.1, shutdown_timeout="60s")
    slow = Download(svc, sample)
    svc.proc.send_signal(signal.SIGINT)
    wait_for(logged(svc, "shutting down: SIGINT received"))
    again_at = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(5) == 128 + signal.SIGTERM
    assert time.monotonic() - again_at < 2
    assert logged(svc, "shutting down: SIGTERM received again")()
    slow.join()
    assert slow.got < PACE_SIZE


def test_drain_bound_cuts_what_is_still_in_flight(start_service, sample):
    svc = start(start_service, "bound", download_limit_rate=0.1, shutdown_timeout="1s")
    slow = Download(svc, sample)  # ~28 s
    stopped_at = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(10) == 0
    assert time.monotonic() - stopped_at < 5
    slow.join()
    assert slow.got < PACE_SIZE and slow.eof
    msgs = messages(svc)
    assert "shutting down: 1 requests still in flight after 1s; cutting them" in msgs, msgs[-5:]
    assert "shutting down: done; 0 requests in flight, 0 connections open" in msgs, msgs[-5:]


# ------------------------------------------------------------------ several instances

NGINX_CONF = """
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format upstreams '$status $upstream_status $upstream_addr $request_uri';
    access_log {dir}/access.log upstreams;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    upstream md {{
        server 127.0.0.1:{a} max_fails=1 fail_timeout=1s;
        server 127.0.0.1:{b} max_fails=1 fail_timeout=1s;
        keepalive 8;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://md;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_connect_timeout 2s;
            proxy_next_upstream error timeout http_502 http_503 http_504;
        }}
    }}
}}
"""


@pytest.fixture
def nginx_in_front(tmp_path):
    """nginx on a free port in front of two instance ports; yields (port, start(a, b))."""
    port = free_port()
    procs = []

    def start(a, b):
        d = tmp_path / "nginx"
        d.mkdir()
        conf = d / "nginx.conf"
        conf.write_text(NGINX_CONF.format(dir=d, a=a, b=b, port=port))
        proc = subprocess.Popen(["nginx", "-p", str(d), "-c", str(conf)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(proc)
        wait_for(lambda: proc.poll() is not None or not refused(port))
        assert proc.poll() is None, (d / "error.log").read_text()
        return d

    yield port, start
    for proc in procs:
        proc.send_signal(signal.SIGQUIT)  # nginx's graceful stop
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def played_through(svc):
    return any(l.get("msg") == "finished call" and l.get("logger", "").startswith("/v2/")
               for l in parse_log_lines(svc.log_text()))


def test_rolling_restart_behind_nginx_loses_no_request(s3, devpeer_session, tmp_path, sample,
                                                       frames_from_disk, nginx_in_front):
    nginx_port, start_nginx = nginx_in_front
    instances = []
    for name in ("one", "two"):
        cfg = make_config(free_port(), s3, devpeer_session.port,
                          **dict(DEFAULT_APP, download_limit_rate=8, shutdown_timeout="20s"))
        instances.append(Service(tmp_path / name, cfg))
    try:
        for svc in instances:
            svc.start()
        nginx_dir = start_nginx(*(svc.port for svc in instances))
        url = f"http://127.0.0.1:{nginx_port}/v2/records/{sample.record_id}/hls/master_playlist.m3u8"

        plays, stop = [], threading.Event()

        def player():
            while not stop.is_set():
                try:
                    frames = framemd5(url)
                    plays.append("ok" if frames == frames_from_disk else
                                 f"{frames.count(chr(10))} frame lines, "
                                 f"{frames_from_disk.count(chr(10))} expected")
                except AssertionError as err:  # ffmpeg failed
                    plays.append(str(err))

        thread = threading.Thread(target=player, daemon=True)
        thread.start()
        for svc in instances:
            time.sleep(1.5)
            svc.proc.send_signal(signal.SIGTERM)
            assert svc.proc.wait(30) == 0
            assert logged(svc, "shutting down: done")()
            svc.start()
            wait_for(lambda: requests.get(svc.url("/api/v1/ready"), timeout=5).status_code == 200)
            # Passive checks: nginx takes an instance back only when its fail_timeout has passed
            # and a request to it succeeded; the next stop waits for that, or both would be out.
            wait_for(lambda: played_through(svc), timeout=60)
        time.sleep(1.5)
        stop.set()
        thread.join(300)
        assert not thread.is_alive()
    finally:
        for svc in instances:
            svc.stop()

    served = (nginx_dir / "access.log").read_text().splitlines()
    errors = [l for l in (nginx_dir / "error.log").read_text().splitlines() if "[error]" in l]
    assert len(plays) >= 2 and plays == ["ok"] * len(plays), (plays, served, errors)
    # ffmpeg asks for "bytes=0-": the whole segment comes as a part (206).
    ok = ("200 ", "206 ")
    assert served and all(line.startswith(ok) for line in served), \
        [l for l in served if not l.startswith(ok)]
    for svc in instances:
        assert any(f":{svc.port} " in line for line in served), f"{svc.port} served nothing"
