"""The service as an origin that browsers, download managers and caches in front can use: byte
ranges, validators and 304, HEAD, the Cache-Control of each kind of answer, Vary,
Content-Disposition and the CORS lists. Against the real binary and the stack's store."""

import os
import time
import uuid

import pytest
import requests

from speech_docs import s2t_record
from stack import *  # noqa: F401,F403
from stack import BUCKET, DEFAULT_APP, STORE_ID, add_record

ORIGIN = "http://player.test"
SIZE = 100_000
BODY = os.urandom(SIZE)
SPRITE = b"JPEG sprite " * 500


def ident(name):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "md-test-origin:" + name))


PREVIEW = ident("preview")
MASTER = b"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n360p.m3u8\n"
VARIANT = b"#EXTM3U\n#EXT-X-TARGETDURATION:2\n360p/big.ts\n#EXT-X-ENDLIST\n"
JSON_FILE = b'{"text": "' + b"a long text that compresses well " * 200 + b'"}'


class Origin:
    """A record whose segment, playlists, files, preview and sprite are objects of its own."""

    def __init__(self, svc, rid):
        self.svc, self.rid = svc, rid
        self.segment = f"/v2/records/{rid}/hls/360p/big.ts"
        self.master = f"/v2/records/{rid}/hls/master_playlist.m3u8"
        self.variant = f"/v2/records/{rid}/hls/360p.m3u8"
        self.key = f"/v1/{rid}/enc.key"
        self.record_file = f"/v1/{rid}/docs%2Fclip.ts"
        self.json_file = f"/v1/{rid}/docs%2Fnotes.json"
        self.image = f"/v2/records/{rid}/previews/{PREVIEW}/720"
        self.sprite = f"/v2/records/{rid}/sprites/s.jpg"

    def get(self, path, **headers):
        return self.svc.get(path, headers=headers)

    def head(self, path, **headers):
        # The service's own session, whose Accept-Encoding is that of `get`.
        return self.svc.http.head(self.svc.url(path), headers=headers, timeout=10)


def store_objects(s3, name):
    base = f"origin/{name}"
    s3.put(BUCKET, f"{base}/hls/360p/big.ts", BODY)
    s3.put(BUCKET, f"{base}/hls/master_playlist.m3u8", MASTER)
    s3.put(BUCKET, f"{base}/hls/360p.m3u8", VARIANT)
    s3.put(BUCKET, f"{base}/dir/docs/clip.ts", BODY)
    s3.put(BUCKET, f"{base}/dir/docs/notes.json", JSON_FILE)
    s3.put(BUCKET, f"{base}/images/720.jpg", BODY)
    s3.put(BUCKET, f"{base}/sprites/s.jpg", SPRITE)
    return base


def origin_record(peer, sample, s3, name, **over):
    base = store_objects(s3, name)
    peer.catalog["images"][PREVIEW] = {
        "s3_id": STORE_ID, "file_path": f"{base}/images/source", "blur_hash": "x",
        "metadata": {"mime_type": "image/jpeg", "size": 1, "aspect_ratio": 1.5},
        "derivatives": {s: {"file_path": f"{base}/images/720.jpg", "size": 1}
                        for s in ("360", "720", "1080")}}
    file_data = {"s3_id": STORE_ID, "path": f"{base}/hls", "hls_status": "done",
                 "360": {"status": "done"}, "720": {"status": "done"},
                 "sprites": f"{base}/sprites"}
    return add_record(peer, sample, "origin " + name, s3_dir_path=f"{base}/dir",
                      file_data=file_data, **over)


@pytest.fixture(scope="module")
def front(services):
    return services("origin", cors_origins=[ORIGIN], **DEFAULT_APP)


@pytest.fixture
def rec(front, peer, sample, s3):
    return Origin(front, origin_record(peer, sample, s3, "main"))


def validators(o, path):
    r = o.get(path)
    assert r.status_code == 200, r.text
    return r.headers["ETag"], r.headers["Last-Modified"]


# ------------------------------------------------------------------ byte ranges

RANGES = [
    # name, Range, status, (first, last) of the body or None for the whole
    ("first", "bytes=0-99", 206, (0, 99)),
    ("middle", "bytes=40000-40999", 206, (40000, 40999)),
    # Most of it goes from the store's socket to the client's in the kernel.
    ("large middle", "bytes=1000-90000", 206, (1000, 90000)),
    ("last byte", f"bytes={SIZE - 1}-{SIZE - 1}", 206, (SIZE - 1, SIZE - 1)),
    ("suffix", "bytes=-500", 206, (SIZE - 500, SIZE - 1)),
    ("open", "bytes=99000-", 206, (99000, SIZE - 1)),
    ("past the end is cut", f"bytes={SIZE - 10}-{SIZE * 3}", 206, (SIZE - 10, SIZE - 1)),
    ("unsatisfiable", f"bytes={SIZE}-", 416, None),
    ("several ranges: the whole", "bytes=0-9,20-29", 200, None),
    ("malformed: the whole", "bytes=9-0", 200, None),
    ("another unit: the whole", "items=0-9", 200, None),
]


