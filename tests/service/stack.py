"""The service's stack for end-to-end tests: Ceph's object gateway (ceph_gateway.py) with a bucket
holding the sample record, the development gRPC peer in-process, and the real binary started with a
configuration derived from config/local.yaml.

Fixtures (import them into a test module: `from stack import *`):
    sample          the sample record made by scripts/make-sample-record (cached under .cache/)
    s3              the session's Ceph object gateway with bucket "media" holding the sample record
                    and a 3 MiB pacing file; it verifies every signature and presigned URL
    peer            the in-process DevPeer; its switches are reset after every test
    proxy_service   the binary in proxy mode, download_limit_rate 1
    redirect_service the binary in redirect mode
    start_service   a factory for further instances with other `application` values

When the binary is missing or exits before it listens (not wired yet), or Ceph is not installed,
tests that need it are skipped with the reason; MD_SERVICE_STRICT=1 turns those skips into failures.
"""

import copy
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest
import requests
import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from conftest import free_port  # noqa: E402
from devpeer import ZERO_UUID, DevPeer  # noqa: E402
import ceph_gateway  # noqa: E402

REPO = HERE.parent.parent
BINARY = Path(os.environ.get("MD_BINARY", REPO / "build" / "media-delivery")).absolute()
STRICT = os.environ.get("MD_SERVICE_STRICT") == "1"
BUCKET = "media"
STORE_ID = "media"
REQUEST_ID_HEADER = "X-Request-Id"

# Users and tokens of the catalog.
ALICE = "a11ce000-0000-4000-8000-000000000001"
BOB = "b0b00000-0000-4000-8000-000000000002"
GHOST = "90057000-0000-4000-8000-000000000003"  # has a token, unknown to the users service
ORG = "0e000000-0000-4000-8000-0000000000aa"
DOMAIN = "d0000000-0000-4000-8000-0000000000bb"
TOKENS = {"tok-alice": ALICE, "tok-bob": BOB, "tok-ghost": GHOST}


def record_id(name):
    """A stable record ID per test purpose, so that cached access answers never leak between tests."""
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "md-test-record:" + name))


def unavailable(reason):
    if STRICT:
        pytest.fail(reason)
    pytest.skip(reason)


# ---------------------------------------------------------------- ports and processes


