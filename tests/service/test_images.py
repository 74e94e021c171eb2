"""Images end to end: record previews and sprites, channel logos and banners, playlist previews and
ad banners, served by the real binary from the Ceph object gateway with the development peer as the
video API."""

import uuid

import grpc
import pytest

from stack import (  # noqa: F401 (fixtures are used by name)
    BUCKET, DEFAULT_APP, STORE_ID, add_record, devpeer_session, peer, proxy_service, s3, sample,
    services)
from test_hls import EN, check_error, headers_for

CACHE_CONTROL = "max-age=3600, immutable"
BROWSER_ENCODINGS = "gzip, deflate, br"


def ident(name):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "md-test-image:" + name))


# Every size of every kind has its own object, so that the bytes tell which one was served.
KINDS = {
    # kind: (sizes, file ending, content type)
    "preview": (("360", "720", "1080"), "jpg", "image/jpeg"),
    "logo": (("32", "64", "128"), "png", "image/png"),
    "banner": (("148", "296"), "webp", "image/webp"),
    "playlist": (("360", "720", "1080"), "jpeg", "image/jpeg"),
}
PREVIEW, LOGO, BANNER = ident("preview"), ident("logo"), ident("banner")
PL_PREVIEW, PL_CURRENT = ident("playlist preview"), ident("playlist current")
INCOMPLETE = ident("incomplete")  # an image document without its larger sizes
CHANNEL, PLAYLIST = ident("channel"), ident("playlist")
AD, AD_EMPTY, AD_OBJECT = ident("ad"), ident("ad without documents"), ident("ad object")


def object_key(kind, size):
    return f"images/{kind}/{size}.{KINDS[kind][1]}"


def object_bytes(kind, size):
    return f"{kind}-{size}-".encode() * 40


def doc(kind, sizes=None):
    sizes = sizes or KINDS[kind][0]
    return {"s3_id": STORE_ID, "file_path": f"images/{kind}/source", "blur_hash": "x",
            "metadata": {"mime_type": "image/png", "size": 1, "aspect_ratio": 1.5},
            "derivatives": {s: {"file_path": object_key(kind, s), "size": 1} for s in sizes}}


@pytest.fixture(scope="module")
def images(s3, devpeer_session, sample):
    for kind, (sizes, _, _) in KINDS.items():
        for size in sizes:
            s3.put(BUCKET, object_key(kind, size), object_bytes(kind, size))
    s3.put(BUCKET, f"ad_banners/{AD}/object_id/{AD_OBJECT}/banner_type/top/720.webp",
           b"RIFF....WEBPVP8 ad")
    c = devpeer_session.catalog
    c["images"].update({PREVIEW: doc("preview"), LOGO: doc("logo"), BANNER: doc("banner"),
                        PL_PREVIEW: doc("playlist"), PL_CURRENT: doc("playlist"),
                        INCOMPLETE: doc("preview", ["360"])})
    c["channels"][CHANNEL] = {"access": {"anonymous": True, "users": "all"}}
    c["playlists"][PLAYLIST] = {"channel_id": CHANNEL, "preview": PL_CURRENT}
    c["ad_banners"].update({
        AD: {"banner_data": [{"s3_id": STORE_ID}, {"s3_id": "nowhere"}], "object_id": AD_OBJECT},
        AD_EMPTY: {"banner_data": [], "object_id": AD_OBJECT},
    })
    return c


def channel_with_access(peer, name, **access):
    cid = ident("channel " + name)
    peer.catalog["channels"][cid] = {"access": access or {"anonymous": True, "users": "all"}}
    return cid


def playlist_of(peer, name, channel):
    pid = ident("playlist " + name)
    peer.catalog["playlists"][pid] = {"channel_id": channel, "preview": PL_CURRENT}
    return pid


# ------------------------------------------------------------------ successful answers

