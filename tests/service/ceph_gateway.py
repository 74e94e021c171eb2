"""A real object store for the service tests: Ceph's object gateway on one node.

    s3 = ceph_gateway.gateway(["media"])
    s3.put("media", "rec/hls/index.m3u8", b"#EXTM3U\\n")
    config["infrastructure"]["s3"]["main"] = s3.store_config("media")

One monitor, one OSD on `memstore` (RAM, capped) and radosgw, on loopback ports below the
ephemeral range, with their data, sockets and logs under one temporary directory. Unlike s3rver
the gateway verifies every SigV4 signature, payload hash and presigned URL, and answers ranges and
conditions as S3 does, so what the service sends is checked by a store that would refuse it.

The cluster (~3 s to start) is shared by a whole test session: `gateway()` brings it up on first
use. Each further gateway on it (~0.3 s) has its own port, and its own user when given other
keys, for tests that stop their store or rotate its keys; bucket names are shared by the cluster.
Every daemon is our child, in its own process group, told to end with us (PR_SET_PDEATHSIG), and
stopped by its PID at exit (atexit), so no daemon outlives a test run, however it ends.

Requests made from here are signed with botocore, as the service signs them (region "dc1").
`python3 tests/service/ceph_gateway.py [--port P] [--access-key K --secret-key S] [bucket…]` brings
one up by hand (scripts/run-local does) and prints its address; MD_CEPH_KEEP=1 keeps the temporary
directory (the daemons' logs) after the end.
"""

import atexit
import base64
import ctypes
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid
from urllib.parse import quote

ACCESS_KEY = "MDTESTACCESSKEY00001"
SECRET_KEY = "md-test-secret-key-verified-by-the-gateway"
REGION = "dc1"
TOOLS = ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph")
# The OSD keeps every object in RAM; this caps it (the tests store a few tens of MiB at most).
MEMSTORE_BYTES = 1 << 30
START_TIMEOUT = float(os.environ.get("MD_CEPH_START_TIMEOUT", "120"))


class CephError(RuntimeError):
    pass


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


def _free_port():
    """A free loopback port below the ephemeral range (a daemon is told its port up front)."""
    from conftest import free_port
    return free_port()


def _die_with_parent():
    """Runs in the child before exec: a process group of its own, SIGTERM when we end."""
    os.setpgid(0, 0)
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _stop_pid(proc, timeout=10):
    """Ends one daemon we started, by its PID's process group: SIGTERM, then SIGKILL."""
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 5)):
        if proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


