"""What the operator meets around the service's life: signals that must not stop it, settings that
break every request or are replaced by their defaults, a start that fails on its HTTP port, and the
lines a failed lookup leaves."""

import signal
import socket
import subprocess
import time

import grpc
import pytest
import yaml

from conftest import free_port, minimal_config, parse_log_lines
from speech_docs import s2t_record
from stack import (  # noqa: F401 (fixtures are used by name)
    BINARY, DEFAULT_APP, devpeer_session, make_config, peer, proxy_service, s3, sample, services,
    start_service)

CLEAN = {"VERSION": None, "APP_VERSION": None}


def messages(text):
    return [(l.get("level"), l.get("msg", "")) for l in parse_log_lines(text)]


def test_hup_and_usr_signals_are_ignored_with_one_line_each(start_service):
    svc = start_service("signals", **DEFAULT_APP)
    for signo in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
        svc.proc.send_signal(signo)
        time.sleep(0.2)
    assert svc.alive()
    assert svc.get("/healthCheck").status_code == 204
    ignored = [m for lvl, m in messages(svc.log_text()) if "received and ignored" in m]
    assert ignored == [f"{name} received and ignored; only SIGINT and SIGTERM stop the service"
                       for name in ("SIGHUP", "SIGUSR1", "SIGUSR2", "SIGHUP")], ignored
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(10) == 0


MAX = "application.max_user_downloads_count_per_minute"


@pytest.mark.parametrize("section, key, value, warning", [
    ("application", "max_user_downloads_count_per_minute", None,
     f"{MAX} is 0 (absent, zero or negative): every media request is answered 429 Too Many "
     "Requests; set the downloads a client may start per minute"),
    ("application", "max_user_downloads_count_per_minute", -3, f"{MAX} is -3 (absent"),
    ("listen.http", "readHeaderTimeout", "-5s",
     "listen.http.readHeaderTimeout -5s is negative: the default of 10s is used"),
    ("listen.http", "idleTimeout", "-1m", "listen.http.idleTimeout -60s is negative"),
    ("listen.http", "writeTimeout", "-1s",
     "listen.http.writeTimeout -1s is negative: the default of 120s is used"),
    ("application", "shutdown_timeout", "-1s",
     "application.shutdown_timeout -1s is negative: the default of 25s is used"),
    ("application", "whole_body_limit_mb", -1,
     "application.whole_body_limit_mb -1 is negative: the default of 512 MiB is used"),
    ("application", "whole_body_timeout", "-2s",
     "application.whole_body_timeout -2s is negative: the default of 30s is used"),
    ("application", "cache_master_playlist_max_age", -5,
     "application.cache_master_playlist_max_age -5 is negative: the default of 10 seconds is used"),
])
def test_a_setting_that_breaks_requests_or_is_replaced_warns_once(run_service, section, key, value,
                                                                 warning):
    cfg = minimal_config()
    node = cfg
    for part in section.split("."):
        node = node.setdefault(part, {})
    if value is None:
        node.pop(key, None)
    else:
        node[key] = value
    run = run_service(cfg, env=CLEAN)
    warnings = [m for lvl, m in messages(run.stderr) if lvl == "warn" and " is " in m and
                ("negative" in m or MAX in m)]
    assert len(warnings) == 1 and warnings[0].startswith(warning), run.stderr


def test_sound_settings_warn_of_nothing(run_service):
    run = run_service(minimal_config(), env=CLEAN)
    assert not [m for lvl, m in messages(run.stderr) if "negative" in m or MAX in m], run.stderr


def test_with_the_http_port_taken_the_cause_is_the_last_line(s3, devpeer_session, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cfg = make_config(port, s3, devpeer_session.port, **DEFAULT_APP)
        cfg["application"]["grpc_server_enabled"] = True
        path = tmp_path / "config.yaml"
        path.write_text(yaml.safe_dump(cfg, sort_keys=False))
        env = {"ASAN_OPTIONS": "detect_leaks=0", "PATH": "/usr/bin:/bin"}
        proc = subprocess.run([str(BINARY), "-config", str(path)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stderr
    last = proc.stderr.strip().splitlines()[-1]
    assert "address already in use" in last.lower() and str(port) in last, proc.stderr[-2000:]


def test_a_failed_record_lookup_of_a_subtitle_download_is_logged_once(proxy_service, peer, s3,
                                                                     sample):
    rid, _, _ = s2t_record(peer, s3, sample, "s2t-record-fails")
    # A text of its own per run: the adapter's line carries no request ID.
    why = f"record lookup broke {time.monotonic_ns()}"
    peer.fail("GetRecord", grpc.StatusCode.INTERNAL, why)
    r = proxy_service.get(f"/v2/records/{rid}/asr/ru/speech_to_text.vtt")
    assert r.status_code == 404
    time.sleep(0.3)
    told = [l for l in parse_log_lines(proxy_service.log_text()) if why in l.get("msg", "")]
    assert len(told) == 1, told
    assert told[0]["msg"] == f"api-grpc GetRecord got err:rpc error: code = Internal desc = {why}"
