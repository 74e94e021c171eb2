"""The S3 stores at start-up of the real binary, and the Ceph object gateway the tests share."""

import os

import pytest

import ceph_gateway
from conftest import minimal_config
from stack import store_gateway

CLEAN = {"VERSION": None, "APP_VERSION": None}
S3_START_FAILURE = "app - Run - can't init s3 clients: can't connect to additional s3"


@pytest.fixture(scope="module")
def store():
    server = store_gateway(["media"])
    yield server
    server.stop()


def test_gateway_verifies_signatures_and_stops_by_pid(store):
    other = store.cluster.gateway(["archive"], access_key="MDTESTOTHERKEY000002",
                                  secret_key="another-secret")
    pid = other.proc.pid
    try:
        other.put("archive", "rec/hls/720p/seg 1+.ts", b"\x00\x01ts")
        assert other.get("archive", "rec/hls/720p/seg 1+.ts") == b"\x00\x01ts"
        assert not other.exists("archive", "missing.ts")
        assert other.store_config("archive")["host"] == f"127.0.0.1:{other.port}"
        # What s3rver lets through: a request signed with a wrong secret is refused.
        other.secret_key = "not-the-secret"
        status, _, body = other.request("GET", "archive", "rec/hls/720p/seg 1+.ts")
        assert status == 403 and b"SignatureDoesNotMatch" in body, body
    finally:
        other.stop()
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def start_failure_line(run):
    assert run.returncode == 1, run
    lines = run.plain_log_lines()
    assert lines, run.stderr
    return lines[-1]


@pytest.mark.parametrize("case,cause", [
    ("missing bucket", "bucket absent does not exists"),
    ("unreachable store", "connect"),
    ("wrong secret key", "Access Denied"),  # a HEAD of the bucket: 403, no body
])
def test_a_store_that_cannot_be_used_stops_start_up(run_service, store, case, cause):
    good = store.store_config("media")
    bad = {"missing bucket": store.store_config("absent"),
           "unreachable store": dict(good, host="127.0.0.1:1"),
           "wrong secret key": dict(good, secretKey="not-the-secret")}[case]
    cfg = minimal_config(infrastructure={"s3": {"main": good, "zz": bad}})
    run = run_service(cfg, env=CLEAN)
    # The line names the store that failed and carries its cause.
    line = start_failure_line(run)
    assert line.startswith(S3_START_FAILURE + ": store zz: "), line
    assert cause in line[len(S3_START_FAILURE + ": store zz: "):], line
    for secret in (ceph_gateway.SECRET_KEY, "not-the-secret"):
        assert secret not in run.stderr  # credentials never reach the log
