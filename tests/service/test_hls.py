"""HLS delivery end to end: the real binary, the Ceph object gateway, the development peer, curl-like
clients and a real player (ffmpeg) that must decode every frame of an encrypted two-rendition
record."""

import re
import subprocess
import time
import urllib.parse
import uuid

import grpc
import pytest
import requests

import stack
from stack import (  # noqa: F401 (fixtures are used by name)
    ALICE, DEFAULT_APP, PACE_SIZE, REQUEST_ID_HEADER, ZERO_UUID, add_record, devpeer_session, peer,
    proxy_service, redirect_service, s3, sample, services, start_service)

EN = "en-EN"
# Messages of the standard error bodies: code -> (Russian, English).
STD = {
    400: ("Неправильный запрос", "Bad Request"),
    401: ("Вы не авторизованы", "Unauthorized"),
    403: ("Запрещено", "Forbidden"),
    404: ("Объект не найден", "Not Found"),
    406: ("", "Not Acceptable"),
    429: ("Слишком много запросов", "Too Many Requests"),
    500: ("Внутренняя ошибка сервера", "Internal Server Error"),
}
MPEGURL = "application/vnd.apple.mpegurl"
UNKNOWN_RECORD = stack.record_id("not in the catalog")


def headers_for(lang=None, token=None, **extra):
    h = dict(extra)
    if lang:
        h["Accept-Language"] = lang
    if token:
        h["Authorization"] = "Bearer " + token
    return h


def check_error(r, status, message, lang):
    """message: (ru, en) pair, "std" for the standard text, ("prefix", ru, en), or "validation:<path>"."""
    assert r.status_code == status, f"{r.status_code} {r.text!r}"
    assert r.headers.get("Content-Type", "").startswith("application/json"), r.headers
    body = r.json()
    if isinstance(message, str) and message.startswith("validation:"):
        # The validation body is always Russian.
        assert body["code"] == 400 and body["message"] == STD[400][0], body
        assert [e["path"] for e in body["validation_errors"]] == [message.split(":", 1)[1]], body
        assert body["validation_errors"][0]["message"], body
        return
    if message == "std":
        message = STD[status]
    expected_text = message[-1] if lang == EN else message[-2]
    if message[0] == "prefix":
        assert body["code"] == status and body["message"].startswith(expected_text), body
        assert set(body) == {"code", "message"}, body
    else:
        assert body == {"code": status, "message": expected_text}


def resolve_record(spec, sample, peer, row_id):
    """Record of a table row: "sample", "fresh" (its own catalog entry), "unknown" or a literal."""
    if spec == "sample":
        return sample.record_id
    if spec == "unknown":
        return UNKNOWN_RECORD
    if isinstance(spec, dict):
        return add_record(peer, sample, row_id, **spec)
    if spec == "fresh":
        return add_record(peer, sample, row_id)
    return spec


def run_row(svc, peer, sample, row, path_of):
    row_id, spec, fail, status, message = row[:5]
    rid = resolve_record(spec, sample, peer, row_id)
    if fail:
        peer.fail(fail[0], fail[1])
    try:
        for lang in (None, EN):
            r = svc.get(path_of(rid), headers=headers_for(lang))
            if status >= 400:
                check_error(r, status, message, lang)
            else:
                assert r.status_code == status, f"{row_id}: {r.status_code} {r.text!r}"
    finally:
        peer.reset()


# ------------------------------------------------------------------ successful answers


@pytest.mark.parametrize("mode", ["proxy", "redirect"])
def test_playlists_are_served_as_stored(mode, request, sample):
    svc = request.getfixturevalue(f"{mode}_service")
    rid = sample.record_id
    for name in ["master_playlist.m3u8"] + [f"{r}.m3u8" for r in sample.renditions]:
        stored = (sample.hls / name).read_bytes()
        for path in (f"/v2/records/{rid}/hls/{name}", f"/v1/{rid}/{name}"):
            r = svc.get(path)
            assert r.status_code == 200, (path, r.status_code, r.text)
            assert r.headers["Content-Type"] == MPEGURL
            assert "Filename" not in r.headers
            assert r.content == stored, path


BROWSER_ENCODINGS = "gzip, deflate, br"