# (route, kind, size served, "Content-Length" present)
SERVED = [
    ("/v2/records/{rid}/previews/{PREVIEW}/min", "preview", "360", True),
    ("/v2/records/{rid}/previews/{PREVIEW}/original", "preview", "1080", False),
    ("/v2/records/{rid}/previews/{PREVIEW}/720", "preview", "720", False),
    ("/v2/channels/{CHANNEL}/logo/{LOGO}/min", "logo", "32", True),
    ("/v2/channels/{CHANNEL}/logo/{LOGO}/original", "logo", "128", True),
    ("/v2/channels/{CHANNEL}/logo/{LOGO}/64", "logo", "64", True),
    ("/v2/channels/{CHANNEL}/banner/{BANNER}/min", "banner", "148", True),
    ("/v2/channels/{CHANNEL}/banner/{BANNER}/original", "banner", "296", True),
    ("/v2/channels/{CHANNEL}/banner/{BANNER}/148", "banner", "148", True),
    ("/v2/playlists/{PLAYLIST}/preview/1080", "playlist", "1080", False),
    ("/v2/playlists/{PLAYLIST}/preview/{PL_PREVIEW}/360", "playlist", "360", False),
]


def fill(route, sample):
    return route.format(rid=sample.record_id, PREVIEW=PREVIEW, CHANNEL=CHANNEL, LOGO=LOGO,
                        BANNER=BANNER, PLAYLIST=PLAYLIST, PL_PREVIEW=PL_PREVIEW)


@pytest.mark.parametrize("row", SERVED, ids=[r[0].split("/", 3)[2] + " " + r[1] + " " + r[2]
                                             for r in SERVED])
def test_each_kind_serves_its_size_with_its_headers(row, images, proxy_service, sample):
    route, kind, size, with_length = row
    # Browsers always offer gzip: images go as stored all the same.
    r = proxy_service.get(fill(route, sample), headers={"Accept-Encoding": BROWSER_ENCODINGS})
    assert r.status_code == 200, r.text
    assert r.content == object_bytes(kind, size)
    assert "Content-Encoding" not in r.headers
    assert r.headers["Content-Type"] == KINDS[kind][2]
    assert r.headers["Cache-Control"] == CACHE_CONTROL
    assert r.headers["Filename"] == f"{size}.{KINDS[kind][1]}"
    if with_length:
        assert r.headers["Content-Length"] == str(len(object_bytes(kind, size)))
    else:
        assert "Content-Length" not in r.headers and r.headers["Transfer-Encoding"] == "chunked"


def test_sprites_come_from_the_record_sprites_directory(images, proxy_service, peer, sample, s3):
    sprites = f"records/{sample.record_id}/sprites-test"
    for name, body in (("s.jpg", b"JPEG sprite"), ("index.vtt", b"WEBVTT\n\n"), ("s.png", b"PNG")):
        s3.put(BUCKET, f"{sprites}/{name}", body)
    rid = add_record(peer, sample, "sprites", file_data={
        "s3_id": STORE_ID, "path": f"records/{sample.record_id}/hls", "sprites": sprites})
    routes = [f"/v2/records/{rid}/sprites/{{}}",
              f"/v2/records/{rid}/records_files/{ident('any row')}/sprites/{{}}",
              f"/v2/records/{rid}/records_file/{ident('any row')}/sprites/{{}}"]
    for route in routes:
        for name, body, ctype in (("s.jpg", b"JPEG sprite", "image/jpeg"),
                                  ("index.vtt", b"WEBVTT\n\n", "text/vtt"),
                                  ("s.png", b"PNG", "application/octet-stream")):
            r = proxy_service.get(route.format(name))
            assert r.status_code == 200, r.text
            assert r.content == body
            assert r.headers["Content-Type"] == ctype
            assert r.headers["Cache-Control"] == CACHE_CONTROL
            assert "Content-Length" not in r.headers
    check_error(proxy_service.get(routes[0].format("missing.jpg")), 404, "std", None)


