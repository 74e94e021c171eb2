"""The service's own gRPC API (media_gate.MediaGate) through a real grpcio client: every method's
answers and errors, metadata propagation to the video API, recovery, message size, mutual TLS and
a port that cannot be opened."""

import json
import os
import socket
import subprocess
import time
from pathlib import Path

import grpc
import pytest

from stack import *  # noqa: F401,F403
from stack import BUCKET, DEFAULT_APP, REPO, STORE_ID, Service, add_record, free_port, make_config, \
    record_id, wait_listening
from devpeer import stubs
from speech_docs import DOC, JSON_LABELS, SUMMARY, VTT, encrypt, s2t_record

PB = stubs.load()["media_gate"]
METHODS = {
    "GetSubtitles": (PB.GetSubtitlesRequest, PB.GetSubtitlesResponse),
    "GetSummary": (PB.GetSummaryRequest, PB.GetSummaryResponse),
    "DownloadCloudFile": (PB.DownloadCloudFileRequest, PB.DownloadCloudFileResponse),
}
ORG_UPPER = "A1B2C3D4-0000-4000-8000-00000000000F"


class GateClient:
    def __init__(self, address, credentials=None):
        opts = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)]
        self.channel = (grpc.secure_channel(address, credentials, options=opts) if credentials
                        else grpc.insecure_channel(address, options=opts))

    def call(self, method, metadata=None, timeout=60, **fields):
        req_cls, resp_cls = METHODS[method]
        stub = self.channel.unary_unary(f"/media_gate.MediaGate/{method}",
                                        request_serializer=req_cls.SerializeToString,
                                        response_deserializer=resp_cls.FromString)
        return stub(req_cls(**fields), metadata=metadata, timeout=timeout)

    def close(self):
        self.channel.close()


def grpc_port(svc):
    return svc.config["listen"]["grpc"]["port"]


def wait_grpc(svc, timeout=30):
    assert wait_listening(grpc_port(svc), svc.proc, timeout), svc.log_text()[-2000:]


@pytest.fixture(scope="module")
def gate(services):
    svc = services("gate", **dict(DEFAULT_APP, grpc_server_enabled=True))
    wait_grpc(svc)
    client = GateClient(f"127.0.0.1:{grpc_port(svc)}")
    yield svc, client
    client.close()


def status_of(call):
    with pytest.raises(grpc.RpcError) as err:
        call()
    return err.value.code(), err.value.details()


def test_download_cloud_file_answers_and_errors(gate, s3):
    svc, client = gate
    s3.put(BUCKET, "gate/dl/one.bin", b"0123456789")
    r = client.call("DownloadCloudFile", file_path="gate/dl/one.bin", s3_id=STORE_ID)
    assert (r.file_name, r.file_size, r.file_content) == ("one.bin", 10, b"0123456789")
    cases = [
        (dict(file_path="gate/dl/one.bin", s3_id=""), grpc.StatusCode.INVALID_ARGUMENT,
         "invalid request, file path or s3 id required "),
        (dict(file_path="", s3_id=STORE_ID), grpc.StatusCode.INVALID_ARGUMENT,
         "invalid request, file path or s3 id required "),
        (dict(file_path="gate/dl/missing.bin", s3_id=STORE_ID), grpc.StatusCode.NOT_FOUND,
         "file not found"),
        (dict(file_path="gate/dl/one.bin", s3_id="no-such-store"), grpc.StatusCode.INTERNAL,
         "failed to download file"),
    ]
    for fields, code, details in cases:
        assert status_of(lambda: client.call("DownloadCloudFile", **fields)) == (code, details), fields


def test_a_100_mib_file_travels_in_one_message(gate, s3):
    _, client = gate
    big = os.urandom(1024 * 1024) * 100
    s3.put(BUCKET, "gate/dl/big.bin", big)
    r = client.call("DownloadCloudFile", file_path="gate/dl/big.bin", s3_id=STORE_ID, timeout=180)
    assert r.file_size == len(big) and r.file_content == big