def test_only_text_answers_are_gzipped_and_only_when_accepted(proxy_service, sample):
    rid = sample.record_id
    playlist = f"/v2/records/{rid}/hls/master_playlist.m3u8"
    stored = (sample.hls / "master_playlist.m3u8").read_bytes()
    r = proxy_service.get(playlist, headers={"Accept-Encoding": BROWSER_ENCODINGS})
    assert r.status_code == 200 and r.headers.get("Content-Encoding") == "gzip"
    assert r.content == stored  # requests undoes the gzip
    r = proxy_service.get(playlist)
    assert "Content-Encoding" not in r.headers and r.content == stored
    # Segments, keys and images go as stored, with their length, whatever the client accepts.
    segment = sample.segments["720p"][0]
    for path, stored in [
            (f"/v2/records/{rid}/hls/720p/{segment}", (sample.hls / "720p" / segment).read_bytes()),
            (f"/v1/{rid}/enc.key", bytes.fromhex(sample.key_hex)),
            (f"/v1/{rid}/previews%2F1.jpg", (sample.files / "previews" / "1.jpg").read_bytes())]:
        r = proxy_service.get(path, headers={"Accept-Encoding": BROWSER_ENCODINGS})
        assert r.status_code == 200, (path, r.text)
        assert "Content-Encoding" not in r.headers, path
        assert r.headers["Content-Length"] == str(len(stored)), path
        assert r.content == stored, path


def test_segments_in_proxy_mode(proxy_service, sample):
    rid = sample.record_id
    for rendition in sample.renditions:
        for name in sample.segments[rendition]:
            stored = (sample.hls / rendition / name).read_bytes()
            r = proxy_service.get(f"/v2/records/{rid}/hls/{rendition}/{name}")
            assert r.status_code == 200, r.text
            assert r.headers["Content-Type"] == "application/octet-stream"
            assert r.headers["Filename"] == name
            assert r.headers["Content-Length"] == str(len(stored))
            assert r.content == stored


def test_segments_in_redirect_mode_point_into_the_store(redirect_service, s3, sample):
    rid = sample.record_id
    for rendition in sample.renditions:
        name = sample.segments[rendition][0]
        r = redirect_service.get(f"/v2/records/{rid}/hls/{rendition}/{name}")
        assert r.status_code == 302, r.text
        location = r.headers["Location"]
        assert location.startswith(s3.endpoint + "/"), location
        assert f"records/{rid}/hls/{rendition}/{name}" in urllib.parse.unquote(location)
        got = requests.get(location, timeout=10)
        assert got.status_code == 200
        assert got.content == (sample.hls / rendition / name).read_bytes()
    # The URL is made without asking the store: a missing segment redirects to a 404 of the store.
    r = redirect_service.get(f"/v2/records/{rid}/hls/720p/missing.ts")
    assert r.status_code == 302
    assert requests.get(r.headers["Location"], timeout=10).status_code == 404


@pytest.mark.parametrize("mode", ["proxy", "redirect"])
def test_hls_key_and_plain_files(mode, request, sample, peer):
    svc = request.getfixturevalue(f"{mode}_service")
    rid = sample.record_id
    r = svc.get(f"/v1/{rid}/enc.key")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/octet-stream"
    assert r.content == sample.key and len(r.content) == 16

    stored = (sample.files / "previews" / "1.jpg").read_bytes()
    r = svc.get(f"/v1/{rid}/previews%2F1.jpg")
    assert r.status_code == 200, r.text
    assert r.headers["Filename"] == "1.jpg"
    assert r.headers["Content-Length"] == str(len(stored))
    assert r.headers.get("Content-Type")
    assert r.content == stored

    empty = add_record(peer, sample, f"empty key {mode}", hls_enc_key="")
    r = svc.get(f"/v1/{empty}/enc.key")
    assert r.status_code == 200 and r.content == b""


def test_tokens_select_the_caller(proxy_service, sample, peer):
    # Alice may see this record; Bob and anonymous callers may not.
    rid = add_record(peer, sample, "alice only", access={"anonymous": False, "users": [ALICE]})
    paths = [f"/v1/{rid}/enc.key", f"/v2/records/{rid}/hls/master_playlist.m3u8"]
    cases = [
        ({}, {}, 403),
        ({"Authorization": "Bearer tok-alice"}, {}, 200),
        ({"accessToken": "tok-alice"}, {}, 200),
        ({}, {"accessToken": "tok-alice"}, 200),
        ({"Authorization": "Bearer tok-bob"}, {"accessToken": "tok-alice"}, 403),  # header wins
        ({"Authorization": "Bearer tok-bob"}, {}, 403),
    ]
    for hdrs, params, status in cases:
        for path in paths:
            r = proxy_service.get(path, headers=hdrs, params=params)
            assert r.status_code == status, (hdrs, params, path, r.text)
    users_before = peer.calls["Get"]
    proxy_service.get(paths[0], headers={"Authorization": "Bearer tok-alice"})
    assert peer.calls["Get"] == users_before + 1
    assert peer.requests("Get")[-1]["UserID"] == ALICE