def test_ad_banner_is_read_from_the_key_built_from_the_request(images, proxy_service, peer):
    asked = dict(peer.calls)
    # No token, IDs in capitals: the key holds their canonical text.
    path = (f"/v2/ad_banners/{AD.upper()}/object_id/{AD_OBJECT.upper()}/banner_type/top/720")
    r = proxy_service.get(path, headers={"Accept-Encoding": BROWSER_ENCODINGS})
    assert r.status_code == 200, r.text
    assert r.content == b"RIFF....WEBPVP8 ad"
    assert r.headers["Content-Type"] == "image/webp"
    assert r.headers["Content-Length"] == str(len(b"RIFF....WEBPVP8 ad"))
    assert r.headers["Cache-Control"] == CACHE_CONTROL
    assert "Content-Encoding" not in r.headers
    # Never an access question.
    for method in ("HasAccessToRecord", "HasAccessToChannel", "GetUserIDByToken"):
        assert peer.calls[method] == asked.get(method, 0), method
    # Another size is another key: not stored.
    r = proxy_service.get(path[:-3] + "1080")
    check_error(r, 404, "std", None)


def test_channel_grant_is_shared_with_the_channel_playlists(images, proxy_service, peer):
    cid = channel_with_access(peer, "shared", anonymous=False, users="all")
    pid = playlist_of(peer, "shared", cid)
    alice = headers_for(token="tok-alice")
    before = peer.calls["HasAccessToChannel"]
    assert proxy_service.get(f"/v2/channels/{cid}/logo/{LOGO}/min", headers=alice).status_code == 200
    r = proxy_service.get(f"/v2/playlists/{pid}/preview/720", headers=alice)
    assert r.status_code == 200 and r.content == object_bytes("playlist", "720")
    assert proxy_service.get(f"/v2/channels/{cid}/banner/{BANNER}/296",
                             headers=alice).status_code == 200
    assert peer.calls["HasAccessToChannel"] == before + 1
    # Another user is asked about on their own; a refusal is asked again every time.
    before = peer.calls["HasAccessToChannel"]
    for _ in range(2):
        check_error(proxy_service.get(f"/v2/playlists/{pid}/preview/720"), 403, "std", None)
    assert peer.calls["HasAccessToChannel"] == before + 2


def test_record_preview_access_is_cached_and_the_user_is_sent(images, proxy_service, peer, sample):
    rid = add_record(peer, sample, "preview cache")
    before = peer.calls["HasAccessToRecord"]
    for route in ("min", "original", "720", "min"):
        r = proxy_service.get(f"/v2/records/{rid}/previews/{PREVIEW}/{route}",
                              headers=headers_for(token="tok-alice"))
        assert r.status_code == 200, r.text
    assert peer.calls["HasAccessToRecord"] == before + 1
    asked = peer.requests("GetRecordPreview")[-1]
    assert asked["record_id"] == rid and asked["preview_id"] == PREVIEW
    assert asked["user_id"] == "a11ce000-0000-4000-8000-000000000001"
    # Anonymous: no user ID is sent.
    proxy_service.get(f"/v2/records/{rid}/previews/{PREVIEW}/min")
    assert peer.requests("GetRecordPreview")[-1]["user_id"] == ""


# ------------------------------------------------------------------ failure tables

S = grpc.StatusCode
BAD = "not-a-uuid"
RES = ("неверное разрешение файла", "incorrect file resolution")
NO_RES = ("получение resolution из запроса", "get resolution query param from request")