def test_get_subtitles(gate, peer, s3, sample):
    _, client = gate
    rid, subs_key, _ = s2t_record(peer, s3, sample, "gate-subs",
                                  doc=encrypt(json.dumps(DOC).encode()))
    r = client.call("GetSubtitles", record_id=rid)
    # This copy always writes "emotion_id", empty or not; the labels are never stripped.
    assert r.subtitles_json.decode() == JSON_LABELS.replace(
        '"text":"a \\u003cb\\u003e \\u0026 c"}', '"text":"a \\u003cb\\u003e \\u0026 c","emotion_id":""}')
    assert r.subtitles_vtt.decode() == VTT
    # Cached for an hour: the document is gone, the answer is not.
    s3.delete(BUCKET, subs_key)
    assert client.call("GetSubtitles", record_id=rid) == r

    none = record_id("gate-no-subs")
    add_record(peer, sample, "gate-no-subs")
    cases = [
        (none, grpc.StatusCode.NOT_FOUND, "subtitles not found"),
        ("", grpc.StatusCode.UNKNOWN, "invalid record_id"),
        (record_id("gate-unknown-record"), grpc.StatusCode.UNKNOWN, "invalid record id"),
    ]
    for rec, code, details in cases:
        assert status_of(lambda: client.call("GetSubtitles", record_id=rec)) == (code, details), rec

    bad, _, _ = s2t_record(peer, s3, sample, "gate-subs-garbage", doc=b"\x00 not json")
    code, details = status_of(lambda: client.call("GetSubtitles", record_id=bad))
    assert code == grpc.StatusCode.UNKNOWN and details


@pytest.mark.parametrize("name,stored,expected", [
    ("plain", SUMMARY, SUMMARY),
    ("encrypted", encrypt(SUMMARY), SUMMARY),
    ("absent", None, b""),
])
def test_get_summary(gate, peer, s3, sample, name, stored, expected):
    _, client = gate
    rid, _, _ = s2t_record(peer, s3, sample, "gate-summary-" + name, summary=stored)
    if stored is None:  # a document without "summary": an empty answer, not an error
        rec = peer.catalog["records"][rid]
        rec["file_data"] = {k: v for k, v in rec["file_data"].items() if k != "summary"}
    assert client.call("GetSummary", record_id=rid).summary_json == expected


def test_org_id_reaches_the_video_api_followed_by_its_canonical_form(gate, peer, s3, sample):
    svc, client = gate
    rid, _, _ = s2t_record(peer, s3, sample, "gate-org-id")
    client.call("GetSummary", record_id=rid, metadata=[("org-id", ORG_UPPER)])
    pairs = peer.last_metadata_pairs("GetRecord")
    assert [v for k, v in pairs if k == "org-id"] == [ORG_UPPER, ORG_UPPER.lower()]

    code, details = status_of(
        lambda: client.call("GetSummary", record_id=rid, metadata=[("org-id", "not-a-uuid")]))
    assert (code, details) == (grpc.StatusCode.INTERNAL, "panic recovered")
    lines = [json.loads(l) for l in svc.log_text().splitlines() if l.startswith("{")]
    recovered = [l for l in lines if l.get("msg", "").startswith("panic recovered:")]
    assert recovered and recovered[-1]["level"] == "error" and recovered[-1]["stack_trace"]
    assert recovered[-1]["logger"].endswith("grpc-server-api")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    subprocess.run([str(REPO / "scripts" / "gen-certs"), str(d)], check=True,
                   stdout=subprocess.DEVNULL)
    return d


def start_gate(root, s3, peer, name, grpc_section=None, **application):
    cfg = make_config(free_port(), s3, peer.port, **dict(DEFAULT_APP, grpc_server_enabled=True,
                                                         **application))
    if grpc_section:
        cfg["listen"]["grpc"].update(grpc_section)
    return Service(Path(root) / name, cfg).start()


