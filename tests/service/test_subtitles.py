"""Speech-to-text subtitles and summaries over HTTP: the real binary, the Ceph object
gateway and the development peer (video API, users, policy and audit)."""

import json
import time
import uuid

import grpc
import pytest

from speech_docs import DOC, DOMAIN, IV_HEX, KEY_HEX, JSON_LABELS, JSON_PLAIN, SUMMARY, VTT, encrypt, s2t_record
from stack import *  # noqa: F401,F403
from stack import ALICE, BUCKET, add_record, record_id


def vtt_path(rid, lang="ru"):
    return f"/v2/records/{rid}/asr/{lang}/speech_to_text.vtt"


def json_path(rid, lang="ru"):
    return f"/v2/records/{rid}/records_files/{uuid.uuid4()}/asr/{lang}/speech_to_text.json"


def new_org_user(peer, token, policy):
    """A user of an organization of its own, so that the policy cache of other tests never counts."""
    user, org = str(uuid.uuid4()), str(uuid.uuid4())
    peer.catalog["users"][user] = {"name": "Carol", "initials": "C", "org_id": org,
                                   "domain_id": DOMAIN}
    peer.catalog["tokens"][token] = user
    peer.catalog["policies"][org] = policy
    return user, org


def test_vtt_and_json_bytes_and_headers(proxy_service, peer, s3, sample):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-bytes")
    r = proxy_service.get(vtt_path(rid))
    assert r.status_code == 200, r.text
    assert r.content.decode() == VTT
    assert r.headers["Filename"] == "speech-to-text.vtt"
    assert r.headers["Content-Type"] == "text/vtt; charset=utf-8"
    assert r.headers["Content-Length"] == str(len(r.content))
    # Every download is audited: a browser may keep it but must ask again each time.
    assert r.headers["Cache-Control"] == "private, no-cache"

    # The other route form, any "lang": the same bytes.
    r2 = proxy_service.get(f"/v2/records/{rid}/records_files/x/asr/zz/speech_to_text.vtt")
    assert r2.status_code == 200 and r2.content == r.content

    # No access token: no organization, so labels are not enabled (and the policy is not asked).
    asked = peer.calls["GetBoolValue"]
    r = proxy_service.get(json_path(rid))
    assert r.status_code == 200, r.text
    assert r.content.decode() == JSON_PLAIN
    assert r.headers["Filename"] == "speech-to-text.json"
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["Content-Length"] == str(len(r.content))
    assert peer.calls["GetBoolValue"] == asked


def test_emotion_policy_applies_per_download_and_is_cached_30s(proxy_service, peer, s3, sample):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-policy")
    _, org = new_org_user(peer, "tok-carol-policy", True)
    auth = {"Authorization": "Bearer tok-carol-policy"}
    r = proxy_service.get(json_path(rid), headers=auth)
    assert r.status_code == 200, r.text
    assert r.content.decode() == JSON_LABELS
    policy_calls = [q for q in peer.requests("GetBoolValue") if q["Object"]["ID"].lower() == org]
    assert len(policy_calls) == 1

    # The policy changes; the service keeps its answer for 30 s without asking again.
    peer.catalog["policies"][org] = False
    r = proxy_service.get(json_path(rid), headers=auth)
    assert r.content.decode() == JSON_LABELS
    assert len([q for q in peer.requests("GetBoolValue") if q["Object"]["ID"].lower() == org]) == 1

    # Another organization with the policy off gets the stripped form of the same cached bytes.
    new_org_user(peer, "tok-dave-policy", False)
    r = proxy_service.get(json_path(rid), headers={"Authorization": "Bearer tok-dave-policy"})
    assert r.content.decode() == JSON_PLAIN

    # A failing policy peer counts as "not enabled".
    new_org_user(peer, "tok-erin-policy", True)
    peer.fail("GetBoolValue", grpc.StatusCode.UNAVAILABLE)
    r = proxy_service.get(json_path(rid), headers={"Authorization": "Bearer tok-erin-policy"})
    assert r.status_code == 200 and r.content.decode() == JSON_PLAIN


def test_encrypted_documents_are_decrypted_and_undecodable_ones_answer_404(
        proxy_service, peer, s3, sample):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-encrypted",
                           doc=encrypt(json.dumps(DOC).encode()))
    r = proxy_service.get(vtt_path(rid))
    assert r.status_code == 200, r.text
    assert r.content.decode() == VTT

    bad, _, _ = s2t_record(peer, s3, sample, "s2t-garbage", doc=b"\x00\x01 not json at all")
    for path in (vtt_path(bad), json_path(bad), f"/v1/{bad}/speech_to_text.vtt"):
        r = proxy_service.get(path, headers={"Accept-Language": "en-EN"})
        assert r.status_code == 404, (path, r.text)
        assert r.json() == {"code": 404, "message": "Not Found"}