# (row id, path, peer failure, status, message)
IMAGE_ROWS = [
    # Sizes come before IDs.
    ("preview size before ids", "/v2/records/{BAD}/previews/{BAD}/480", None, 400, RES),
    ("preview bad record", "/v2/records/{BAD}/previews/{PREVIEW}/720", None, 400,
     "validation:RecordID parsing"),
    ("preview bad preview", "/v2/records/{rid}/previews/{BAD}/min", None, 400,
     "validation:PreviewID parsing"),
    ("preview not found", "/v2/records/{rid}/previews/{UNKNOWN}/min", None, 404, "std"),
    ("preview lookup unavailable", "/v2/records/{rid}/previews/{PREVIEW}/min",
     ("GetRecordPreview", S.UNAVAILABLE), 406, "std"),
    ("preview without its size", "/v2/records/{rid}/previews/{INCOMPLETE}/original", None, 404,
     "std"),
    ("sprite empty name", "/v2/records/{BAD}/sprites/", None, 400,
     ("получение filename из запроса", "get filename query param from request")),
    ("sprite bad record", "/v2/records/{BAD}/sprites/s.jpg", None, 400,
     "validation:RecordID parsing"),
    # The channel is checked first.
    ("logo bad channel", "/v2/channels/{BAD}/logo/{BAD}/min", None, 400,
     ("некорректный канал", "incorrect channel")),
    ("logo bad logo", "/v2/channels/{CHANNEL}/logo/{BAD}/64", None, 400,
     ("некорректный логотип", "incorrect logo")),
    ("logo size", "/v2/channels/{CHANNEL}/logo/{LOGO}/148", None, 400, RES),
    ("banner bad banner", "/v2/channels/{CHANNEL}/banner/{BAD}/original", None, 400,
     ("некорректный баннер", "incorrect banner")),
    ("banner 64 after both ids", "/v2/channels/{CHANNEL}/banner/{BANNER}/64", None, 400, RES),
    ("banner unknown channel", "/v2/channels/{UNKNOWN}/banner/{BANNER}/min", None, 404, "std"),
    ("logo not found", "/v2/channels/{CHANNEL}/logo/{UNKNOWN}/min", None, 404, "std"),
    ("logo lookup denied", "/v2/channels/{CHANNEL}/logo/{LOGO}/min",
     ("GetChannelLogo", S.PERMISSION_DENIED), 403, "std"),
    ("playlist size", "/v2/playlists/{BAD}/preview/64", None, 400, RES),
    ("playlist empty size", "/v2/playlists/{PLAYLIST}/preview/{PL_PREVIEW}/", None, 400, NO_RES),
    ("playlist bad id", "/v2/playlists/{BAD}/preview/360", None, 400,
     "validation:PlaylistID parsing"),
    ("playlist bad preview", "/v2/playlists/{PLAYLIST}/preview/{BAD}/360", None, 400,
     "validation:PreviewID parsing"),
    ("playlist unknown", "/v2/playlists/{UNKNOWN}/preview/360", None, 404, "std"),
    ("playlist lookup unavailable", "/v2/playlists/{PLAYLIST}/preview/360",
     ("GetPlaylistByID", S.UNAVAILABLE), 406, "std"),
    ("ad bad banner", "/v2/ad_banners/{BAD}/object_id/{AD_OBJECT}/banner_type/top/720", None, 400,
     "validation:RecordID parsing"),
    ("ad bad object", "/v2/ad_banners/{AD}/object_id/{BAD}/banner_type/top/720", None, 400,
     "validation:PreviewID parsing"),
    ("ad unknown", "/v2/ad_banners/{UNKNOWN}/object_id/{AD_OBJECT}/banner_type/top/720", None, 500,
     "std"),
    ("ad without image documents",
     "/v2/ad_banners/{AD_EMPTY}/object_id/{AD_OBJECT}/banner_type/top/720", None, 404, "std"),
]


@pytest.mark.parametrize("row", IMAGE_ROWS, ids=[r[0] for r in IMAGE_ROWS])
def test_image_failures(row, images, proxy_service, peer, sample):
    row_id, route, fail, status, message = row
    path = route.format(BAD=BAD, rid=sample.record_id, PREVIEW=PREVIEW, CHANNEL=CHANNEL,
                        LOGO=LOGO, BANNER=BANNER, PLAYLIST=PLAYLIST, PL_PREVIEW=PL_PREVIEW,
                        INCOMPLETE=INCOMPLETE, AD=AD, AD_EMPTY=AD_EMPTY, AD_OBJECT=AD_OBJECT,
                        UNKNOWN=ident("unknown"))
    if fail:
        peer.fail(*fail)
    try:
        for lang in (None, EN):
            check_error(proxy_service.get(path, headers=headers_for(lang)), status, message, lang)
    finally:
        peer.reset()