@pytest.mark.parametrize("name,range_,status,span", RANGES, ids=[r[0] for r in RANGES])
def test_ranges_of_a_segment(rec, name, range_, status, span):
    r = rec.get(rec.segment, Range=range_)
    assert r.status_code == status, r.text
    assert r.headers["Accept-Ranges"] == "bytes"
    if status == 416:
        assert r.headers["Content-Range"] == f"bytes */{SIZE}"
        assert r.headers["Cache-Control"] == "no-store"
        return
    if span is None:
        assert "Content-Range" not in r.headers
        assert r.content == BODY
        return
    first, last = span
    assert r.headers["Content-Range"] == f"bytes {first}-{last}/{SIZE}"
    assert r.headers["Content-Length"] == str(last - first + 1)
    assert r.content == BODY[first:last + 1]
    # The validators are the object's, whatever part of it is sent.
    assert r.headers["ETag"] and r.headers["Last-Modified"]


@pytest.mark.parametrize("kind", ["record_file", "image", "sprite"])
def test_every_answer_streamed_from_an_object_honours_a_range(rec, kind):
    path = getattr(rec, kind)
    whole = SPRITE if kind == "sprite" else BODY
    r = rec.get(path, Range="bytes=10-19")
    assert r.status_code == 206, r.text
    assert r.headers["Content-Range"] == f"bytes 10-19/{len(whole)}"
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.content == whole[10:20]
    # Sprites go chunked when whole; a part always carries its length.
    assert r.headers["Content-Length"] == "10"


def test_if_range_fresh_gives_the_part_and_stale_the_whole(rec):
    etag, modified = validators(rec, rec.segment)
    cases = [
        (etag, 206),
        (modified, 206),
        ('"an-older-version"', 200),
        ("W/" + etag, 200),  # a weak tag never holds
        ("Mon, 01 Jan 2001 00:00:00 GMT", 200),
    ]
    for if_range, status in cases:
        r = rec.get(rec.segment, Range="bytes=0-99", **{"If-Range": if_range})
        assert r.status_code == status, (if_range, r.status_code)
        assert r.content == (BODY[:100] if status == 206 else BODY), if_range
    # An unsatisfiable range with a stale If-Range: the whole object too.
    r = rec.get(rec.segment, Range=f"bytes={SIZE}-", **{"If-Range": '"old"'})
    assert r.status_code == 200 and r.content == BODY


def test_answers_built_in_memory_ignore_ranges(rec, front, peer, sample, s3):
    r = rec.get(rec.key, Range="bytes=0-3")
    assert r.status_code == 200 and r.content == sample.key
    r = rec.get(rec.master, Range="bytes=0-3")
    assert r.status_code == 200 and r.content == MASTER
    rid, _, _ = s2t_record(peer, s3, sample, "origin-s2t-range")
    r = front.get(f"/v2/records/{rid}/asr/ru/speech_to_text.vtt", headers={"Range": "bytes=0-3"})
    assert r.status_code == 200 and r.content.startswith(b"WEBVTT")
    assert "Accept-Ranges" not in r.headers


# ------------------------------------------------------------------ validators and 304