class CephCluster:
    """A monitor and a memstore OSD under a temporary directory; started once, stopped by PID."""

    def __init__(self, start_timeout=START_TIMEOUT):
        self.start_timeout = start_timeout
        self.root = tempfile.mkdtemp(prefix="md-ceph-")
        self.conf = os.path.join(self.root, "ceph.conf")
        self.fsid = str(uuid.uuid4())
        self.procs = {}  # daemon name -> Popen
        self.gateways = []
        self._lock = threading.Lock()
        self._gateways_made = 0

    # ---- files, tools and daemons ------------------------------------------------------

    def _path(self, *parts):
        return os.path.join(self.root, *parts)

    def _write_conf(self, mon_v2, mon_v1):
        r = self.root
        # Short paxos intervals: every pool radosgw creates at its first start waits for a map
        # proposal, which takes ~9 s with the default 1 s interval and ~1 s with these.
        text = f"""[global]
fsid = {self.fsid}
mon host = [v2:127.0.0.1:{mon_v2},v1:127.0.0.1:{mon_v1}]
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
ms bind ipv6 = false
public addr = 127.0.0.1
run dir = {r}/run
admin socket = {r}/run/$name.asok
log file = {r}/log/$name.log
pid file = {r}/run/$name.pid
keyring = /dev/null
log to stderr = false
err to stderr = true
mon cluster log file = {r}/log/cluster.log
crash dir = {r}/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 512

[mon]
mon data = {r}/mon/$name
mon initial members = a
paxos propose interval = 0.1
paxos min wait = 0.01

[osd]
osd data = {r}/osd/$id
osd objectstore = memstore
memstore device bytes = {MEMSTORE_BYTES}
osd op num shards = 1
osd op num threads per shard = 2
osd mon shutdown timeout = 1

[client]
rgw data = {r}/rgw/$name
rgw enable usage log = false
rgw thread pool size = 64
"""
        with open(self.conf, "w") as f:
            f.write(text)

    def command(self, *args, timeout=60, check=True):
        """Runs one of the cluster's tools against this cluster; returns its stdout."""
        proc = subprocess.run([args[0], "-c", self.conf, *args[1:]], capture_output=True,
                              text=True, timeout=timeout, preexec_fn=_die_with_parent)
        if check and proc.returncode != 0:
            raise CephError(f"{' '.join(args)} failed ({proc.returncode}):\n"
                            f"{proc.stdout[-2000:]}{proc.stderr[-2000:]}")
        return proc.stdout

    def spawn(self, name, *args):
        """Starts a daemon in the foreground as our child; its output goes to log/<name>.out."""
        with open(self._path("log", f"{name}.out"), "ab") as out:
            proc = subprocess.Popen([args[0], "-f", "-c", self.conf, *args[1:]],
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.procs[name] = proc
        return proc

    def logs(self, limit=3000):
        """The tails of the daemons' logs, for an error message."""
        parts = []
        log_dir = self._path("log")
        for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
            try:
                with open(os.path.join(log_dir, name), errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            if text.strip():
                parts.append(f"--- {self._path('log', name)} (end)\n{text[-limit:]}")
        return "\n".join(parts)

    def wait(self, what, ready, watched, deadline):
        """Until ready() is true; a CephError with the daemons' logs when a watched daemon ends or
        the deadline passes."""
        while True:
            for name in watched:
                proc = self.procs.get(name)
                if proc is not None and proc.poll() is not None:
                    raise CephError(f"{name} exited with status {proc.returncode} while waiting "
                                    f"for {what}\n{self.logs()}")
            try:
                if ready():
                    return
            except (CephError, subprocess.SubprocessError, OSError, ValueError):
                pass
            if time.monotonic() > deadline:
                raise CephError(f"no {what} within {self.start_timeout:.0f} s\n{self.logs()}")
            time.sleep(0.1)

    # ---- lifecycle ---------------------------------------------------------------------

    def start(self):
        missing = missing_tools()
        if missing:
            raise CephError("Ceph is not installed (run scripts/setup): missing " + ", ".join(missing))
        _live.append(self)
        try:
            self._start(time.monotonic() + self.start_timeout)
        except (CephError, subprocess.SubprocessError, OSError) as err:
            if isinstance(err, subprocess.CalledProcessError):
                err = f"{err}: {err.stderr.decode(errors='replace')[-2000:]}\n{self.logs()}"
            self.stop()
            raise CephError(f"Ceph did not start: {err}") from None
        return self

    def _start(self, deadline):
        for d in ("run", "log", "mon", "osd/0", "rgw", "crash"):
            os.makedirs(self._path(d), exist_ok=True)
        mon_v2, mon_v1 = _free_port(), _free_port()
        self._write_conf(mon_v2, mon_v1)
        monmap = self._path("monmap")
        subprocess.run(["monmaptool", "--create", "--fsid", self.fsid, "--addv", "a",
                        f"[v2:127.0.0.1:{mon_v2},v1:127.0.0.1:{mon_v1}]", monmap],
                       check=True, capture_output=True, timeout=30)
        self.command("ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap)
        self.spawn("mon.a", "ceph-mon", "-i", "a")
        self.wait("the monitor", lambda: _listening(mon_v2), ["mon.a"], deadline)

        osd_uuid = str(uuid.uuid4())
        osd_id = self.command("ceph", "osd", "new", osd_uuid, timeout=30).strip()
        if osd_id != "0":
            raise CephError(f"unexpected OSD id {osd_id!r}")
        self.command("ceph-osd", "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)
        self.spawn("osd.0", "ceph-osd", "-i", "0")
        self.wait("the OSD up", self._osd_up, ["mon.a", "osd.0"], deadline)

    def _osd_up(self):
        dump = json.loads(self.command("ceph", "osd", "dump", "-f", "json", timeout=10))
        return any(o["osd"] == 0 and o["up"] == 1 for o in dump["osds"])

    def gateway(self, buckets=("media",), access_key=ACCESS_KEY, secret_key=SECRET_KEY,
                port=None):
        """A started radosgw on this cluster (on `port`, or a free one) whose user (made when
        missing) owns `buckets` (made when missing)."""
        with self._lock:
            self._gateways_made += 1
            name = f"rgw{self._gateways_made}"
        return CephGateway(self, name, buckets, access_key, secret_key).start(port)

    def stop(self):
        """Stops the gateways, then the OSD, the monitor last; removes the directory."""
        for gw in list(self.gateways):
            gw.stop()
        for name in sorted(self.procs, key=lambda n: n.startswith("mon")):
            _stop_pid(self.procs[name])
        self.procs.clear()
        if os.environ.get("MD_CEPH_KEEP") != "1":
            shutil.rmtree(self.root, ignore_errors=True)
        if self in _live:
            _live.remove(self)


class CephGateway:
    """One radosgw of a CephCluster: its address, its user's keys and buckets, and signed
    requests; store_config(), put/get/exists/delete and set_cors, as the tests use them."""

    def __init__(self, cluster, name, buckets, access_key, secret_key):
        self.cluster = cluster
        self.name = name
        self.buckets = list(buckets)
        self.access_key = access_key
        self.secret_key = secret_key
        self.port = None
        self.proc = None

    # ---- lifecycle ---------------------------------------------------------------------

    def start(self, port=None, attempts=3):
        """Starts radosgw on `port` or a free port (another one if that was taken meanwhile),
        then makes the user and the buckets."""
        deadline = time.monotonic() + self.cluster.start_timeout
        if port:
            attempts = 1
        for attempt in range(attempts):
            self.port = port or _free_port()
            try:
                self._run(deadline)
                break
            except CephError:
                self.stop()
                if attempt + 1 == attempts or time.monotonic() > deadline:
                    raise
        try:
            self._ensure_user()
            for bucket in self.buckets:
                self.create_bucket(bucket)
        except (CephError, OSError, subprocess.SubprocessError):
            self.stop()
            raise
        return self

    def _run(self, deadline):
        c = self.cluster
        daemon = f"rgw.{self.name}"
        self.proc = c.spawn(daemon, "radosgw", "-n", f"client.{self.name}",
                            "--rgw-frontends", f"beast endpoint=127.0.0.1:{self.port}")
        c.gateways.append(self)
        c.wait(f"the gateway on port {self.port}", self._answering, ["mon.a", "osd.0", daemon],
               deadline)

    def _answering(self):
        try:
            urllib.request.urlopen(f"{self.endpoint}/", timeout=2).close()
        except urllib.error.HTTPError:
            pass  # any HTTP answer will do
        return True

    def stop(self):
        if self.proc is not None:
            _stop_pid(self.proc)
            self.cluster.procs.pop(f"rgw.{self.name}", None)
            self.proc = None
        if self in self.cluster.gateways:
            self.cluster.gateways.remove(self)

    def restart(self):
        """Starts the stopped gateway again on its port (the OSD has kept its objects)."""
        self._run(time.monotonic() + self.cluster.start_timeout)
        return self

    # ---- the user ----------------------------------------------------------------------

    @property
    def uid(self):
        return "md-" + self.access_key.lower()

    def _ensure_user(self):
        out = self.cluster.command("radosgw-admin", "user", "info", "--uid", self.uid, check=False)
        if '"user_id"' in out:
            return
        self.cluster.command("radosgw-admin", "user", "create", "--uid", self.uid,
                             "--display-name", self.uid, "--access-key", self.access_key,
                             "--secret-key", self.secret_key)

    def rotate_secret(self, secret):
        """Gives the user's access key another secret in the store, as an operator rotating keys
        would (at once: the gateway is told); requests from here still sign with `secret_key`."""
        self.cluster.command("radosgw-admin", "key", "create", "--uid", self.uid,
                             "--access-key", self.access_key, "--secret-key", secret)

    # ---- addresses and configuration ---------------------------------------------------

    @property
    def host(self):
        """host:port, as the service's `infrastructure.s3.<id>.host` wants it."""
        return f"127.0.0.1:{self.port}"

    @property
    def endpoint(self):
        return f"http://{self.host}"

    def store_config(self, bucket):
        """One entry of the service's `infrastructure.s3` map."""
        return {
            "host": self.host,
            "accessKey": self.access_key,
            "secretKey": self.secret_key,
            "bucketName": bucket,
            "useSSL": False,
            "insecureSkipVerify": False,
            "storePrivateKey": "",
            "storePublicKey": "",
        }

    # ---- requests ----------------------------------------------------------------------

    def request(self, method, bucket, key="", body=b"", query="", headers=None):
        """One request signed with `secret_key`; returns (status, headers, body)."""
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials

        url = f"{self.endpoint}/{bucket}"
        if key:
            url += "/" + quote(key, safe="/~")
        if query:
            url += "?" + query
        req = AWSRequest(method=method, url=url, data=body, headers=dict(headers or {}))
        S3SigV4Auth(Credentials(self.access_key, self.secret_key), "s3", REGION).add_auth(req)
        prepared = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None,
                                          method=method, headers=dict(req.headers.items()))
        try:
            with urllib.request.urlopen(prepared, timeout=30) as resp:
                return resp.status, dict(resp.headers.items()), resp.read()
        except urllib.error.HTTPError as err:
            return err.code, dict(err.headers.items()), err.read()

    def create_bucket(self, bucket):
        status, _, body = self.request("PUT", bucket)
        if status != 200 and b"BucketAlreadyOwnedByYou" not in body:
            raise CephError(f"create bucket {bucket}: {status} {body[:300]!r}")

    def put(self, bucket, key, data):
        if isinstance(data, str):
            data = data.encode()
        status, _, body = self.request("PUT", bucket, key, data)
        if status != 200:
            raise RuntimeError(f"put {bucket}/{key}: {status} {body[:200]!r}")

    def get(self, bucket, key):
        """The object's bytes, or None when it does not exist."""
        status, _, body = self.request("GET", bucket, key)
        if status == 404:
            return None
        if status != 200:
            raise RuntimeError(f"get {bucket}/{key}: {status} {body[:200]!r}")
        return body

    def exists(self, bucket, key):
        status, _, _ = self.request("HEAD", bucket, key)
        if status not in (200, 404):
            raise RuntimeError(f"head {bucket}/{key}: {status}")
        return status == 200

    def delete(self, bucket, key):
        status, _, body = self.request("DELETE", bucket, key)
        if status not in (200, 204):
            raise RuntimeError(f"delete {bucket}/{key}: {status} {body[:200]!r}")

    def set_cors(self, bucket, rules_xml):
        """Sets the bucket's CORS rules (the S3 CORSConfiguration document)."""
        body = rules_xml.encode()
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
        status, _, data = self.request("PUT", bucket, "", body, query="cors",
                                       headers={"Content-MD5": md5})
        if status != 200:
            raise RuntimeError(f"put cors of {bucket}: {status} {data[:200]!r}")

    def clear_cors(self, bucket):
        status, _, body = self.request("DELETE", bucket, "", query="cors")
        if status not in (200, 204):
            raise RuntimeError(f"delete cors of {bucket}: {status} {body[:200]!r}")


# ---- the process's cluster -----------------------------------------------------------------

_live = []  # clusters started by this process, stopped at its exit
_session = None
_session_error = None
_session_lock = threading.Lock()


@atexit.register
def _stop_all():
    for cluster in list(_live):
        cluster.stop()


def session_cluster():
    """The cluster this process shares, started on first use; a start that failed is not tried
    again (CephError with the first failure)."""
    global _session, _session_error
    with _session_lock:
        if _session_error is not None:
            raise CephError(f"(failed before) {_session_error}")
        if _session is None:
            try:
                _session = CephCluster().start()
            except CephError as err:
                _session_error = err
                raise
        return _session


def gateway(buckets=("media",), **keys):
    """A new gateway on the process's cluster (keys: access_key, secret_key, port)."""
    return session_cluster().gateway(buckets, **keys)


def main():
    import argparse

    p = argparse.ArgumentParser(description="A one-node Ceph object gateway until Ctrl-C or "
                                "SIGTERM; objects are kept in RAM and dropped at the end.")
    p.add_argument("buckets", nargs="*", default=["media"])
    p.add_argument("--port", type=int, help="the gateway's port (default: a free one)")
    p.add_argument("--access-key", default=ACCESS_KEY)
    p.add_argument("--secret-key", default=SECRET_KEY)
    a = p.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # the daemons are stopped at exit
    t0 = time.monotonic()
    try:
        gw = gateway(a.buckets, access_key=a.access_key, secret_key=a.secret_key, port=a.port)
    except CephError as err:
        print(err, file=sys.stderr)
        return 1
    print(f"gateway {gw.endpoint} up in {time.monotonic() - t0:.1f} s; buckets "
          f"{', '.join(a.buckets)}; data and logs under {gw.cluster.root}", flush=True)
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