def test_mutual_tls_accepts_a_good_client_certificate_and_refuses_none(
        tmp_path, s3, peer, certs):
    ssl = {"isEnabled": True, "server": {"cert": str(certs / "server.crt"),
                                         "privateKey": str(certs / "server.key"),
                                         "caCert": (certs / "ca.crt").read_text()}}
    svc = start_gate(tmp_path, s3, peer, "mtls", {"ssl": ssl})
    try:
        wait_grpc(svc)
        s3.put(BUCKET, "gate/tls/a.txt", b"secret")
        ca = (certs / "ca.crt").read_bytes()
        address = f"localhost:{grpc_port(svc)}"
        good = GateClient(address, grpc.ssl_channel_credentials(
            ca, (certs / "client.key").read_bytes(), (certs / "client.crt").read_bytes()))
        assert good.call("DownloadCloudFile", file_path="gate/tls/a.txt",
                         s3_id=STORE_ID).file_content == b"secret"
        good.close()
        anonymous = GateClient(address, grpc.ssl_channel_credentials(ca))
        code, _ = status_of(lambda: anonymous.call("DownloadCloudFile", file_path="gate/tls/a.txt",
                                                   s3_id=STORE_ID, timeout=10))
        assert code == grpc.StatusCode.UNAVAILABLE
        anonymous.close()
        assert "are not authenticated" not in svc.log_text()
    finally:
        svc.stop()


def test_a_port_in_use_is_one_warning_and_http_goes_on(tmp_path, s3, peer):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        svc = start_gate(tmp_path, s3, peer, "busy", {"port": port})
        try:
            deadline = time.monotonic() + 10
            while "grpc api start err" not in svc.log_text():
                assert time.monotonic() < deadline, svc.log_text()[-2000:]
                time.sleep(0.05)
            lines = [json.loads(l) for l in svc.log_text().splitlines() if l.startswith("{")]
            warn = [l for l in lines if l["msg"].startswith("grpc api start err: ")]
            assert len(warn) == 1 and warn[0]["level"] == "warn"
            assert f'cannot listen "127.0.0.1:{port}": ' in warn[0]["msg"]
            assert svc.get("/healthCheck").status_code == 204
        finally:
            svc.stop()


# ---------------------------------------------------------------- limits of a hostile caller


def test_keys_that_leave_the_bucket_or_name_no_object_are_refused(gate, s3):
    _, client = gate
    s3.put(BUCKET, "gate/keys/inside.bin", b"inside")
    # Normalised by a store or a proxy, each of these names another object than the key says.
    for path in ["../other-bucket/key", "gate/../../other-bucket/key", "gate/keys/../inside.bin",
                 "./gate/keys/inside.bin", "gate//keys/inside.bin", "/gate/keys/inside.bin",
                 "gate/keys/", "gate/keys/."]:
        code, details = status_of(
            lambda: client.call("DownloadCloudFile", file_path=path, s3_id=STORE_ID))
        assert code == grpc.StatusCode.INVALID_ARGUMENT, path
        assert 'no empty, "." or ".." element' in details, path
    assert client.call("DownloadCloudFile", file_path="gate/keys/inside.bin",
                       s3_id=STORE_ID).file_content == b"inside"


def test_a_request_over_the_receive_limit_is_refused_unread(gate):
    svc, client = gate
    code, _ = status_of(lambda: client.call("DownloadCloudFile", file_path="k" * (65 * 1024),
                                            s3_id=STORE_ID))
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED
    # A request of ordinary size still passes.
    assert status_of(lambda: client.call("DownloadCloudFile", file_path="k" * 200,
                                         s3_id=STORE_ID))[0] == grpc.StatusCode.NOT_FOUND