def test_converted_subtitles_are_cached_for_an_hour_and_shared_with_the_file_route(
        proxy_service, peer, s3, sample):
    rid, subs_key, _ = s2t_record(peer, s3, sample, "s2t-cache")
    # First through the record file route (any name ending in ".vtt").
    r = proxy_service.get(f"/v1/{rid}/whatever.vtt")
    assert r.status_code == 200, r.text
    assert r.content.decode() == VTT
    assert r.headers["Content-Type"] == "text/vtt; charset=utf-8"

    # The stored document changes, then disappears: the cached conversion is still served, by
    # both routes.
    s3.put(BUCKET, subs_key, json.dumps({"data": []}).encode())
    assert proxy_service.get(vtt_path(rid)).content.decode() == VTT
    s3.delete(BUCKET, subs_key)
    assert proxy_service.get(vtt_path(rid)).content.decode() == VTT
    assert proxy_service.get(f"/v1/{rid}/speech_to_text.vtt").content.decode() == VTT

    # The JSON entry is a separate one: it is not there, and the store no longer has the document.
    assert proxy_service.get(json_path(rid)).status_code == 404


@pytest.mark.parametrize("name,stored,status,body", [
    ("plain", SUMMARY, 200, SUMMARY),
    ("encrypted", encrypt(SUMMARY), 200, SUMMARY),
    ("empty", b"", 404, None),
])
def test_summaries(proxy_service, peer, s3, sample, name, stored, status, body):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-summary-" + name, summary=stored)
    r = proxy_service.get(f"/v1/{rid}/summary.json", headers={"Accept-Language": "en-EN"})
    assert r.status_code == status, r.text
    if body is None:
        assert r.json() == {"code": 404, "message": "Not Found"}
        assert "Filename" not in r.headers
        return
    assert r.content == body
    assert r.headers["Filename"] == "summary.json"
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["Content-Length"] == str(len(body))


def test_missing_documents(proxy_service, peer, s3, sample):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-missing", doc=None, summary=None)
    en = {"Accept-Language": "en-EN"}
    for path in (vtt_path(rid), f"/v1/{rid}/summary.json"):
        r = proxy_service.get(path, headers=en)
        assert r.status_code == 404, (path, r.text)
    # A file document without "subtitles_json" and "summary": every route answers as for a missing
    # file, without asking the store for the empty key (the bucket's listing), and reports nothing.
    # The record has a key: anything read would be "decrypted" and served.
    none = record_id("s2t-no-subtitles")
    add_record(peer, sample, "s2t-no-subtitles", source_enc_key=KEY_HEX, source_enc_iv=IV_HEX)
    audits = len(peer.audits)
    for path in (json_path(none), vtt_path(none), f"/v1/{none}/summary.json",
                 f"/v1/{none}/speech_to_text.vtt"):
        r = proxy_service.get(path, headers=en)
        assert r.status_code == 404, (path, r.text)
        assert r.json() == {"code": 404, "message": "Not Found"}, path
        assert "Filename" not in r.headers, path
    time.sleep(0.3)
    assert len(peer.audits) == audits


@pytest.mark.parametrize("route", ["asr/ru/speech_to_text.vtt", "asr/ru/speech_to_text.json"])
def test_record_id_that_is_not_a_uuid_is_a_validation_error(proxy_service, route):
    r = proxy_service.get(f"/v2/records/not-a-uuid/{route}")
    assert r.status_code == 400, r.text
    body = r.json()
    assert body["code"] == 400
    assert "RecordID parsing" in json.dumps(body)


def wait_audits(peer, count, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(peer.audits) >= count:
            return list(peer.audits)
        time.sleep(0.05)
    return list(peer.audits)


def test_downloads_are_audited_and_survive_a_failing_audit_peer(proxy_service, peer, s3, sample):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-audit")
    peer.reset(counters=True)
    headers = {"Authorization": "Bearer tok-alice", "User-Agent": "audit-test/1.0",
               "X-Forwarded-For": "203.0.113.7"}
    assert proxy_service.get(vtt_path(rid), headers=headers).status_code == 200
    assert proxy_service.get(f"/v1/{rid}/summary.json", headers=headers).status_code == 200
    audits = wait_audits(peer, 2)
    assert len(audits) == 2
    by_event = {a["MessageType"]: a for a in audits}
    assert set(by_event) == {"zelt_subtitles_downloaded", "zelt_summary_downloaded"}
    for a in audits:
        assert json.loads(a["Payload"]) == {
            "record_id": rid, "url": f"{proxy_service.config['application']['murn_video_link']}/{rid}"}
        assert a["Headers"] == {"user-agent": "audit-test/1.0"}
        assert a["User"] == {"UserID": ALICE, "UserIP": "203.0.113.7"}

    # Anonymous callers are reported as the all-zero user.
    assert proxy_service.get(json_path(rid), headers={"User-Agent": "anon"}).status_code == 200
    audits = wait_audits(peer, 3)
    assert audits[-1]["User"]["UserID"] == "00000000-0000-0000-0000-000000000000"

    # The audit peer fails: the download is answered all the same, the failure is logged.
    peer.fail("Hit", grpc.StatusCode.UNAVAILABLE)
    r = proxy_service.get(vtt_path(rid))
    assert r.status_code == 200 and r.content.decode() == VTT
    deadline = time.monotonic() + 5
    while "http - GetSpeechToTextVTT SendAuditMessage error: " not in proxy_service.log_text():
        assert time.monotonic() < deadline, proxy_service.log_text()[-2000:]
        time.sleep(0.05)
