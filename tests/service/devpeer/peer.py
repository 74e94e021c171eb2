"""A development peer: the video API, users, policy and audit services on one loopback port.

Answers come from a catalog (a dict, or a YAML/JSON file):

    tokens:                     # access token -> user ID
      tok-alice: 11111111-1111-4111-8111-111111111111
    users:                      # user ID -> details for st_users_service.UsersService/Get
      11111111-1111-4111-8111-111111111111:
        {name: Alice, initials: A, org_id: <uuid>, domain_id: <uuid>, avatar_path: a.png}
    records:                    # record ID -> api_video answers
      0b5e3a52-...:
        s3_dir_path: records/0b5e3a52-...
        hls_enc_key: 8f3a...    # hex text, served by the service as "enc.key"
        source_enc_key: ""      # hex key and IV of encrypted speech-to-text/summary files
        source_enc_iv: ""
        s3_id: media
        is_on_cloud: false
        file_id: <uuid>         # ID of the record-file row; made from the record ID when absent
        file_data: {s3_id: media, path: records/0b5e3a52-.../hls, "1080": {status: done}}
                                # an object (sent as its JSON text) or a string sent as is
        access: {anonymous: true, users: all}   # users: "all" or a list of user IDs
    channels:                   # channel ID -> {is_on_cloud, access} as for records
    images:                     # image ID -> image document (an object sent as its JSON text, or
      7c9e6679-...:             # a string sent as is): record previews, channel logos and
        {s3_id: media, derivatives: {"360": {file_path: p/360.jpg}}}    # banners, playlist previews
    playlists:                  # playlist ID -> {channel_id, preview: image ID of its current one}
    ad_banners:                 # banner ID -> {banner_data: [image documents], object_id, object_type}
    policies:                   # organization ID (or "*") -> emotion labels enabled
      "*": false

Unknown tokens answer UNAUTHENTICATED, unknown users, records, record files, images, playlists
and ad banners NOT_FOUND, and
methods the peer does not implement UNIMPLEMENTED. Access without an "access" entry: every known
user, no anonymous caller.

In tests: DevPeer(catalog).start() returns the port; `calls`, `requests(method)`,
`last_metadata(method)` show what the service asked; `fail()` and `hang()` change answers;
`reset()` clears the switches. Methods are named by their short name ("HasAccessToRecord",
"Get", "GetBoolValue", "Hit"), which is unique across the four services.
"""

import collections
import json
import threading
import time
import uuid
from concurrent import futures

import grpc
from google.protobuf import json_format

from . import stubs

ZERO_UUID = "00000000-0000-0000-0000-000000000000"
SERVICES = ("api_video.Api", "st_users_service.UsersService", "cfgs.Policies",
            "st_audit_service.AuditService")


def load_catalog(path):
    with open(path) as f:
        text = f.read()
    if path.endswith(".json"):
        return json.loads(text)
    import yaml

    return yaml.safe_load(text) or {}


def _norm(catalog):
    """Lower-cases IDs so that lookups match the service's text form of UUIDs."""
    c = dict(catalog or {})
    for section in ("users", "records", "channels", "images", "playlists", "ad_banners"):
        c[section] = {str(k).lower(): (v or {}) for k, v in (c.get(section) or {}).items()}
    c["tokens"] = {str(k): str(v).lower() for k, v in (c.get("tokens") or {}).items()}
    c["policies"] = {str(k).lower(): bool(v) for k, v in (c.get("policies") or {}).items()}
    return c


class _Switch:
    def __init__(self, code=None, details="", hang=None, times=None):
        self.code, self.details, self.hang, self.times = code, details, hang, times