def test_the_callers_deadline_and_cancellation_reach_the_video_api_calls(gate, peer, s3, sample):
    _, client = gate
    rid, _, _ = s2t_record(peer, s3, sample, "gate-gave-up")
    peer.hang("GetRecord", 1.5)
    before = peer.calls["GetRecordFileByRecordID"]
    code, _ = status_of(lambda: client.call("GetSummary", record_id=rid, timeout=0.3))
    assert code == grpc.StatusCode.DEADLINE_EXCEEDED
    req_cls, resp_cls = METHODS["GetSummary"]
    call = client.channel.unary_unary("/media_gate.MediaGate/GetSummary",
                                      request_serializer=req_cls.SerializeToString,
                                      response_deserializer=resp_cls.FromString)
    future = call.future(req_cls(record_id=rid))
    time.sleep(0.3)
    future.cancel()
    # Had either call gone on, the record's file data would be asked for once GetRecord answers.
    time.sleep(2)
    assert peer.calls["GetRecordFileByRecordID"] == before
    peer.reset()
    assert client.call("GetSummary", record_id=rid).summary_json == SUMMARY


@pytest.fixture(scope="module")
def tight_gate(tmp_path_factory, s3, devpeer_session):
    # A budget of 1 MiB for all bytes held whole, files up to 2 MiB.
    svc = start_gate(tmp_path_factory.mktemp("tight"), s3, devpeer_session, "tight",
                     whole_body_budget_mb=1, whole_body_limit_mb=2)
    wait_grpc(svc)
    client = GateClient(f"127.0.0.1:{grpc_port(svc)}")
    yield svc, client
    client.close()
    svc.stop()


def test_files_over_the_budget_or_the_limit_are_refused_at_once(tight_gate, s3):
    _, client = tight_gate
    s3.put(BUCKET, "gate/budget/fits.bin", b"f" * (400 * 1024))
    s3.put(BUCKET, "gate/budget/over-budget.bin", b"b" * (600 * 1024))
    s3.put(BUCKET, "gate/budget/over-limit.bin", b"l" * (2 * 1024 * 1024 + 1))
    # An answer is reserved twice (the message and its serialized copy) until it was sent.
    for _ in range(3):
        r = client.call("DownloadCloudFile", file_path="gate/budget/fits.bin", s3_id=STORE_ID)
        assert r.file_size == 400 * 1024
    cases = [("over-budget", "too many bytes of files in flight, retry later: "),
             ("over-limit", "file of 2097153 bytes exceeds the whole-body limit of 2097152 bytes")]
    for name, message in cases:
        code, details = status_of(lambda: client.call(
            "DownloadCloudFile", file_path=f"gate/budget/{name}.bin", s3_id=STORE_ID))
        assert code == grpc.StatusCode.RESOURCE_EXHAUSTED, name
        assert details.startswith(message), (name, details)


def test_whole_body_reads_over_the_budget_answer_503_and_resource_exhausted(
        tight_gate, s3, peer, sample):
    svc, client = tight_gate
    rid, _, _ = s2t_record(peer, s3, sample, "gate-budget-docs", summary=b"s" * (1536 * 1024))
    peer.catalog["records"][rid]["file_data"]["path"] = "gate/budget/hls"
    s3.put(BUCKET, "gate/budget/hls/small.m3u8", b"#EXTM3U\n")
    s3.put(BUCKET, "gate/budget/hls/big.m3u8", b"#" * (1536 * 1024))
    assert svc.get(f"/v1/{rid}/small.m3u8").status_code == 200
    r = svc.get(f"/v1/{rid}/big.m3u8", headers={"Accept-Language": "en-EN"})
    assert (r.status_code, r.json()["code"]) == (503, 503)
    code, details = status_of(lambda: client.call("GetSummary", record_id=rid))
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED and "budget" in details, details
    # Nothing stays reserved: a small read still fits.
    assert svc.get(f"/v1/{rid}/small.m3u8").status_code == 200


def test_a_whole_body_limit_above_one_message_is_capped_with_a_warning(tmp_path, s3, peer):
    svc = start_gate(tmp_path, s3, peer, "capped", whole_body_limit_mb=4096)
    try:
        wait_grpc(svc)
        lines = [json.loads(l) for l in svc.log_text().splitlines() if l.startswith("{")]
        warn = [l for l in lines if "whole_body_limit_mb 4096" in l["msg"]]
        assert len(warn) == 1 and warn[0]["level"] == "warn" and "2047 is used" in warn[0]["msg"]
    finally:
        svc.stop()


