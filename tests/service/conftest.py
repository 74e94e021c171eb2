"""Shared helpers and fixtures of the service tests (pytest against the real binary).

Fixtures:
    md_binary       path of the binary (env MD_BINARY, default build/media-delivery); the test is
                    skipped when it is not built (MD_SERVICE_STRICT=1 makes that a failure)
    write_config    factory: write a configuration (dict or YAML text) to a file in tmp_path
    run_service     factory: run the binary to its end with a configuration, flags and environment
    pem_pair        a throwaway self-signed localhost certificate and key (paths)
Helpers (import from conftest):
    free_port()         a free loopback port below the ephemeral range
    minimal_config()    the smallest configuration the binary starts with, as a dict
    parse_log_lines()   the JSON log lines of a stderr text
"""

import copy
import json
import os
import random
import re
import socket
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parent.parent.parent
BINARY = Path(os.environ.get("MD_BINARY", REPO / "build" / "media-delivery"))
STRICT = os.environ.get("MD_SERVICE_STRICT") == "1"

# "2024/01/31 12:34:56 " before every line of the plain process log.
PLAIN_LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

_given_ports = set()


def free_port():
    """A free loopback port below the ephemeral range, for a child process to listen on."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if port in _given_ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _given_ports.add(port)
        return port
    raise RuntimeError("no free port in 20000-32000")


def minimal_config(**sections):
    """A configuration that passes the entry point: logging and an `application` section.

    Keyword arguments replace whole top-level sections."""
    cfg = {
        "logging": {
            "level": "info",
            "encoding": "json",
            "applicationName": "media-delivery",
            "requestIDFieldName": "x-request-id",
        },
        "application": {"delivery_mode": "proxy", "max_user_downloads_count_per_minute": 100},
    }
    cfg.update(copy.deepcopy(sections))
    return cfg


def parse_log_lines(stderr):
    """The structured (JSON) lines of a stderr text, parsed; other lines are skipped."""
    out = []
    for line in stderr.splitlines():
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str

    @property
    def stderr_lines(self):
        return self.stderr.splitlines()

    def plain_log_lines(self):
        """Texts of the plain process log lines, without their time prefix."""
        return [PLAIN_LOG_PREFIX.sub("", l) for l in self.stderr_lines if PLAIN_LOG_PREFIX.match(l)]


@pytest.fixture(scope="session")
def md_binary():
    if not (BINARY.is_file() and os.access(BINARY, os.X_OK)):
        reason = f"{BINARY} is not built (cmake --build <dir> --target media-delivery)"
        if STRICT:
            pytest.fail(reason)
        pytest.skip(reason)
    return BINARY


@pytest.fixture(scope="session")
def pem_pair(tmp_path_factory):
    """A throwaway self-signed certificate for localhost and its key, as (cert path, key path)."""
    d = tmp_path_factory.mktemp("pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True)
    return d / "cert.pem", d / "key.pem"


@pytest.fixture
def write_config(tmp_path):
    """write_config(cfg, name="config.yaml") -> Path; cfg is a dict (dumped as YAML) or text."""

    def write(cfg, name="config.yaml"):
        path = tmp_path / name
        text = cfg if isinstance(cfg, str) else yaml.safe_dump(cfg, sort_keys=False)
        path.write_text(text)
        return path

    return write


@pytest.fixture
def run_service(md_binary, write_config, tmp_path):
    """run_service(cfg=None, args=(), env=None, timeout=60) -> Run.

    With `cfg` (dict or YAML text) the file is written and "-config <file>" comes first. `env`
    entries are added to a copy of the environment; a value of None removes the variable."""

    def run(cfg=None, args=(), env=None, timeout=60):
        argv = [str(md_binary)]
        if cfg is not None:
            argv += ["-config", str(write_config(cfg))]
        argv += list(args)
        full_env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        proc = subprocess.run(argv, cwd=tmp_path, env=full_env, capture_output=True, text=True,
                              errors="replace", timeout=timeout)
        return Run(proc.returncode, proc.stdout, proc.stderr)

    return run
