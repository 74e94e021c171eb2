"""A small S3 endpoint whose objects are made up as they are sent, for the service tests that need
objects far larger than a test should keep (a gibibyte), a store that cuts a body off midway, or a
store whose keys change while the service runs.

    with GenStore() as store:
        store.objects["big/huge.ts"] = Obj(1 << 30)
        config["infrastructure"]["s3"]["gen"] = store.store_config()

It answers HEAD of its bucket and of its objects and GET of its objects (which may also fail with a
given status, drip a byte at a time, or come in chunks), checks SigV4 signatures
of GET with its current secret key (a changed key answers 403 "SignatureDoesNotMatch", as a store
does after its keys were rotated), and notes for every object how many body bytes it has handed to
the socket so far and whether the reader went away before the end. It listens on a free loopback
port and serves in threads of this process.
"""

import hashlib
import hmac
import random
import socket
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

ACCESS_KEY = "GENSTORE"
SECRET_KEY = "GENSTORE-SECRET"
REGION = "dc1"
BUCKET = "media"
# The content repeats with a period that is no power of two, so that a piece lost, doubled or
# shifted anywhere changes the digest.
_PERIOD = 1_048_573
_BLOCK = random.Random(7).randbytes(_PERIOD)
_SEND = 256 * 1024


def content(offset, n):
    """n bytes of every object's content from `offset` on."""
    out = bytearray()
    while n > 0:
        start = offset % _PERIOD
        take = min(n, _PERIOD - start)
        out += _BLOCK[start:start + take]
        offset += take
        n -= take
    return bytes(out)


def digest(size):
    h = hashlib.sha256()
    for off in range(0, size, 8 * _PERIOD):
        h.update(content(off, min(8 * _PERIOD, size - off)))
    return h.hexdigest()


@dataclass
class Obj:
    size: int
    cut_at: int = None  # the body stops after this many bytes and the connection is closed
    status: int = None  # GET answers this status with an S3 error document instead
    drip: float = None  # seconds between the body's bytes, sent one at a time
    drip_from: int = 0  # with drip: the bytes before this offset go at once
    chunked: bool = False  # the body in chunks, without a Content-Length


def _sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def _signature_ok(handler, secret):
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    scope = parts["Credential"].split("/", 1)[1]
    signed = parts["SignedHeaders"].split(";")
    url = urlsplit(handler.path)
    canonical_headers = "".join(f"{h}:{handler.headers.get(h, '').strip()}\n" for h in signed)
    canonical = "\n".join([handler.command, url.path, url.query, canonical_headers,
                           parts["SignedHeaders"], handler.headers.get("x-amz-content-sha256", "")])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", handler.headers.get("x-amz-date", ""), scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    date, region, service, _ = scope.split("/")
    key = _sign(("AWS4" + secret).encode(), date)
    for part in (region, service, "aws4_request"):
        key = _sign(key, part)
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, parts.get("Signature", ""))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.server.store.connections.add(self.connection)

    def finish(self):
        self.server.store.connections.discard(self.connection)
        super().finish()

    def _error(self, status, code, message):
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
                f"<Message>{message}</Message></Error>").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _target(self):
        path = unquote(urlsplit(self.path).path).lstrip("/")
        bucket, _, key = path.partition("/")
        return bucket, key

    def do_HEAD(self):
        bucket, key = self._target()
        store = self.server.store
        if bucket != store.bucket:
            return self._error(404, "NoSuchBucket", "The specified bucket does not exist.")
        if not key:
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        obj = store.objects.get(key)
        if obj is None:
            return self._error(404, "NoSuchKey", "The specified key does not exist.")
        self.send_response(200)
        self.send_header("Content-Length", str(obj.size))
        self.end_headers()

    def do_GET(self):
        bucket, key = self._target()
        store = self.server.store
        store.requested.append(key)
        if not _signature_ok(self, store.secret_key):
            return self._error(403, "SignatureDoesNotMatch",
                               "The request signature we calculated does not match the signature "
                               "you provided.")
        if bucket != store.bucket:
            return self._error(404, "NoSuchBucket", "The specified bucket does not exist.")
        obj = store.objects.get(key)
        if obj is None:
            return self._error(404, "NoSuchKey", "The specified key does not exist.")
        if obj.status is not None:
            return self._error(obj.status, "InternalError" if obj.status >= 500 else "AccessDenied",
                               f"The store answers {obj.status}.")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if obj.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(obj.size))
        self.end_headers()
        end = obj.size if obj.cut_at is None else min(obj.cut_at, obj.size)
        store.sent[key] = 0
        store.aborted[key] = False
        try:
            off = 0
            while off < end:
                step = 1 if obj.drip and off >= obj.drip_from else _SEND
                if obj.drip and off < obj.drip_from:
                    step = min(step, obj.drip_from - off)
                piece = content(off, min(step, end - off))
                if obj.chunked:
                    piece = b"%x\r\n%s\r\n" % (len(piece), piece)
                self.wfile.write(piece)
                self.wfile.flush()
                off += min(step, end - off)
                store.sent[key] = off
                if obj.drip and off > obj.drip_from:
                    time.sleep(obj.drip)
            if obj.chunked and end == obj.size:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            store.aborted[key] = True
            self.close_connection = True
            return
        if end < obj.size:
            # Cut off: the connection ends in the middle of the body.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


class _Server(ThreadingHTTPServer):
    # Many downloads may dial at once: the default backlog of 5 would delay them by seconds.
    request_queue_size = 1024


class GenStore:
    def __init__(self, bucket=BUCKET):
        self.bucket = bucket
        self.objects = {}
        self.sent = {}
        self.aborted = {}
        self.requested = []  # the keys of every GET, in order
        self.secret_key = SECRET_KEY
        self.connections = set()
        self.server = None
        self.thread = None

    def start(self):
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.store = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        """Stops listening and ends the connections kept alive, as a store that goes down."""
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            for conn in list(self.connections):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def host(self):
        return f"127.0.0.1:{self.server.server_address[1]}"

    def store_config(self):
        """One entry of the service's `infrastructure.s3` map."""
        return {"host": self.host, "accessKey": ACCESS_KEY, "secretKey": SECRET_KEY,
                "bucketName": self.bucket, "useSSL": False, "insecureSkipVerify": False,
                "storePrivateKey": "", "storePublicKey": ""}
