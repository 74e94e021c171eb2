"""Start-up of the real binary: flags, configuration errors, logger errors, the version line and
the profiling listener's failure line.

A minimal configuration names no gRPC peer, so the application object starts and ends start-up at
its peer step: such a run shows that the entry point handed over to it."""

import socket

import pytest

from conftest import minimal_config, parse_log_lines

CLEAN = {"VERSION": None, "APP_VERSION": None, "LISTEN_HTTP_PORT": None}


def single_fatal_line(run):
    """The one plain-log line of a failed start (exit status 1, nothing on stdout)."""
    assert run.returncode == 1, run
    assert run.stdout == "", run
    assert len(run.stderr_lines) == 1, run.stderr
    lines = run.plain_log_lines()
    assert len(lines) == 1, f"no time prefix: {run.stderr!r}"
    return lines[0]


def handed_over_to_the_application(run):
    """The run passed the entry point's steps and ended in the application's start-up."""
    assert run.returncode == 1, run
    last = run.plain_log_lines()[-1]
    assert last.startswith("app - Run - can't init "), run.stderr
    return run


def test_without_config_flag_the_loader_has_no_file(run_service):
    line = single_fatal_line(run_service(env=CLEAN))
    assert line.startswith("parse config err: read config, file=[]: "), line
    assert "no configuration file given" in line


def test_missing_file(run_service, tmp_path):
    missing = tmp_path / "nope.yaml"
    line = single_fatal_line(run_service(args=["-config", str(missing)], env=CLEAN))
    assert line == (f"parse config err: read config, file=[{missing}]: open {missing}: "
                    "no such file or directory")


def test_value_that_cannot_be_converted_names_its_key(run_service):
    cfg = minimal_config(listen={"http": {"port": "abc"}})
    line = single_fatal_line(run_service(cfg, env=CLEAN))
    assert line.startswith("parse config err: unmarshal config, file=["), line
    assert line.endswith(']: listen.http.port: cannot parse "abc" as uint16: invalid syntax'), line


def test_environment_override_applies_only_to_keys_in_the_file(run_service):
    with_key = minimal_config(listen={"http": {"port": 8080}})
    line = single_fatal_line(run_service(with_key, env=dict(CLEAN, LISTEN_HTTP_PORT="abc")))
    assert 'listen.http.port: cannot parse "abc" as uint16' in line
    # The same variable is ignored when the file has no such key.
    handed_over_to_the_application(
        run_service(minimal_config(), env=dict(CLEAN, LISTEN_HTTP_PORT="abc")))


@pytest.mark.parametrize("level,encoding,cause", [
    ("verbose", "json", '[logger] failed to parse log level: unrecognized level: "verbose"'),
    ("info", "xml", '[logger] failed to build logger: no encoder registered for name "xml"'),
])
def test_logger_that_cannot_be_built(run_service, level, encoding, cause):
    cfg = minimal_config(logging={"level": level, "encoding": encoding})
    line = single_fatal_line(run_service(cfg, env=CLEAN))
    assert line == "can't create logger: " + cause


@pytest.mark.parametrize("flags", [
    lambda p: ["-config", p],
    lambda p: ["--config", p],
    lambda p: ["-config=" + p],
    lambda p: ["-env", "anything", "-config", p],
])
def test_good_file_prints_the_version_and_starts_the_application(run_service, write_config, flags):
    path = str(write_config(minimal_config()))
    run = handed_over_to_the_application(
        run_service(args=flags(path), env=dict(CLEAN, VERSION="1.2.3")))
    assert run.stdout == "version: 1.2.3\n"
    assert len(run.plain_log_lines()) == 1, run.stderr


def test_version_unset_prints_the_stamped_version(run_service):
    # "media-delivery <version> (commit <hash>)"
    stamped = run_service(args=["-version"], env=CLEAN).stdout.split()[1]
    # A key no setting reads gives a log line to look at.
    cfg = minimal_config(application={"delivery_mode": "proxy", "stray": 1})
    run = handed_over_to_the_application(run_service(cfg, env=CLEAN))
    assert run.stdout == f"version: {stamped}\n"
    # The log's "version" field falls back to it as well when "APP_VERSION" is unset.
    lines = parse_log_lines(run.stderr)
    assert lines and all(l["version"] == stamped for l in lines), run.stderr


def test_log_lines_carry_the_fixed_fields(run_service):
    # Tracing switched on logs "Tracing enabled" early in start-up (the collector is not dialled).
    tracing = {"isEnabled": True, "host": "127.0.0.1", "applicationName": "media-delivery",
               "samplerTraceIDRatioBased": 1}
    cfg = minimal_config(infrastructure={"tracing": {"main": tracing}})
    runs = [run_service(cfg, env=dict(CLEAN, APP_VERSION="7.0")) for _ in range(2)]
    node_ids = []
    for run in runs:
        handed_over_to_the_application(run)
        lines = [l for l in parse_log_lines(run.stderr) if l["msg"] == "Tracing enabled"]
        assert len(lines) == 1, run.stderr
        line = lines[0]
        assert line["level"] == "info"
        assert line["service"] == "media-delivery"
        assert line["version"] == "7.0"
        assert list(line)[:4] == ["timestamp", "level", "caller", "msg"]
        node_ids.append(line["node_id"])
    assert node_ids[0] != node_ids[1]


def test_unknown_flag_prints_usage(run_service):
    run = run_service(args=["-bogus"], env=CLEAN)
    assert run.returncode == 2, run
    assert run.stdout == ""
    lines = run.stderr_lines
    assert lines[0] == "flag provided but not defined: -bogus"
    assert "-version\n    \tprint the version and exit" in "\n".join(lines)
    assert "-check-config\n" in "\n".join(lines)
    assert lines[1].startswith("Usage of ") and lines[1].endswith(":")
    usage = "\n".join(lines[2:])
    assert "-config string\n    \tspecify config file to use" in usage
    assert '-env string\n    \tConfig file path (default "./deployments/envs/env.yaml")' in usage


@pytest.mark.parametrize("flag", ["-h", "-help", "--help"])
def test_help_prints_usage_and_succeeds(run_service, flag):
    run = run_service(args=[flag], env=CLEAN)
    assert run.returncode == 0, run
    assert "specify config file to use" in run.stderr


def test_flag_without_its_value(run_service):
    run = run_service(args=["-config"], env=CLEAN)
    assert run.returncode == 2, run
    assert run.stderr_lines[0] == "flag needs an argument: -config"


def test_busy_profiling_port_is_reported_and_start_up_goes_on(run_service):
    with socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET) as busy:
        busy.bind(("", 0))
        busy.listen()
        port = busy.getsockname()[1]
        cfg = minimal_config(listen={"pprof": {"isEnabled": True, "host": "127.0.0.1",
                                               "port": port}})
        run = run_service(cfg, env=dict(CLEAN, VERSION="v"))
    handed_over_to_the_application(run)
    assert run.stdout == "version: v\n"
    lines = run.plain_log_lines()
    assert lines[0] == "error start pprof", run.stderr
    assert len(lines) == 2, run.stderr
