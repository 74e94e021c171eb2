"""A real s3rver (npm, tests/service/node_modules) for the service tests.

    with S3rver(buckets=["media"]) as s3:
        s3.put("media", "rec/hls/index.m3u8", b"#EXTM3U\\n")
        config["infrastructure"]["s3"]["main"] = s3.store_config("media")

It listens on a free loopback port (the OS picks it), keeps its objects in a temporary
directory, and is stopped by its PID. Requests made here are signed with botocore (SigV4, region
"dc1"); s3rver accepts any signature from the access key "S3RVER".
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
S3RVER_JS = os.path.join(HERE, "node_modules", "s3rver", "bin", "s3rver.js")
ACCESS_KEY = "S3RVER"
SECRET_KEY = "S3RVER"
REGION = "dc1"


class S3rver:
    def __init__(self, buckets=("media",), start_timeout=30.0):
        self.buckets = list(buckets)
        self.start_timeout = start_timeout
        self.proc = None
        self.port = None
        self.directory = None

    # ---- lifecycle ---------------------------------------------------------------------

    def start(self):
        if not os.path.exists(S3RVER_JS):
            raise RuntimeError(f"s3rver is not installed (run scripts/setup): {S3RVER_JS}")
        self.directory = tempfile.mkdtemp(prefix="md-s3rver-")
        args = ["node", S3RVER_JS, "-d", self.directory, "-a", "127.0.0.1", "-p", "0", "-s"]
        for bucket in self.buckets:
            args += ["--configure-bucket", bucket]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        deadline = time.monotonic() + self.start_timeout
        seen = []
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            seen.append(line)
            if "listening on" in line:
                self.port = int(line.strip().rsplit(":", 1)[1])
                break
        if self.port is None:
            self.stop()
            raise RuntimeError("s3rver did not start: " + "".join(seen))
        self._wait_until_answering(deadline)
        return self

    def _wait_until_answering(self, deadline):
        while True:
            try:
                urllib.request.urlopen(f"{self.endpoint}/", timeout=2).close()
                return
            except urllib.error.HTTPError:
                return  # any HTTP answer will do
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                os.kill(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()
            if self.proc.stdout:
                self.proc.stdout.close()
            self.proc = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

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
            "accessKey": ACCESS_KEY,
            "secretKey": SECRET_KEY,
            "bucketName": bucket,
            "useSSL": False,
            "insecureSkipVerify": False,
            "storePrivateKey": "",
            "storePublicKey": "",
        }

    # ---- objects -----------------------------------------------------------------------

    def _request(self, method, bucket, key, body=b"", query=""):
        from botocore.auth import S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        from urllib.parse import quote

        url = f"{self.endpoint}/{bucket}"
        if key:
            url += "/" + quote(key, safe="/~")
        if query:
            url += "?" + query
        req = AWSRequest(method=method, url=url, data=body)
        S3SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "s3", REGION).add_auth(req)
        prepared = urllib.request.Request(url, data=body if method == "PUT" else None,
                                          method=method, headers=dict(req.headers.items()))
        try:
            with urllib.request.urlopen(prepared, timeout=10) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as err:
            return err.code, err.read()

    def put(self, bucket, key, data):
        if isinstance(data, str):
            data = data.encode()
        status, body = self._request("PUT", bucket, key, data)
        if status != 200:
            raise RuntimeError(f"put {bucket}/{key}: {status} {body[:200]!r}")

    def get(self, bucket, key):
        """The object's bytes, or None when it does not exist."""
        status, body = self._request("GET", bucket, key)
        if status == 404:
            return None
        if status != 200:
            raise RuntimeError(f"get {bucket}/{key}: {status} {body[:200]!r}")
        return body

    def exists(self, bucket, key):
        return self.get(bucket, key) is not None

    def delete(self, bucket, key):
        status, body = self._request("DELETE", bucket, key)
        if status not in (200, 204):
            raise RuntimeError(f"delete {bucket}/{key}: {status} {body[:200]!r}")

    # ---- bucket settings ---------------------------------------------------------------

    def set_cors(self, bucket, rules_xml):
        """Sets the bucket's CORS rules (the S3 CORSConfiguration document)."""
        status, body = self._request("PUT", bucket, "", rules_xml.encode(), query="cors")
        if status != 200:
            raise RuntimeError(f"put cors of {bucket}: {status} {body[:200]!r}")

    def clear_cors(self, bucket):
        status, body = self._request("DELETE", bucket, "", query="cors")
        if status not in (200, 204):
            raise RuntimeError(f"delete cors of {bucket}: {status} {body[:200]!r}")