@pytest.mark.parametrize("token", ["tok-unknown", "tok-ghost"])
def test_unresolvable_token_answers_401(proxy_service, sample, token):
    # tok-ghost resolves to a user the users service does not know.
    for path in (f"/v1/{sample.record_id}/enc.key",
                 f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8",
                 f"/v2/records/{sample.record_id}/hls/720p/segment_000.ts"):
        for lang in (None, EN):
            r = proxy_service.get(path, headers=headers_for(lang, token))
            check_error(r, 401, "std", lang)


def test_request_id_reaches_the_peers(proxy_service, sample, peer):
    rid = add_record(peer, sample, "request id")
    sent = str(uuid.uuid4())
    r = proxy_service.get(f"/v2/records/{rid}/hls/master_playlist.m3u8",
                          headers={REQUEST_ID_HEADER: sent})
    assert r.status_code == 200
    for method in ("HasAccessToRecord", "GetRecordFileByRecordID"):
        assert peer.last_metadata(method).get(REQUEST_ID_HEADER.lower()) == sent, method
    # Without one, the service makes an ID, answers it and forwards it.
    r = proxy_service.get(f"/v1/{rid}/enc.key")
    made = r.headers.get(REQUEST_ID_HEADER)
    assert made and uuid.UUID(made)
    assert peer.last_metadata("GetRecord").get(REQUEST_ID_HEADER.lower()) == made


# ------------------------------------------------------------------ failure tables

NO_ACCESS = {"access": {"anonymous": False, "users": []}}
NO_OBJECTS = {"file_data": {"s3_id": "media", "path": "records/nothing-here/hls"}}
NO_FILE_DOC = {"file_data": None}
UNKNOWN_STORE = {"file_data": {"s3_id": "nowhere", "path": "records/x/hls"}}
S = grpc.StatusCode
FETCH_FAILED = ("prefix", "получение потока байтов из файла: ", "get file stream: ")

# (row id, record, peer failure, status, message)
PLAYLIST_ROWS = [
    ("bad uuid", "not-a-uuid", None, 404, ("Запись не валидный", "Record is not valid")),
    ("not a playlist", "sample", None, 404, ("Файл не найден", "File not found")),
    ("missing variant", "sample", None, 500, "std"),
    ("missing master", NO_OBJECTS, None, 404, "std"),
    ("no access", NO_ACCESS, None, 403, "std"),
    ("unknown record", "unknown", None, 404, "std"),
    ("no file document", NO_FILE_DOC, None, 500, "std"),
    ("access unavailable", "fresh", ("HasAccessToRecord", S.UNAVAILABLE), 406, "std"),
    ("access denied", "fresh", ("HasAccessToRecord", S.PERMISSION_DENIED), 403, "std"),
    ("access unauthenticated", "fresh", ("HasAccessToRecord", S.UNAUTHENTICATED), 401, "std"),
    ("access internal", "fresh", ("HasAccessToRecord", S.INTERNAL), 500, "std"),
    ("access other code", "fresh", ("HasAccessToRecord", S.RESOURCE_EXHAUSTED), 500, "std"),
    ("file document fails", "fresh", ("GetRecordFileByRecordID", S.UNAVAILABLE), 500, "std"),
]
PLAYLIST_NAMES = {"not a playlist": "playlist.txt", "missing variant": "missing.m3u8"}


@pytest.mark.parametrize("row", PLAYLIST_ROWS, ids=[r[0] for r in PLAYLIST_ROWS])
def test_playlist_failures(row, proxy_service, sample, peer):
    name = PLAYLIST_NAMES.get(row[0], "master_playlist.m3u8")
    run_row(proxy_service, peer, sample, row, lambda rid: f"/v2/records/{rid}/hls/{name}")


