"""Two instances end to end: a cloud instance serving the gRPC API over the platform's store, and an
on-premises instance with a store of its own that fetches records living on the cloud through it,
keeping local copies of the files that no longer change. ffmpeg plays a record through the
on-premises instance."""

import re
import subprocess
import time
from pathlib import Path

import pytest

from speech_docs import JSON_LABELS, SUMMARY, VTT, s2t_record
from stack import *  # noqa: F401,F403
from stack import BUCKET, DEFAULT_APP, REPO, Service, free_port, make_config, \
    wait_listening

HLS = "hls"
ONPREM = "onprem"  # the on-premises instance's own bucket, on the same gateway as the cloud's


@pytest.fixture(scope="module")
def onprem_store(s3):
    s3.create_bucket(ONPREM)
    return s3


@pytest.fixture(scope="module")
def pair(services, devpeer_session, onprem_store, tmp_path_factory):
    cloud = services("cloud", **dict(DEFAULT_APP, grpc_server_enabled=True))
    grpc_port = cloud.config["listen"]["grpc"]["port"]
    assert wait_listening(grpc_port, cloud.proc, 30), cloud.log_text()[-2000:]
    cfg = make_config(free_port(), onprem_store, devpeer_session.port, bucket=ONPREM,
                      **dict(DEFAULT_APP, grpc_client_enabled=True))
    cfg["services"]["grpc"]["media_gate"]["hosts"] = [f"127.0.0.1:{grpc_port}"]
    onprem = Service(tmp_path_factory.mktemp("onprem"), cfg).start()
    yield cloud, onprem
    onprem.stop()