@pytest.mark.parametrize("kind", ["segment", "record_file", "image", "sprite", "master", "variant"])
def test_conditional_requests_answer_304(rec, kind):
    path = getattr(rec, kind)
    etag, modified = validators(rec, path)
    cases = [
        ({"If-None-Match": etag}, 304),
        ({"If-None-Match": "W/" + etag}, 304),  # weak comparison
        ({"If-None-Match": f'"x", {etag}'}, 304),
        ({"If-None-Match": '"other"'}, 200),
        ({"If-Modified-Since": modified}, 304),
        ({"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200),
        # If-None-Match decides alone when present.
        ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200),
        # A condition that holds wins over a range.
        ({"If-None-Match": etag, "Range": "bytes=0-9"}, 304),
    ]
    for headers, status in cases:
        r = rec.get(path, **headers)
        assert r.status_code == status, (headers, r.status_code, r.text)
        if status == 304:
            assert r.content == b""
            assert r.headers["ETag"] == etag
            assert "Cache-Control" in r.headers and r.headers["Cache-Control"] != "no-store"


def test_a_304_never_gets_past_the_access_check_or_the_limit(rec, front, peer, sample, s3,
                                                            start_service):
    etag, _ = validators(rec, rec.record_file)
    locked = Origin(front, origin_record(peer, sample, s3, "locked",
                                         access={"anonymous": False, "users": []}))
    r = locked.get(locked.record_file, **{"If-None-Match": etag})
    assert r.status_code == 403, r.text
    assert r.headers["Cache-Control"] == "no-store"

    limited = start_service("limited", **dict(DEFAULT_APP, max_user_downloads_count_per_minute=2))
    o = Origin(limited, rec.rid)
    codes = [o.get(o.segment, **{"If-None-Match": etag}).status_code for _ in range(3)]
    assert codes == [304, 304, 429], codes


# ------------------------------------------------------------------ HEAD

COMPARED = ("Content-Type", "Content-Length", "Cache-Control", "ETag", "Last-Modified",
            "Accept-Ranges", "Content-Range", "Filename", "Content-Disposition", "Vary")


@pytest.mark.parametrize("kind", ["segment", "master", "variant", "key", "record_file", "image",
                                  "sprite", "subtitles", "summary"])
def test_head_answers_what_get_would_without_a_body(rec, front, peer, sample, s3, kind):
    if kind in ("subtitles", "summary"):
        rid, _, _ = s2t_record(peer, s3, sample, "origin-s2t-head")
        path = (f"/v2/records/{rid}/asr/ru/speech_to_text.vtt" if kind == "subtitles"
                else f"/v1/{rid}/summary.json")
    else:
        path = getattr(rec, kind)
    for headers in ({}, {"Range": "bytes=5-9"}):
        got = rec.get(path, **headers)
        head = rec.head(path, **headers)
        assert head.status_code == got.status_code, (headers, head.status_code)
        assert head.content == b""
        for name in COMPARED:
            assert head.headers.get(name) == got.headers.get(name), (headers, name)


def test_head_reads_no_body_from_the_store(front, peer, sample):
    # The 3 MiB pacing segment takes seconds at 1 MiB/s; a HEAD of it must not wait for its bytes.
    path = f"/v2/records/{sample.record_id}/hls/1080p/pace.ts"
    start = time.monotonic()
    r = requests.head(front.url(path), timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Length"] == str(PACE_SIZE)
    assert time.monotonic() - start < 0.8
    etag = r.headers["ETag"]
    r = requests.head(front.url(path), headers={"If-None-Match": etag}, timeout=10)
    assert r.status_code == 304
    r = requests.head(front.url(path), headers={"Range": f"bytes={PACE_SIZE}-"}, timeout=10)
    assert r.status_code == 416 and r.headers["Content-Range"] == f"bytes */{PACE_SIZE}"


def test_head_of_a_download_is_not_audited(front, peer, sample, s3):
    rid, _, _ = s2t_record(peer, s3, sample, "origin-s2t-audit")
    before = len(peer.audits)
    r = requests.head(front.url(f"/v2/records/{rid}/asr/ru/speech_to_text.vtt"), timeout=10)
    assert r.status_code == 200
    time.sleep(0.5)
    assert len(peer.audits) == before


# ------------------------------------------------------------------ cache policy


def test_each_kind_of_answer_has_its_policy(rec, front, redirect_service, peer, sample, s3):
    rid, _, _ = s2t_record(peer, s3, sample, "origin-s2t-policy")
    cases = [
        (front, rec.segment, 200, "public, max-age=31536000, immutable"),
        (front, rec.master, 200, "private, max-age=10"),
        (front, rec.variant, 200, "private, max-age=3600"),
        (front, rec.key, 200, "private, no-store"),
        (front, rec.record_file, 200, "private, max-age=3600"),
        (front, rec.image, 200, "max-age=3600, immutable"),
        (front, rec.sprite, 200, "max-age=3600, immutable"),
        (front, f"/v2/records/{rid}/asr/ru/speech_to_text.vtt", 200, "private, no-cache"),
        (front, f"/v1/{rid}/summary.json", 200, "private, no-cache"),
        (redirect_service, rec.segment, 302, "no-store"),
        (front, f"/v2/records/{rec.rid}/hls/360p/missing.ts", 404, "no-store"),
        (front, f"/v2/records/{rec.rid}/hls/360/big.ts", 404, "no-store"),
        (front, "/v2/no/such/route", 404, "no-store"),
    ]
    for svc, path, status, policy in cases:
        r = svc.get(path, allow_redirects=False)
        assert r.status_code == status, (path, r.status_code)
        assert r.headers.get("Cache-Control") == policy, path


def test_the_policies_are_settings(start_service, rec):
    svc = start_service("policies", **dict(DEFAULT_APP, cache_segments_max_age=60,
                                           cache_master_playlist_max_age=2,
                                           cache_playlists_max_age=30,
                                           cache_record_files_max_age=5))
    o = Origin(svc, rec.rid)
    assert o.get(o.segment).headers["Cache-Control"] == "public, max-age=60, immutable"
    assert o.get(o.master).headers["Cache-Control"] == "private, max-age=2"
    assert o.get(o.variant).headers["Cache-Control"] == "private, max-age=30"
    assert o.get(o.record_file).headers["Cache-Control"] == "private, max-age=5"


# ------------------------------------------------------------------ Vary


def test_vary_names_only_what_the_answer_varies_with(rec):
    cases = [
        # path, request headers, Vary
        (rec.segment, {}, None),
        (rec.image, {"Accept-Encoding": "gzip"}, None),
        (rec.variant, {}, "Accept-Encoding"),
        (rec.variant, {"Accept-Encoding": "gzip"}, "Accept-Encoding"),
        (rec.segment, {"Origin": ORIGIN}, "Origin"),
        (rec.segment, {"Origin": "http://elsewhere.test"}, None),
        (rec.variant, {"Origin": ORIGIN}, "Origin, Accept-Encoding"),
        (f"/v2/records/{rec.rid}/hls/360p/missing.ts", {}, "Accept-Encoding"),
    ]
    for path, headers, vary in cases:
        r = rec.get(path, **headers)
        assert r.headers.get("Vary") == vary, (path, headers, r.headers.get("Vary"))


def test_a_compressed_answer_has_a_weak_tag_that_still_revalidates(rec):
    gz = {"Accept-Encoding": "gzip"}
    r = rec.get(rec.json_file, **gz)
    assert r.status_code == 200 and r.headers["Content-Encoding"] == "gzip"
    assert r.content == JSON_FILE
    tag = r.headers["ETag"]
    assert tag.startswith('W/"')
    assert "Accept-Ranges" not in r.headers
    # A HEAD names the coded answer its GET would get.
    h = rec.head(rec.json_file, **gz)
    for name in ("Content-Encoding", "ETag", "Content-Length", "Accept-Ranges", "Vary"):
        assert h.headers.get(name) == r.headers.get(name), name
    r = rec.get(rec.json_file, **gz, **{"If-None-Match": tag})
    assert r.status_code == 304, r.status_code
    assert r.headers["ETag"] == tag
    # A range is of the stored bytes: never compressed.
    r = rec.get(rec.json_file, **{"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    assert r.status_code == 206 and "Content-Encoding" not in r.headers
    assert r.content == JSON_FILE[:10]


# ------------------------------------------------------------------ downloads and CORS


def test_downloads_name_themselves(front, peer, sample, s3):
    rid, _, _ = s2t_record(peer, s3, sample, "origin-s2t-names")
    for path, name in [
        (f"/v2/records/{rid}/asr/ru/speech_to_text.vtt", "speech-to-text.vtt"),
        (f"/v2/records/{rid}/records_files/x/asr/ru/speech_to_text.json", "speech-to-text.json"),
        (f"/v1/{rid}/speech_to_text.vtt", "speech-to-text.vtt"),
        (f"/v1/{rid}/summary.json", "summary.json"),
    ]:
        r = front.get(path)
        assert r.status_code == 200, (path, r.text)
        assert r.headers["Filename"] == name
        assert r.headers["Content-Disposition"] == f'attachment; filename="{name}"'


def test_cors_lets_a_player_on_another_origin_use_ranges_and_validators(rec, front):
    def preflight(headers):
        return requests.options(front.url(rec.segment), timeout=10, headers={
            "Origin": ORIGIN, "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": headers})

    for asked in ("range", "if-none-match", "range, if-none-match, authorization"):
        r = preflight(asked)
        assert r.status_code == 204
        assert r.headers["Access-Control-Allow-Origin"] == ORIGIN, asked
        allowed = [h.strip().lower() for h in r.headers["Access-Control-Allow-Headers"].split(",")]
        assert {"range", "if-none-match"} <= set(allowed)
    r = rec.get(rec.segment, Origin=ORIGIN, Range="bytes=0-9")
    assert r.status_code == 206
    exposed = [h.strip() for h in r.headers["Access-Control-Expose-Headers"].split(",")]
    for name in ("Content-Range", "Accept-Ranges", "ETag", "X-Request-Id", "Filename",
                 "Content-Disposition"):
        assert name in exposed, exposed