SEGMENT_ROWS = [
    ("resolution before uuid", "not-a-uuid", None, 404,
     ("Не верное качество записи", "Invalid resolution"), "720", "x.ts"),
    ("resolution case", "sample", None, 404,
     ("Не верное качество записи", "Invalid resolution"), "720P", "segment_000.ts"),
    ("playlist name", "sample", None, 403, ("Запрещено", "Forbidden"), "720p", "segment_000.m3u8"),
    ("key name", "sample", None, 403, ("Запрещено", "Forbidden"), "720p", "enc.key"),
    ("bad uuid", "not-a-uuid", None, 400, "validation:RecordID parsing", "720p", "x.ts"),
    ("missing segment", "sample", None, 404, "std", "720p", "missing.ts"),
    ("unknown store", UNKNOWN_STORE, None, 500, FETCH_FAILED, "720p", "segment_000.ts"),
    ("unknown record", "unknown", None, 404, "std", "720p", "segment_000.ts"),
    ("cloud flag unavailable", "fresh", ("HasAccessToRecord", S.UNAVAILABLE), 406, "std", "720p",
     "segment_000.ts"),
    ("file document fails", "fresh", ("GetRecordFileByRecordID", S.INTERNAL), 500, "std", "720p",
     "segment_000.ts"),
    ("no file document", NO_FILE_DOC, None, 500, "std", "720p", "segment_000.ts"),
    # Segments are not access-checked (the key is): a refusal or PermissionDenied still serves.
    ("no access still served", NO_ACCESS, None, 200, None, "720p", "segment_000.ts"),
    ("permission denied still served", "fresh", ("HasAccessToRecord", S.PERMISSION_DENIED), 200,
     None, "720p", "segment_000.ts"),
]


@pytest.mark.parametrize("row", SEGMENT_ROWS, ids=[r[0] for r in SEGMENT_ROWS])
def test_segment_failures(row, proxy_service, sample, peer):
    res, ts = row[5], row[6]
    run_row(proxy_service, peer, sample, row, lambda rid: f"/v2/records/{rid}/hls/{res}/{ts}")


FILE_ROWS = [
    ("bad uuid", "not-a-uuid", None, 400, "validation:RecordID parsing", "enc.key"),
    ("no access to key", NO_ACCESS, None, 403, "std", "enc.key"),
    ("no access to file", NO_ACCESS, None, 403, "std", "previews%2F1.jpg"),
    ("key not hex", {"hls_enc_key": "zz" * 16}, None, 400, "validation:DecodeString key", "enc.key"),
    ("ending not accepted", "sample", None, 403, ("Запрещено", "Forbidden"), "a%2Fb.txt"),
    ("leaves the record", "sample", None, 403, ("Запрещено", "Forbidden"), "..%2F..%2Fx.json"),
    ("missing file", "sample", None, 404, "std", "missing.json"),
    ("missing playlist", "sample", None, 500, "std", "missing.m3u8"),
    ("missing master", NO_OBJECTS, None, 404, "std", "master_playlist.m3u8"),
    ("unknown store", UNKNOWN_STORE, None, 500, FETCH_FAILED, "previews%2F1.jpg"),
    ("unknown record", "unknown", None, 404, "std", "enc.key"),
    ("access unavailable", "fresh", ("HasAccessToRecord", S.UNAVAILABLE), 406, "std", "enc.key"),
    ("record fails", "fresh", ("GetRecord", S.NOT_FOUND), 400, "validation:RecordID parsing",
     "enc.key"),
    ("file document fails", "fresh", ("GetRecordFileByRecordID", S.UNAVAILABLE), 500, "std",
     "enc.key"),
]


@pytest.mark.parametrize("row", FILE_ROWS, ids=[r[0] for r in FILE_ROWS])
def test_file_failures(row, proxy_service, sample, peer):
    run_row(proxy_service, peer, sample, row, lambda rid: f"/v1/{rid}/{row[5]}")


def test_hanging_video_api_ends_at_the_request_limit(proxy_service, sample, peer):
    rid = add_record(peer, sample, "hanging access")
    peer.hang("HasAccessToRecord")
    started = time.monotonic()
    r = proxy_service.get(f"/v2/records/{rid}/hls/master_playlist.m3u8")
    elapsed = time.monotonic() - started
    check_error(r, 500, "std", None)  # DeadlineExceeded has no mapping of its own
    assert 2.5 <= elapsed <= 10, elapsed  # requestTimeOut is 3s in the test configuration


# ------------------------------------------------------------------ limits, caching, pace