def wait_object(store, key, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if store.exists(ONPREM, key):
            return True
        time.sleep(0.1)
    return False


def test_playlists_files_and_local_copies(pair, peer, s3, sample, onprem_store):
    _, onprem = pair
    rid, _, _ = s2t_record(peer, s3, sample, "cloud-playlists", is_on_cloud=True)
    base = f"records/{sample.record_id}"  # the catalog's records share the sample's files

    # Nothing of the record is in the on-premises store: every answer comes through the cloud.
    variant = onprem.get(f"/v2/records/{rid}/hls/360p.m3u8")
    assert variant.status_code == 200, variant.text
    assert variant.content == (sample.hls / "360p.m3u8").read_bytes()
    master = onprem.get(f"/v2/records/{rid}/hls/master_playlist.m3u8")
    assert master.content == (sample.hls / "master_playlist.m3u8").read_bytes()
    preview = onprem.get(f"/v1/{rid}/previews%2F1.jpg")
    assert preview.status_code == 200 and preview.content == (sample.files / "previews/1.jpg").read_bytes()
    segment = onprem.get(f"/v2/records/{rid}/hls/360p/segment_000.ts")
    assert segment.content == (sample.hls / "360p/segment_000.ts").read_bytes()

    # Copies of the files that no longer change; the master only once its 1080p entry is done.
    assert wait_object(onprem_store, f"cache/{base}/{HLS}/360p.m3u8")
    assert wait_object(onprem_store, f"cache/{base}/previews/1.jpg")
    assert not onprem_store.exists(ONPREM, f"cache/{base}/{HLS}/master_playlist.m3u8")
    peer.catalog["records"][rid]["file_data"]["1080"] = {"status": "done"}
    assert onprem.get(f"/v1/{rid}/master_playlist.m3u8").status_code == 200
    assert wait_object(onprem_store, f"cache/{base}/{HLS}/master_playlist.m3u8")
    assert not onprem_store.exists(ONPREM, f"cache/{base}/{HLS}/360p/segment_000.ts")


def test_subtitles_and_summaries_come_from_the_cloud(pair, peer, s3, sample):
    cloud, onprem = pair
    rid, _, _ = s2t_record(peer, s3, sample, "cloud-s2t", is_on_cloud=True)
    vtt = onprem.get(f"/v2/records/{rid}/asr/ru/speech_to_text.vtt")
    assert vtt.status_code == 200, vtt.text
    assert vtt.content.decode() == VTT
    assert vtt.headers["Filename"] == "speech-to-text.vtt"
    assert onprem.get(f"/v1/{rid}/speech_to_text.vtt").content.decode() == VTT

    # The cloud's JSON as it made it: every cue carries "emotion_id", no policy applied.
    js = onprem.get(f"/v2/records/{rid}/asr/ru/speech_to_text.json")
    assert js.status_code == 200, js.text
    assert js.content.decode() == JSON_LABELS.replace(
        '"text":"a \\u003cb\\u003e \\u0026 c"}',
        '"text":"a \\u003cb\\u003e \\u0026 c","emotion_id":""}')
    assert (js.headers["Filename"], js.headers["Content-Type"]) == (
        "speech-to-text.json", "application/json")

    summary = onprem.get(f"/v1/{rid}/summary.json")
    assert summary.status_code == 200 and summary.content == SUMMARY
    assert summary.headers["Content-Type"] == "application/json; charset=utf-8"

    # A record without a summary: the cloud answers an empty one, the on-premises side 404.
    bare, _, _ = s2t_record(peer, s3, sample, "cloud-no-summary", is_on_cloud=True)
    rec = peer.catalog["records"][bare]
    rec["file_data"] = {k: v for k, v in rec["file_data"].items() if k != "summary"}
    r = onprem.get(f"/v1/{bare}/summary.json")
    assert r.status_code == 404 and "Filename" not in r.headers


def test_an_unreachable_cloud_instance_answers_500(peer, s3, sample, onprem_store, tmp_path):
    cfg = make_config(free_port(), onprem_store, peer.port, bucket=ONPREM,
                      **dict(DEFAULT_APP, grpc_client_enabled=True))
    cfg["services"]["grpc"]["media_gate"]["hosts"] = [f"127.0.0.1:{free_port()}"]
    onprem = Service(tmp_path / "lonely", cfg).start()
    try:
        rid, _, _ = s2t_record(peer, s3, sample, "cloud-unreachable", is_on_cloud=True)
        for path, line in ((f"/v2/records/{rid}/asr/ru/speech_to_text.vtt",
                            "Failed to get subtitles from cloud:"),
                           (f"/v1/{rid}/summary.json", "Failed to get summary from cloud:")):
            r = onprem.get(path, headers={"Accept-Language": "en-EN"})
            assert r.status_code == 500, r.text[:300]
            assert r.json()["message"].startswith("get file stream: rpc error: code = Unavailable")
            assert line in onprem.log_text()
    finally:
        onprem.stop()


def framemd5(url, *extra):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *extra, "-i", url, "-map", "0",
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout


def test_ffmpeg_plays_a_cloud_record_through_the_onprem_instance(pair, peer, s3, sample, tmp_path):
    _, onprem = pair
    rid, _, _ = s2t_record(peer, s3, sample, "cloud-play", is_on_cloud=True)
    from_disk = framemd5(str(sample.disk_master(tmp_path / "disk")), "-allowed_extensions", "ALL")
    played = framemd5(onprem.url(f"/v2/records/{rid}/hls/master_playlist.m3u8"))
    assert len(re.findall(r"^\d", played, re.M)) > 300
    assert played == from_disk


def test_the_pair_over_mutual_tls(peer, s3, sample, onprem_store, tmp_path):
    certs = tmp_path / "certs"
    subprocess.run([str(REPO / "scripts" / "gen-certs"), str(certs)], check=True,
                   stdout=subprocess.DEVNULL)
    cloud_cfg = make_config(free_port(), s3, peer.port, **dict(DEFAULT_APP, grpc_server_enabled=True))
    cloud_cfg["listen"]["grpc"]["ssl"] = {
        "isEnabled": True, "server": {"cert": str(certs / "server.crt"),
                                      "privateKey": str(certs / "server.key"),
                                      "caCert": str(certs / "ca.crt")}}
    cloud = Service(tmp_path / "cloud-tls", cloud_cfg).start()
    grpc_port = cloud_cfg["listen"]["grpc"]["port"]
    onprem = None
    try:
        assert wait_listening(grpc_port, cloud.proc, 30), cloud.log_text()[-2000:]
        cfg = make_config(free_port(), onprem_store, peer.port, bucket=ONPREM,
                          **dict(DEFAULT_APP, grpc_client_enabled=True))
        cfg["services"]["grpc"]["media_gate"]["hosts"] = [f"127.0.0.1:{grpc_port}"]
        cfg["services"]["grpc"]["media_gate"]["ssl"] = {
            "isEnabled": True, "client": {"cert": str(certs / "client-chain.crt"),
                                          "privateKey": str(certs / "client.key")}}
        onprem = Service(tmp_path / "onprem-tls", cfg).start()
        rid, _, _ = s2t_record(peer, s3, sample, "cloud-tls", is_on_cloud=True)
        r = onprem.get(f"/v2/records/{rid}/asr/ru/speech_to_text.vtt")
        assert r.status_code == 200, r.text
        assert r.content.decode() == VTT
    finally:
        if onprem:
            onprem.stop()
        cloud.stop()


def test_a_cloud_file_beyond_the_whole_body_limit_is_refused(pair, peer, s3, sample, onprem_store,
                                                             tmp_path):
    # The cloud sends its files whole in one message: the on-premises side bounds that message as
    # it bounds every whole read, and says why it refused.
    cloud, _ = pair
    cfg = make_config(free_port(), onprem_store, peer.port, bucket=ONPREM,
                      **dict(DEFAULT_APP, grpc_client_enabled=True, whole_body_limit_mb=1))
    cfg["services"]["grpc"]["media_gate"]["hosts"] = [
        f"127.0.0.1:{cloud.config['listen']['grpc']['port']}"]
    small = Service(tmp_path / "bounded", cfg).start()
    try:
        rid, _, _ = s2t_record(peer, s3, sample, "cloud-oversize", is_on_cloud=True)
        base = f"records/{sample.record_id}"
        s3.put(BUCKET, f"{base}/oversize.ts", b"x" * (2 << 20))
        s3.put(BUCKET, f"{base}/fits.ts", b"y" * (1 << 20))
        assert small.get(f"/v1/{rid}/fits.ts").content == b"y" * (1 << 20)
        r = small.get(f"/v1/{rid}/oversize.ts")
        assert r.status_code == 500, r.text[:300]
        assert "received message larger than max" in r.json()["message"], r.text
    finally:
        small.stop()