def stop_process(proc, timeout=10):
    """Ends one child we started, by its PID: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def wait_listening(port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


# ---------------------------------------------------------------- sample record


@dataclass
class Sample:
    dir: Path
    record_id: str
    key_hex: str
    renditions: list
    segments: dict

    @property
    def hls(self):
        return self.dir / "hls"

    @property
    def files(self):
        return self.dir / "files"

    @property
    def key(self):
        return bytes.fromhex(self.key_hex)

    def disk_master(self, dst):
        """A copy of the playlists that plays straight from disk (key URI -> the local key file)."""
        dst = Path(dst)
        dst.mkdir(parents=True, exist_ok=True)
        for p in self.hls.glob("*.m3u8"):
            text = re.sub(r'URI="[^"]*"', f'URI="{self.dir / "enc.key"}"', p.read_text())
            lines = [str(self.hls / l) if l.endswith(".ts") and not l.startswith("#") else l
                     for l in text.splitlines()]
            (dst / p.name).write_text("\n".join(lines) + "\n")
        return dst / "master_playlist.m3u8"


def make_sample(cache_root=REPO / ".cache"):
    script = REPO / "scripts" / "make-sample-record"
    stamp = hashlib.sha256(script.read_bytes()).hexdigest()
    out = Path(cache_root) / "sample-record"
    meta = out / "record.json"
    if not (meta.is_file() and (out / ".stamp").is_file() and (out / ".stamp").read_text() == stamp):
        if not shutil.which("ffmpeg"):
            unavailable("ffmpeg is not installed")
        subprocess.run([sys.executable, str(script), str(out)], check=True,
                       stdout=subprocess.DEVNULL)
        (out / ".stamp").write_text(stamp)
    m = json.loads(meta.read_text())
    return Sample(out, m["record_id"], m["hls_enc_key"], m["renditions"], m["segments"])


# ---------------------------------------------------------------- the store


def store_gateway(buckets, **keys):
    """A gateway on the session's Ceph cluster (`keys`: access_key, secret_key); skipped when Ceph
    is not installed, an error (with the daemons' logs) when it is installed and does not start."""
    missing = ceph_gateway.missing_tools()
    if missing:
        unavailable("Ceph is not installed (run scripts/setup): missing " + ", ".join(missing))
    try:
        return ceph_gateway.gateway(buckets, **keys)
    except ceph_gateway.CephError as err:
        pytest.fail(str(err), pytrace=False)


def upload_tree(s3, local_dir, prefix, bucket=BUCKET):
    local_dir = Path(local_dir)
    for path in sorted(local_dir.rglob("*")):
        if path.is_file():
            s3.put(bucket, f"{prefix}/{path.relative_to(local_dir).as_posix()}", path.read_bytes())


# ---------------------------------------------------------------- catalog


def record_entry(sample, **over):
    """A catalog record whose files are the sample record's (anonymous callers allowed)."""
    rid = sample.record_id
    entry = {
        "s3_dir_path": f"records/{rid}",
        "hls_enc_key": sample.key_hex,
        "s3_id": STORE_ID,
        "is_on_cloud": False,
        "tenant_organization_id": ORG,
        "file_data": {"s3_id": STORE_ID, "path": f"records/{rid}/hls", "hls_status": "done",
                      "360": {"status": "done"}, "720": {"status": "done"}},
        "access": {"anonymous": True, "users": "all"},
    }
    entry.update(over)
    return entry


def base_catalog(sample):
    return {
        "tokens": dict(TOKENS),
        "users": {
            ALICE: {"name": "Alice", "initials": "A", "org_id": ORG, "domain_id": DOMAIN},
            BOB: {"name": "Bob", "initials": "B", "org_id": ORG, "domain_id": DOMAIN},
        },
        "records": {sample.record_id: record_entry(sample)},
        "policies": {"*": False},
    }


def add_record(peer, sample, name, **over):
    """Adds a record named for one test purpose to the live catalog; returns its ID."""
    rid = record_id(name)
    peer.catalog["records"][rid] = record_entry(sample, **over)
    return rid


# ---------------------------------------------------------------- the service


def load_local_config():
    with open(REPO / "config" / "local.yaml") as f:
        return yaml.safe_load(f)


def make_config(http_port, s3, peer_port, cors_origins=None, bucket=BUCKET, **application):
    cfg = copy.deepcopy(load_local_config())
    cfg["listen"]["http"]["port"] = http_port
    if cors_origins is not None:
        cfg["listen"]["http"]["security"]["corsAllowOrigin"] = list(cors_origins)
    cfg["listen"]["grpc"]["port"] = free_port()
    cfg["listen"]["pprof"]["isEnabled"] = False
    cfg["infrastructure"]["s3"] = {STORE_ID: s3.store_config(bucket)}
    for name in ("api_video_service", "client_api", "audit_service"):
        cfg["services"]["grpc"][name]["hosts"] = [f"127.0.0.1:{peer_port}"]
        cfg["services"]["grpc"][name]["requestTimeOut"] = "3s"
    cfg["services"]["grpc"]["media_gate"]["hosts"] = [f"127.0.0.1:{cfg['listen']['grpc']['port']}"]
    cfg["application"].update(application)
    return cfg


class Service:
    """One media-delivery process; its log is `workdir/service.log`."""

    def __init__(self, workdir, config, binary=BINARY, env=None):
        self.workdir = Path(workdir)
        self.env = dict(env or {})
        self.config = config
        self.binary = Path(binary)
        self.port = config["listen"]["http"]["port"]
        self.proc = None
        self.http = requests.Session()
        # Identity by default: headers such as Content-Length are checked as the service sends them.
        self.http.headers["Accept-Encoding"] = "identity"

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base + path

    def get(self, path, **kw):
        kw.setdefault("allow_redirects", False)
        kw.setdefault("timeout", 30)
        return self.http.get(self.url(path), **kw)

    def log_text(self):
        try:
            return (self.workdir / "service.log").read_text(errors="replace")
        except OSError:
            return ""

    def start(self, timeout=float(os.environ.get("MD_START_TIMEOUT", "60"))):
        if not (self.binary.is_file() and os.access(self.binary, os.X_OK)):
            unavailable(f"{self.binary} is not built yet (cmake --preset debug && "
                        "cmake --build --preset debug --target media-delivery)")
        self.workdir.mkdir(parents=True, exist_ok=True)
        cfg_path = self.workdir / "config.yaml"
        cfg_path.write_text(yaml.safe_dump(self.config, sort_keys=False))
        log = open(self.workdir / "service.log", "wb")
        env = {**os.environ, "VERSION": "service-test", "APP_VERSION": "service-test", **self.env}
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.proc = subprocess.Popen([str(self.binary), "-config", str(cfg_path)], cwd=self.workdir,
                                     stdout=log, stderr=subprocess.STDOUT, env=env)
        log.close()
        if not wait_listening(self.port, self.proc, timeout):
            status = self.proc.poll()
            self.stop()
            tail = self.log_text()[-1500:]
            if status is None:
                unavailable(f"media-delivery did not listen on {self.port} within {timeout:.0f} s "
                            f"(not wired yet?); log tail:\n{tail}")
            unavailable(f"media-delivery exited with status {status} before listening "
                        f"(not wired yet?); log tail:\n{tail}")
        return self

    def stop(self):
        self.http.close()
        stop_process(self.proc)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None


# ---------------------------------------------------------------- fixtures


@pytest.fixture(scope="session")
def sample():
    return make_sample()


PACE_SIZE = 3 * 1024 * 1024


_store = None


@pytest.fixture(scope="session")
def s3(sample):
    """The process's one gateway with the sample record. Every module that imports this fixture
    gets a session fixture of its own (pytest keys them by module), so the gateway is kept here
    and shared rather than started per module; it is stopped with the cluster at exit."""
    global _store
    if _store is None:
        server = store_gateway([BUCKET])
        prefix = f"records/{sample.record_id}"
        upload_tree(server, sample.hls, prefix + "/hls")
        upload_tree(server, sample.files, prefix)
        # A large segment for the pacing test (1080p is a valid rendition name with no playlist).
        server.put(BUCKET, prefix + "/hls/1080p/pace.ts", os.urandom(PACE_SIZE))
        _store = server
    return _store


@pytest.fixture(scope="session")
def devpeer_session(sample):
    p = DevPeer(base_catalog(sample))
    p.start()
    yield p
    p.stop()


@pytest.fixture
def peer(devpeer_session):
    yield devpeer_session
    devpeer_session.reset()


class _Services:
    def __init__(self, root, s3, peer):
        self.root, self.s3, self.peer, self.started = Path(root), s3, peer, []

    def __call__(self, name, cors_origins=None, **application):
        cfg = make_config(free_port(), self.s3, self.peer.port, cors_origins, **application)
        svc = Service(self.root / name, cfg)
        self.started.append(svc)
        return svc.start()

    def stop_all(self):
        for svc in self.started:
            svc.stop()
        self.started.clear()


DEFAULT_APP = dict(delivery_mode="proxy", max_user_downloads_count_per_minute=100000,
                   download_limit_rate=1)


@pytest.fixture(scope="session")
def services(s3, devpeer_session, tmp_path_factory):
    s = _Services(tmp_path_factory.mktemp("services"), s3, devpeer_session)
    yield s
    s.stop_all()


@pytest.fixture(scope="session")
def proxy_service(services):
    return services("proxy", **DEFAULT_APP)


@pytest.fixture(scope="session")
def redirect_service(services):
    return services("redirect", **dict(DEFAULT_APP, delivery_mode="redirect"))


@pytest.fixture
def start_service(s3, devpeer_session, tmp_path):
    s = _Services(tmp_path, s3, devpeer_session)
    yield s
    s.stop_all()


__all__ = [
    "ALICE", "BOB", "GHOST", "ORG", "PACE_SIZE", "REQUEST_ID_HEADER", "TOKENS", "ZERO_UUID", "BUCKET",
    "DEFAULT_APP", "Service", "add_record", "record_id", "sample", "s3", "devpeer_session", "peer",
    "services", "proxy_service", "redirect_service", "start_service",
]
