"""The Debian package of the build the tests run against: built by cpack from the binary already
built (no second build), unpacked with dpkg-deb, its systemd unit verified by systemd-analyze."""

import configparser
import re
import shutil
import subprocess

import pytest
import yaml

from conftest import BINARY, REPO, STRICT

BUILD = BINARY.resolve().parent
UNIT = "usr/lib/systemd/system/media-delivery.service"
EXAMPLE = "usr/share/media-delivery/production.example.yaml"


def skip(reason):
    if STRICT:
        pytest.fail(reason)
    pytest.skip(reason)


def run(*argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kw)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    for tool in ("cpack", "dpkg-deb", "systemd-analyze"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (scripts/setup)")
    if not (BUILD / "CPackConfig.cmake").is_file() or not BINARY.is_file():
        skip(f"no configured and built tree at {BUILD}")
    out = tmp_path_factory.mktemp("package")
    made = run("cpack", "-G", "DEB", "-B", out / "deb", "--config", BUILD / "CPackConfig.cmake")
    assert made.returncode == 0, made.stdout + made.stderr
    [deb] = (out / "deb").glob("media-delivery_*.deb")
    root = out / "root"
    assert run("dpkg-deb", "-x", deb, root).returncode == 0
    return deb, root


def unit_of(root):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str  # keys keep their case
    parser.read(root / UNIT)
    return parser


def seconds(text):
    m = re.fullmatch(r"(\d+)(s|min)?", text)
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


def test_the_package_holds_the_binary_the_unit_its_user_and_the_example(package):
    deb, root = package
    fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Depends").stdout
    assert "Package: media-delivery" in fields
    # The shared libraries the binary needs are the package's dependencies.
    assert "libgrpc++" in fields and "libssl3" in fields, fields
    for path in ("usr/bin/media-delivery", UNIT, "usr/lib/sysusers.d/media-delivery.conf", EXAMPLE):
        assert (root / path).is_file(), path
    # The packaged binary is the one built here, and the package carries its stamped version.
    version = run(root / "usr/bin/media-delivery", "-version",
                  env={"ASAN_OPTIONS": "detect_leaks=0"}).stdout.split()
    assert version[0] == "media-delivery", version
    assert version[1].replace("-", "+").lstrip("v") in fields, (version, fields)
    assert (root / EXAMPLE).read_text() == (REPO / "config" / "production.example.yaml").read_text()
    # The maintainer scripts are plain sh.
    control = run("dpkg-deb", "-e", deb, root / "DEBIAN")
    assert control.returncode == 0, control.stderr
    for script in ("postinst", "prerm", "postrm"):
        assert run("sh", "-n", root / "DEBIAN" / script).returncode == 0, script


def test_the_unit_verifies_and_fits_the_service(package, tmp_path):
    _, root = package
    # systemd-analyze checks that ExecStart's program exists: point it at the unpacked one. It
    # warns about unknown keys and bad values (and still exits 0), so any output is a failure.
    unit_text = (root / UNIT).read_text()
    copy = tmp_path / "media-delivery.service"
    copy.write_text(unit_text.replace("/usr/bin/media-delivery", str(root / "usr/bin/media-delivery")))
    verified = run("systemd-analyze", "verify", copy)
    assert verified.returncode == 0 and verified.stderr == "" and verified.stdout == "", \
        verified.stdout + verified.stderr
    # The exposure score (0-100 here; the summary shows it divided by 10) stays at "OK" (< 30).
    exposure = run("systemd-analyze", "security", "--offline=yes", "--threshold=29", copy)
    assert exposure.returncode == 0, exposure.stdout[-1500:] + exposure.stderr

    service = unit_of(root)["Service"]
    example = yaml.safe_load((root / EXAMPLE).read_text())
    user = service["User"]
    assert user not in ("", "root")
    sysusers = (root / "usr/lib/sysusers.d/media-delivery.conf").read_text()
    assert re.search(rf"^u {re.escape(user)} ", sysusers, re.M), sysusers
    assert service["ExecStart"] == "/usr/bin/media-delivery -config /etc/media-delivery/config.yaml"
    assert service["KillSignal"] == "SIGTERM"
    # An orderly stop lets requests finish for shutdown_timeout; systemd must not kill it sooner.
    assert seconds(service["TimeoutStopSec"]) > seconds(example["application"]["shutdown_timeout"])
    # Every connection may hold a store connection beside its socket.
    assert int(service["LimitNOFILE"]) >= 2 * example["listen"]["http"]["maxConnections"]
    for key in ("NoNewPrivileges", "ProtectHome", "PrivateTmp"):
        assert service[key] == "yes", key
    assert service["ProtectSystem"] == "strict"