class DevPeer:
    def __init__(self, catalog=None, host="127.0.0.1", port=0, proto_dir=stubs.DEFAULT_PROTO_DIR,
                 log=None):
        self.catalog = _norm(catalog)
        self.host, self.port = host, port
        self._proto_dir = proto_dir
        self._log = log
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._switches = {}
        self._server = None
        self.calls = collections.Counter()
        self._requests = collections.defaultdict(lambda: collections.deque(maxlen=200))
        self._metadata = {}
        self._metadata_pairs = {}
        self.audits = []

    # ---- life cycle ----

    def start(self):
        stubs.load(self._proto_dir)
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                                   options=[("grpc.max_receive_message_length", -1),
                                            ("grpc.max_send_message_length", -1)])
        for name in SERVICES:
            self._server.add_generic_rpc_handlers((self._handler(stubs.service(name)),))
        self.port = self._server.add_insecure_port(f"{self.host}:{self.port}")
        if not self.port:
            raise RuntimeError(f"devpeer: cannot listen on {self.host}")
        self._released.clear()
        self._server.start()
        return self.port

    def stop(self):
        self._released.set()
        if self._server is not None:
            self._server.stop(grace=0).wait(5)
            self._server = None

    def wait(self):
        self._server.wait_for_termination()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    # ---- switches and observations ----

    def fail(self, method, code, details="devpeer: switched to fail", times=None):
        """Answers `method` with the gRPC status `code` (all calls, or the next `times`)."""
        with self._lock:
            self._switches[method] = _Switch(code=code, details=details, times=times)

    def hang(self, method, seconds=None):
        """Holds calls of `method` until reset()/stop(), `seconds` pass, or the caller gives up."""
        with self._lock:
            self._switches[method] = _Switch(hang=seconds if seconds is not None else float("inf"))

    def reset(self, counters=False):
        with self._lock:
            self._switches.clear()
            if counters:
                self.calls.clear()
                self._requests.clear()
                self._metadata.clear()
                self._metadata_pairs.clear()
                self.audits.clear()
        self._released.set()
        self._released = threading.Event()

    def requests(self, method):
        """Requests of `method` seen so far (newest last), as dicts with the .proto field names."""
        with self._lock:
            return list(self._requests[method])

    def last_metadata(self, method):
        """Metadata of the last call of `method` (lower-case keys), or None."""
        with self._lock:
            return self._metadata.get(method)

    def last_metadata_pairs(self, method):
        """Every (key, value) pair of the last call of `method`, in order (repeated keys kept)."""
        with self._lock:
            return self._metadata_pairs.get(method)

    # ---- serving ----

    def _handler(self, service_desc):
        handlers = {}
        for m in service_desc.methods:
            req_cls = stubs.message_class(m.input_type)
            resp_cls = stubs.message_class(m.output_type)
            impl = getattr(self, "_" + m.name, None)
            handlers[m.name] = grpc.unary_unary_rpc_method_handler(
                self._wrap(m.name, impl, resp_cls),
                request_deserializer=req_cls.FromString,
                response_serializer=resp_cls.SerializeToString)
        return grpc.method_handlers_generic_handler(service_desc.full_name, handlers)

    def _wrap(self, name, impl, resp_cls):
        def serve(request, context):
            with self._lock:
                self.calls[name] += 1
                self._requests[name].append(
                    json_format.MessageToDict(request, preserving_proto_field_name=True,
                                              including_default_value_fields=True))
                self._metadata[name] = {k.lower(): v for k, v in context.invocation_metadata()}
                self._metadata_pairs[name] = [(k.lower(), v) for k, v in
                                              context.invocation_metadata()]
                switch = self._switches.get(name)
                if switch is not None and switch.times is not None:
                    switch.times -= 1
                    if switch.times <= 0:
                        del self._switches[name]
                released = self._released
            if self._log:
                self._log(f"{name} {json_format.MessageToJson(request, indent=None)}")
            if switch is not None and switch.hang is not None:
                deadline = time.monotonic() + switch.hang
                while context.is_active() and not released.is_set() and time.monotonic() < deadline:
                    released.wait(0.05)
            if switch is not None and switch.code is not None:
                context.abort(switch.code, switch.details)
            if impl is None:
                context.abort(grpc.StatusCode.UNIMPLEMENTED, f"devpeer: {name} is not implemented")
            return impl(request, context, resp_cls())

        return serve

    # api_video.Api

    def _GetUserIDByToken(self, req, ctx, resp):
        user = self.catalog["tokens"].get(req.token)
        if user is None:
            ctx.abort(grpc.StatusCode.UNAUTHENTICATED, "unknown token")
        resp.user_id = user
        return resp

    def _allowed(self, entry, user_id):
        access = entry.get("access") or {}
        if user_id == ZERO_UUID or not user_id:
            return bool(access.get("anonymous", False))
        users = access.get("users", "all")
        if users == "all":
            return user_id in self.catalog["users"]
        return user_id in {str(u).lower() for u in users}

    def _access(self, section, object_id, user_id, resp, ctx):
        entry = self.catalog[section].get(object_id.lower())
        if entry is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"{section[:-1]} {object_id} not found")
        resp.has_access = self._allowed(entry, user_id.lower())
        resp.is_on_cloud = bool(entry.get("is_on_cloud", False))
        return resp

    def _HasAccessToRecord(self, req, ctx, resp):
        return self._access("records", req.record_id, req.user_id, resp, ctx)

    def _HasAccessToChannel(self, req, ctx, resp):
        return self._access("channels", req.channel_id, req.user_id, resp, ctx)

    def _record(self, record_id, ctx):
        rec = self.catalog["records"].get(record_id.lower())
        if rec is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"record {record_id} not found")
        return rec

    def _GetRecord(self, req, ctx, resp):
        rec = self._record(req.record_id, ctx)
        resp.record_id = req.record_id.lower()
        for field in ("s3_dir_path", "source_enc_key", "source_enc_iv", "hls_enc_key", "s3_id",
                      "tenant_organization_id", "event_id", "name", "description"):
            setattr(resp, field, str(rec.get(field, "") or ""))
        resp.is_on_cloud = bool(rec.get("is_on_cloud", False))
        resp.record_start_at.FromSeconds(int(rec.get("start_at", 1700000000)))
        resp.record_end_at.FromSeconds(int(rec.get("end_at", 1700000007)))
        return resp

    def _GetRecordFileByRecordID(self, req, ctx, resp):
        rec = self._record(req.recordID, ctx)
        data = rec.get("file_data")
        if data is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"no record file for {req.recordID}")
        resp.id = str(rec.get("file_id") or uuid.uuid5(uuid.NAMESPACE_URL, "file:" + req.recordID.lower()))
        resp.record_id = str(rec.get("file_record_id") or req.recordID.lower())
        resp.filedata = data.encode() if isinstance(data, str) else json.dumps(data).encode()
        return resp

    def _GetRecordSprites(self, req, ctx, resp):
        rec = self._record(req.record_id, ctx)
        resp.SpritesS3Path = str(rec.get("sprites_s3_path", ""))
        return resp

    def _image(self, image_id, ctx, resp):
        doc = self.catalog["images"].get(str(image_id).lower())
        if doc is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"image {image_id} not found")
        resp.base_image.id = str(image_id).lower()
        resp.base_image.image_data = doc.encode() if isinstance(doc, str) else json.dumps(doc).encode()
        return resp

    def _GetRecordPreview(self, req, ctx, resp):
        self._record(req.record_id, ctx)
        return self._image(req.preview_id, ctx, resp)

    def _GetChannelLogo(self, req, ctx, resp):
        return self._image(req.logo_id, ctx, resp)

    def _GetChannelBanner(self, req, ctx, resp):
        return self._image(req.banner_id, ctx, resp)

    def _playlist(self, playlist_id, ctx):
        p = self.catalog["playlists"].get(playlist_id.lower())
        if p is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"playlist {playlist_id} not found")
        return p

    def _GetPlaylistByID(self, req, ctx, resp):
        p = self._playlist(req.playlist_id, ctx)
        resp.playlist_id = req.playlist_id.lower()
        resp.user_id = str(p.get("user_id", ZERO_UUID))
        resp.channel_id = str(p["channel_id"])
        resp.name = str(p.get("name", ""))
        resp.created_at.FromSeconds(1700000000)
        return resp

    def _GetPlaylistPreview(self, req, ctx, resp):
        return self._image(self._playlist(req.playlist_id, ctx).get("preview", ""), ctx, resp)

    def _GetPlaylistPreviewByID(self, req, ctx, resp):
        self._playlist(req.playlist_id, ctx)
        return self._image(req.preview_id, ctx, resp)

    def _GetAdBanner(self, req, ctx, resp):
        b = self.catalog["ad_banners"].get(req.id.lower())
        if b is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"ad banner {req.id} not found")
        resp.add_banner.id = req.id.lower()
        resp.add_banner.banner_data = json.dumps(b.get("banner_data", [])).encode()
        resp.add_banner.user_id = str(b.get("user_id", ZERO_UUID))
        resp.add_banner.admin_user_id = str(b.get("admin_user_id", ZERO_UUID))
        resp.add_banner.object_type = str(b.get("object_type", ""))
        resp.add_banner.object_id = str(b.get("object_id", ZERO_UUID))
        return resp

    # st_users_service.UsersService

    def _Get(self, req, ctx, resp):
        user = self.catalog["users"].get(req.UserID.lower())
        if user is None:
            ctx.abort(grpc.StatusCode.NOT_FOUND, f"user {req.UserID} not found")
        resp.ID = req.UserID
        resp.Name = str(user.get("name", ""))
        resp.Initials = str(user.get("initials", ""))
        resp.AvatarPath = str(user.get("avatar_path", ""))
        resp.OrgID = str(user.get("org_id", ZERO_UUID))
        resp.DomainID = str(user.get("domain_id", ZERO_UUID))
        return resp

    # cfgs.Policies

    def _GetBoolValue(self, req, ctx, resp):
        policies = self.catalog["policies"]
        resp.value = policies.get(req.Object.ID.lower(), policies.get("*", False))
        return resp

    # st_audit_service.AuditService

    def _Hit(self, req, ctx, resp):
        with self._lock:
            self.audits.append(json_format.MessageToDict(req, preserving_proto_field_name=True))
        return resp

