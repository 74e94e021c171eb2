"""What an operator reaches for: -version, -check-config, the warning for a key no setting reads,
and a store that fails named in the start failure and in the readiness log."""

import copy
import socket
import subprocess
import threading
import time

import pytest
import yaml

from conftest import REPO, minimal_config, parse_log_lines
from stack import *  # noqa: F401,F403
from stack import BUCKET, DEFAULT_APP, STORE_ID, Service, free_port, make_config

CLEAN = {"VERSION": None, "APP_VERSION": None}
LOCAL = REPO / "config" / "local.yaml"


def local_config():
    return yaml.safe_load(LOCAL.read_text())


@pytest.mark.parametrize("flag", ["-version", "--version"])
def test_version_prints_the_stamped_version_and_commit(run_service, flag):
    run = run_service(args=[flag], env=dict(CLEAN, VERSION="ignored"))
    assert run.returncode == 0, run
    assert run.stderr == ""
    name, version, commit_word, commit = run.stdout.split()
    assert (name, commit_word) == ("media-delivery", "(commit")
    assert version and version != "ignored"
    assert commit.endswith(")") and len(commit) > 1


def test_a_key_no_setting_reads_is_warned_about_once(run_service):
    cfg = minimal_config(application={"delivery_mod": "proxy", "max_user_downloads_count_per_minute": 5},
                         aplication={"delivery_mode": "proxy"})
    run = run_service(cfg, env=CLEAN)
    warnings = [l["msg"] for l in parse_log_lines(run.stderr)
                if l["level"] == "warn" and l["msg"].startswith("unknown configuration key")]
    assert warnings == [
        "unknown configuration key application.delivery_mod; did you mean application.delivery_mode?",
        "unknown configuration key aplication; did you mean application?",
    ], run.stderr
    # Tolerant all the same: the start goes on to the application.
    assert run.plain_log_lines()[-1].startswith("app - Run - can't init "), run.stderr


def cert_files(tmp_path):
    d = tmp_path / "certs"
    subprocess.run([str(REPO / "scripts" / "gen-certs"), str(d)], check=True,
                   stdout=subprocess.DEVNULL)
    return d


def check(run_service, cfg, env=None):
    run = run_service(cfg, args=["-check-config"], env=dict(CLEAN, **(env or {})))
    lines = run.stdout.splitlines()
    return run.returncode, lines


def with_tls(cfg, cert, key):
    cfg = copy.deepcopy(cfg)
    cfg["listen"]["http"]["ssl"] = {"isEnabled": True, "server": {"cert": str(cert),
                                                                  "privateKey": str(key)}}
    return cfg