def test_per_minute_limit_counts_each_client_address(start_service, sample):
    svc = start_service("limited", **dict(DEFAULT_APP, max_user_downloads_count_per_minute=3))
    rid = sample.record_id
    master = f"/v2/records/{rid}/hls/master_playlist.m3u8"
    a = {"X-Forwarded-For": "198.51.100.7, 10.0.0.1"}
    b = {"X-Forwarded-For": "198.51.100.8"}
    for _ in range(3):
        assert svc.get(master, headers=a).status_code == 200
    # Over the limit: always the Russian text, whatever the language asked for.
    for path in (master, f"/v2/records/{rid}/hls/720p/segment_000.ts", f"/v1/{rid}/previews%2F1.jpg"):
        r = svc.get(path, headers=dict(a, **{"Accept-Language": EN}))
        assert r.status_code == 429 and r.json() == {"code": 429, "message": STD[429][0]}, path
    # The key and the playlists of /v1 are not counted; another address has its own count.
    assert svc.get(f"/v1/{rid}/enc.key", headers=a).status_code == 200
    assert svc.get(f"/v1/{rid}/720p.m3u8", headers=a).status_code == 200
    assert svc.get(master, headers=b).status_code == 200


def test_access_answers_are_cached_and_refusals_are_not(proxy_service, sample, peer):
    def asked():
        return peer.calls["HasAccessToRecord"]

    rid = add_record(peer, sample, "cache granted")
    before = asked()
    paths = [f"/v2/records/{rid}/hls/master_playlist.m3u8", f"/v2/records/{rid}/hls/720p.m3u8",
             f"/v1/{rid}/enc.key", f"/v2/records/{rid}/hls/720p/segment_000.ts"]
    for path in paths + paths:
        assert proxy_service.get(path).status_code == 200, path
    assert asked() == before + 1
    # Another user is another cache entry.
    for _ in range(2):
        assert proxy_service.get(paths[0], headers=headers_for(token="tok-alice")).status_code == 200
    assert asked() == before + 2
    assert peer.requests("HasAccessToRecord")[-1]["user_id"] == ALICE

    refused = add_record(peer, sample, "cache refused", **NO_ACCESS)
    before = asked()
    for _ in range(2):
        assert proxy_service.get(f"/v1/{refused}/enc.key").status_code == 403
    assert asked() == before + 2

    # Segments ask only for the cloud flag, as the all-zero user, and keep it.
    seg_only = add_record(peer, sample, "cache segments")
    before = asked()
    for _ in range(3):
        assert proxy_service.get(f"/v2/records/{seg_only}/hls/360p/segment_000.ts").status_code == 200
    assert asked() == before + 1
    assert peer.requests("HasAccessToRecord")[-1] == {"record_id": seg_only, "user_id": ZERO_UUID}


def test_proxy_streams_at_the_configured_rate(proxy_service, sample):
    # download_limit_rate 1: the first MiB goes at once, the other two at 1 MiB/s.
    started = time.monotonic()
    r = proxy_service.get(f"/v2/records/{sample.record_id}/hls/1080p/pace.ts", stream=True)
    assert r.status_code == 200 and r.headers["Content-Length"] == str(PACE_SIZE)
    got, first_mib_at = 0, None
    for chunk in r.iter_content(64 * 1024):
        got += len(chunk)
        if first_mib_at is None and got >= 1024 * 1024:
            first_mib_at = time.monotonic() - started
    elapsed = time.monotonic() - started
    assert got == PACE_SIZE
    assert first_mib_at < 1.4, first_mib_at
    assert 1.5 <= elapsed <= 4.0, elapsed


# ------------------------------------------------------------------ a real player


def framemd5(url, *extra):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *extra, "-i", url, "-map", "0",
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


@pytest.fixture(scope="session")
def frames_from_disk(sample, tmp_path_factory):
    master = sample.disk_master(tmp_path_factory.mktemp("disk-hls"))
    frames = framemd5(str(master), "-allowed_extensions", "ALL")
    assert len(re.findall(r"^\d", frames, re.M)) > 300
    return frames


@pytest.mark.parametrize("mode", ["proxy", "redirect"])
def test_player_decodes_every_frame(mode, request, sample, peer, frames_from_disk):
    svc = request.getfixturevalue(f"{mode}_service")
    keys_before = peer.calls["GetRecord"]  # the key route asks for the record
    frames = framemd5(svc.url(f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8"))
    assert frames == frames_from_disk
    assert peer.calls["GetRecord"] > keys_before
