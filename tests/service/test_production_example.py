"""config/production.example.yaml starts the service: the file as shipped, with only its TLS files,
ports, hosts and store endpoints replaced by the test's, so the example cannot rot. HTTPS, the
gRPC API behind client certificates, both stores and tracing are on, as in the example."""

import copy
import subprocess

import grpc
import requests
import yaml

from conftest import REPO, free_port
from devpeer import stubs
from otlp_collector import unused_loopback_host
from stack import *  # noqa: F401,F403
from stack import BUCKET, STORE_ID, Service, wait_listening

EXAMPLE = REPO / "config" / "production.example.yaml"
# The example's TLS files and the files of scripts/gen-certs that play them.
TLS_FILES = {
    "server.crt": "server.crt",
    "server.key": "server.key",
    "sites-ca.crt": "ca.crt",
    "peer-client-chain.crt": "client-chain.crt",
    "peer-client.key": "client.key",
}
TLS_DIR = "/etc/media-delivery/tls/"


def key_paths(node, prefix=""):
    if not isinstance(node, dict):
        return {prefix}
    return set().union(*(key_paths(v, f"{prefix}.{k}") for k, v in node.items()))


def substituted(example, certs, s3, peer_port):
    cfg = copy.deepcopy(example)

    def files(node):
        if isinstance(node, dict):
            return {k: files(v) for k, v in node.items()}
        if isinstance(node, str) and node.startswith(TLS_DIR):
            return str(certs / TLS_FILES[node[len(TLS_DIR):]])
        return node

    cfg = files(cfg)
    for name in ("http", "grpc"):
        cfg["listen"][name].update(host="127.0.0.1", port=free_port())
    cfg["infrastructure"]["tracing"]["main"]["host"] = unused_loopback_host()
    stores = cfg["infrastructure"]["s3"]
    assert len(stores) == 2 and STORE_ID in stores
    for store in stores.values():
        store.update({k: v for k, v in s3.store_config(BUCKET).items() if k in store})
    for name, entry in cfg["services"]["grpc"].items():
        if name == "media_gate":
            # The cloud instance is this one: its own API, with the example's client certificate.
            entry["hosts"] = [f"localhost:{cfg['listen']['grpc']['port']}"]
        else:
            entry["hosts"] = [f"127.0.0.1:{peer_port}"]
            entry["ssl"]["isEnabled"] = False  # the development peer speaks plaintext
    return cfg


def test_the_production_example_starts_and_serves(s3, peer, sample, tmp_path, run_service):
    certs = tmp_path / "certs"
    subprocess.run([str(REPO / "scripts" / "gen-certs"), str(certs)], check=True,
                   stdout=subprocess.DEVNULL)
    example = yaml.safe_load(EXAMPLE.read_text())
    cfg = substituted(example, certs, s3, peer.port)
    # Nothing but values was changed: every key of the example is still there.
    assert key_paths(cfg) == key_paths(example)

    checked = run_service(cfg, args=["-check-config"], env={"VERSION": None})
    assert checked.returncode == 0, checked.stdout
    assert checked.stdout.splitlines()[-1] == "configuration ok (0 warnings)", checked.stdout

    svc = Service(tmp_path / "svc", cfg).start()
    try:
        https = f"https://localhost:{cfg['listen']['http']['port']}"
        ca = str(certs / "ca.crt")
        ready = requests.get(https + "/api/v1/ready", verify=ca, timeout=30)
        assert ready.status_code == 200, ready.text
        master = requests.get(f"{https}/v2/records/{sample.record_id}/hls/master_playlist.m3u8",
                              verify=ca, timeout=30)
        assert master.status_code == 200 and master.text.startswith("#EXTM3U"), master.text

        grpc_port = cfg["listen"]["grpc"]["port"]
        assert wait_listening(grpc_port, svc.proc, 30), svc.log_text()[-2000:]
        s3.put(BUCKET, "production-example/a.txt", b"from the store")
        pb = stubs.load()["media_gate"]
        creds = grpc.ssl_channel_credentials((certs / "ca.crt").read_bytes(),
                                             (certs / "client.key").read_bytes(),
                                             (certs / "client.crt").read_bytes())
        with grpc.secure_channel(f"localhost:{grpc_port}", creds) as channel:
            call = channel.unary_unary("/media_gate.MediaGate/DownloadCloudFile",
                                       request_serializer=pb.DownloadCloudFileRequest.SerializeToString,
                                       response_deserializer=pb.DownloadCloudFileResponse.FromString)
            got = call(pb.DownloadCloudFileRequest(file_path="production-example/a.txt",
                                                   s3_id=STORE_ID), timeout=30)
        assert got.file_content == b"from the store"
        assert "unknown configuration key" not in svc.log_text()
        assert "Tracing enabled" in svc.log_text()
    finally:
        svc.stop()
