"""The S3 stores at start-up of the real binary, and the s3rver fixture the service tests share."""

import os

import pytest

from conftest import minimal_config
from s3rver import S3rver

CLEAN = {"VERSION": None, "APP_VERSION": None}
S3_START_FAILURE = "app - Run - can't init s3 clients: can't connect to additional s3"


@pytest.fixture(scope="module")
def store():
    server = S3rver(buckets=["media"])
    try:
        server.start()
    except RuntimeError as err:
        pytest.skip(str(err))
    yield server
    server.stop()


def test_fixture_serves_objects_and_stops_by_pid():
    server = S3rver(buckets=["media", "archive"]).start()
    pid, directory = server.proc.pid, server.directory
    try:
        server.put("media", "rec/hls/720p/seg 1+.ts", b"\x00\x01ts")
        assert server.get("media", "rec/hls/720p/seg 1+.ts") == b"\x00\x01ts"
        assert server.get("archive", "rec/hls/720p/seg 1+.ts") is None
        assert not server.exists("media", "missing.ts")
        assert server.store_config("media")["host"] == f"127.0.0.1:{server.port}"
    finally:
        server.stop()
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert not os.path.exists(directory)


def start_failure_line(run):
    assert run.returncode == 1, run
    lines = run.plain_log_lines()
    assert lines, run.stderr
    return lines[-1]


@pytest.mark.parametrize("case,cause", [
    ("missing bucket", "bucket absent does not exists"),
    ("unreachable store", "connect"),
])
def test_a_store_that_cannot_be_used_stops_start_up(run_service, store, case, cause):
    bad = store.store_config("absent") if case == "missing bucket" else dict(
        store.store_config("media"), host="127.0.0.1:1")
    cfg = minimal_config(infrastructure={"s3": {"main": store.store_config("media"), "zz": bad}})
    run = run_service(cfg, env=CLEAN)
    # The line names the store that failed and carries its cause.
    line = start_failure_line(run)
    assert line.startswith(S3_START_FAILURE + ": store zz: "), line
    assert cause in line[len(S3_START_FAILURE + ": store zz: "):], line
    assert "S3RVER" not in run.stderr  # credentials never reach the log