# ---------------------------------------------------------------- TLS of the API at start


def self_signed(directory, name, not_after, not_before=None):
    """A self-signed localhost certificate and its key as files; returns their paths."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before or now - datetime.timedelta(days=30))
            .not_valid_after(not_after).sign(key, hashes.SHA256()))
    crt, pem = Path(directory) / f"{name}.crt", Path(directory) / f"{name}.key"
    crt.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    pem.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return str(crt), str(pem)


def gate_config(s3, peer, ssl):
    cfg = make_config(free_port(), s3, peer.port, **dict(DEFAULT_APP, grpc_server_enabled=True))
    cfg["listen"]["grpc"]["ssl"] = ssl
    return cfg


def test_tls_that_cannot_be_loaded_stops_the_start_naming_the_key_and_the_file(
        tmp_path, s3, peer, certs, run_service):
    server = {"cert": str(certs / "server.crt"), "privateKey": str(certs / "server.key")}
    missing = str(tmp_path / "nowhere.pem")
    cases = [
        ({**server, "cert": missing}, "listen.grpc.ssl.server.cert", missing),
        ({**server, "privateKey": missing}, "listen.grpc.ssl.server.privateKey", missing),
        ({**server, "caCert": missing}, "listen.grpc.ssl.server.caCert", missing),
        ({**server, "privateKey": str(certs / "client.key")}, "listen.grpc.ssl.server.privateKey",
         "not the key of the certificate"),
        ({**server, "cert": str(certs / "server.key")}, "listen.grpc.ssl.server.cert",
         "no PEM certificate"),
    ]
    for server_ssl, key, what in cases:
        run = run_service(gate_config(s3, peer, {"isEnabled": True, "server": server_ssl}))
        assert run.returncode == 1, (key, run.stderr[-2000:])
        last = run.plain_log_lines()[-1]
        assert last.startswith("app - Run - can't init grpc server tls: " + key + ": "), last
        assert what in last, last


def test_certificates_near_their_end_are_warned_about_and_the_flag_alone_keeps_plaintext(
        tmp_path, s3, peer):
    import datetime
    now = datetime.datetime.now(datetime.timezone.utc)
    expired = self_signed(tmp_path, "expired", now - datetime.timedelta(days=1))
    soon = self_signed(tmp_path, "soon", now + datetime.timedelta(days=3))
    later = self_signed(tmp_path, "later", now + datetime.timedelta(days=30))
    cases = [(expired, "expired on"), (soon, "expires on"), (later, None)]
    for (crt, key), warning in cases:
        svc = start_gate(tmp_path, s3, peer, Path(crt).stem,
                         {"ssl": {"isEnabled": True, "server": {"cert": crt, "privateKey": key}}})
        try:
            wait_grpc(svc)
            lines = [json.loads(l) for l in svc.log_text().splitlines() if l.startswith("{")]
            warned = [l for l in lines if "the gRPC API's certificate" in l["msg"]]
            if warning is None:
                assert warned == [], warned
            else:
                assert len(warned) == 1 and warned[0]["level"] == "warn", warned
                assert f"listen.grpc.ssl.server.cert ({crt}) {warning} " in warned[0]["msg"]
        finally:
            svc.stop()

    # An older configuration that sets only the flag keeps its plaintext API, with a warning.
    svc = start_gate(tmp_path, s3, peer, "flag-only", {"ssl": {"isEnabled": True}})
    try:
        wait_grpc(svc)
        s3.put(BUCKET, "gate/tls/flag.txt", b"plain")
        client = GateClient(f"127.0.0.1:{grpc_port(svc)}")
        assert client.call("DownloadCloudFile", file_path="gate/tls/flag.txt",
                           s3_id=STORE_ID).file_content == b"plain"
        client.close()
        assert "served without TLS, as before" in svc.log_text()
    finally:
        svc.stop()