def test_check_config(run_service, tmp_path):
    certs = cert_files(tmp_path)
    good = with_tls(local_config(), certs / "server.crt", certs / "server.key")
    typo = copy.deepcopy(good)
    typo["application"]["delivery_mod"] = typo["application"].pop("delivery_mode")
    bad_duration = copy.deepcopy(good)
    bad_duration["application"]["shutdown_timeout"] = "5 minutes"
    no_keys = copy.deepcopy(good)
    no_keys["infrastructure"]["s3"]["second"] = {"host": "127.0.0.1:1", "bucketName": "b"}
    no_peers = copy.deepcopy(good)
    del no_peers["services"]["grpc"]["api_video_service"], no_peers["services"]["grpc"]["audit_service"]
    missing = tmp_path / "missing.crt"
    cases = [
        # name, configuration, environment, exit status, lines that must be there
        ("good", good, {}, 0, ["configuration ok (0 warnings)"]),
        ("typo", typo, {}, 0, [
            "warning: unknown configuration key application.delivery_mod; did you mean "
            "application.delivery_mode?",
            "  application.delivery_mode: redirect (default)",
            "configuration ok (1 warning)"]),
        ("bad duration", bad_duration, {}, 1, [
            "configuration has 1 problem"]),
        ("unreadable certificate", with_tls(good, missing, certs / "server.key"), {}, 1, [
            f"problem: listen.http.ssl.server.cert: open {missing}: no such file or directory",
            "configuration has 1 problem"]),
        ("key of another certificate", with_tls(good, certs / "server.crt", certs / "client.key"),
         {}, 1, ["configuration has 1 problem"]),
        # The environment overrides the file as at a start.
        ("rate of 0 from the environment", good, {"APPLICATION_DOWNLOAD_LIMIT_RATE": "0"}, 1, [
            "problem: app - Run - can't init handler: application.download_limit_rate must be "
            "positive and at least 1 byte/s, got 0",
            "  application.download_limit_rate: 0"]),
        ("store without keys", no_keys, {}, 1, [
            "problem: app - Run - can't init s3 clients: store second: no accessKey, secretKey"]),
        # Every missing peer is reported, not only the first a start would stop on; the policy
        # adapter reads the video API's entry again and adds nothing.
        ("missing peers", no_peers, {}, 1, [
            "problem: app - Run - can't init api-video grpc client: grpc service "
            "api_video_service not found in config",
            "problem: app - Run - can't init audit_service grpc client: grpc service "
            "audit_service not found in config",
            "configuration has 2 problems"]),
    ]
    for name, cfg, env, status, expected in cases:
        code, lines = check(run_service, cfg, env)
        assert code == status, (name, lines)
        for want in expected:
            assert want in lines, (name, want, lines)
        secrets = [l for l in lines if "secretKey:" in l]
        assert all(l.endswith(": <redacted>") for l in secrets), (name, secrets)

    # The bad duration names its key; nothing after a file that does not decode is guessed at.
    _, lines = check(run_service, bad_duration)
    [problem] = [l for l in lines if l.startswith("problem: ")]
    assert problem.startswith("problem: parse config err: unmarshal config, file=["), problem
    assert problem.endswith(']: application.shutdown_timeout: cannot parse "5 minutes" as '
                            'duration: unknown unit " minutes" in duration "5 minutes"'), problem

    # The effective settings: every value, secrets redacted.
    _, lines = check(run_service, good)
    assert "  infrastructure.s3.media.secretKey: <redacted>" in lines, lines
    assert "  infrastructure.s3.media.accessKey: S3RVER" in lines, lines
    assert "  application.shutdown_timeout: 25s" in lines, lines
    assert f"  listen.http.ssl.server.cert: {certs / 'server.crt'}" in lines, lines


def test_check_config_of_a_file_that_is_not_there(run_service, tmp_path):
    run = run_service(args=["-check-config", "-config", str(tmp_path / "nope.yaml")], env=CLEAN)
    assert run.returncode == 1, run
    assert f"problem: parse config err: read config, file=[{tmp_path / 'nope.yaml'}]: open " \
           f"{tmp_path / 'nope.yaml'}: no such file or directory" in run.stdout.splitlines()


# ---------------------------------------------------------------- readiness names the store


class Forwarder:
    """A TCP relay on loopback in front of the store; closing it makes the store unreachable,
    connections kept alive included (the gateway, unlike s3rver, keeps idle ones open)."""

    def __init__(self, target_host):
        host, port = target_host.rsplit(":", 1)
        self.target = (host, int(port))
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", free_port()))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.open = True
        self.relayed = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.open:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            if not self.open:
                client.close()
                return
            upstream = socket.create_connection(self.target)
            self.relayed += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.open = False
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # stops listening and wakes the accept
        except OSError:
            pass
        self.server.close()
        for s in self.relayed:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def test_readiness_logs_which_store_failed_and_why(s3, devpeer_session, tmp_path):
    relay = Forwarder(s3.store_config(BUCKET)["host"])
    try:
        cfg = make_config(free_port(), s3, devpeer_session.port, **DEFAULT_APP)
        cfg["infrastructure"]["s3"]["archive"] = dict(s3.store_config(BUCKET),
                                                      host=f"127.0.0.1:{relay.port}")
        svc = Service(tmp_path / "svc", cfg).start()
        try:
            assert svc.get("/api/v1/ready").status_code == 200
            relay.close()
            # A success is remembered for 10 seconds.
            deadline = time.monotonic() + 30
            while True:
                r = svc.get("/api/v1/ready")
                if r.status_code != 200 or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            assert r.status_code == 504, r.text
            # The body keeps its fixed text ...
            assert r.json()["health"]["errors"] == ["S3: s3 connection failed"]
            # ... and the log says which store and why.
            failed = [l for l in parse_log_lines(svc.log_text())
                      if l["msg"] == "s3 connection failed"]
            assert failed, svc.log_text()[-2000:]
            assert {l["s3_id"] for l in failed} == {"archive"}
            assert all(l["error"] and l["logger"] == "HealthCheck" for l in failed)
        finally:
            svc.stop()
    finally:
        relay.close()
