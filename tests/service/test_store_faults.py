"""A store that fails, drips or is asked for a name no store takes, and a client that reads too
slowly: what each route answers and how long a request may be held. The stores are GenStores on
loopback (see gen_store.py); each test gets records of its own."""

import socket
import time

import pytest

import stack
from conftest import free_port
from gen_store import GenStore, Obj, content
from stack import Service, add_record, devpeer_session, peer, s3, sample  # noqa: F401

EN = "en-EN"
MIB = 1 << 20
WHOLE_BODY_TIMEOUT = 2  # seconds


@pytest.fixture(scope="module")
def faulty():
    with GenStore() as store:
        yield store


@pytest.fixture(scope="module")
def down():
    """A store that is stopped once the service has started."""
    store = GenStore().start()
    yield store
    store.stop()


@pytest.fixture(scope="module")
def service(faulty, down, s3, devpeer_session, tmp_path_factory):
    cfg = stack.make_config(free_port(), s3, devpeer_session.port, delivery_mode="proxy",
                            max_user_downloads_count_per_minute=100000,
                            download_limit_rate=100000,
                            whole_body_timeout=f"{WHOLE_BODY_TIMEOUT}s")
    cfg["listen"]["http"]["writeTimeout"] = "2s"
    cfg["infrastructure"]["s3"]["faulty"] = faulty.store_config()
    cfg["infrastructure"]["s3"]["down"] = down.store_config()
    svc = Service(tmp_path_factory.mktemp("faults") / "svc", cfg).start()
    down.stop()
    yield svc
    svc.stop()


def store_record(peer, sample, name, store="faulty"):
    return add_record(peer, sample, name, s3_dir_path=f"rec/{name}", s3_id=store,
                      file_data={"s3_id": store, "path": f"rec/{name}/hls", "hls_status": "done"})


MASTER = "master_playlist.m3u8"


@pytest.mark.parametrize("case, status", [
    ("missing", 404),
    ("store stopped", 500),
    ("key refused", 500),
    ("store fails", 500),
    ("cut short", 500),
])
def test_the_master_playlist_tells_an_outage_from_absence(case, status, service, faulty, peer,
                                                          sample):
    name = "master-" + case.replace(" ", "-")
    store = "down" if case == "store stopped" else "faulty"
    rid = store_record(peer, sample, name, store)
    key = f"rec/{name}/hls/{MASTER}"
    faulty.objects[key] = {
        "missing": None,
        "store stopped": None,
        "key refused": Obj(100, status=403),
        "store fails": Obj(100, status=503),
        "cut short": Obj(1000, cut_at=400),
    }[case]
    if faulty.objects[key] is None:
        del faulty.objects[key]
    # Both routes that serve it.
    for path in (f"/v2/records/{rid}/hls/{MASTER}", f"/v1/{rid}/{MASTER}"):
        r = service.get(path, headers={"Accept-Language": EN})
        assert r.status_code == status, (path, r.text)
        assert r.json()["code"] == status


@pytest.mark.parametrize("chunked", [False, True], ids=["sized", "chunked"])
def test_a_dripping_store_cannot_hold_a_whole_body_read(chunked, service, faulty, peer, sample):
    name = "drip-whole-" + ("chunked" if chunked else "sized")
    rid = store_record(peer, sample, name)
    # A byte every 0.2 s keeps every read within the stall limit, and would take 20 s in all.
    faulty.objects[f"rec/{name}/hls/{MASTER}"] = Obj(100, drip=0.2, chunked=chunked)
    started = time.monotonic()
    r = service.get(f"/v2/records/{rid}/hls/{MASTER}", headers={"Accept-Language": EN})
    took = time.monotonic() - started
    assert r.status_code == 500, r.text
    assert WHOLE_BODY_TIMEOUT <= took < WHOLE_BODY_TIMEOUT + 3, took
    assert f"the whole-body read took longer than {WHOLE_BODY_TIMEOUT}s" in service.log_text()


def test_a_chunked_body_that_keeps_moving_is_not_cut(service, faulty, peer, sample):
    # The store's stall limit is 30 s; this body takes longer than that in all, each byte well
    # within it.
    size = 36
    rid = store_record(peer, sample, "drip-chunked-stream")
    faulty.objects["rec/drip-chunked-stream/slow.ts"] = Obj(size, drip=1.0, chunked=True)
    r = service.get(f"/v1/{rid}/slow.ts", timeout=90)
    assert r.status_code == 200, r.text
    assert r.content == content(0, size)


@pytest.mark.parametrize("name", ["a%00b.ts", "%ff%fe.ts", "ok%c3.json"])
def test_a_file_name_no_store_takes_is_refused_before_any_store_request(name, service, faulty,
                                                                        peer, sample):
    rid = store_record(peer, sample, "bad-name-" + str(abs(hash(name))))
    asked = len(faulty.requested)
    r = service.get(f"/v1/{rid}/{name}", headers={"Accept-Language": EN})
    assert r.status_code == 400, r.text
    assert r.json() == {"code": 400, "message": "decoding file_path query param: the file name "
                                                "holds a NUL byte or is not UTF-8"}
    assert faulty.requested[asked:] == []


def test_a_client_that_takes_a_slice_too_slowly_is_cut_on_the_splice_path(service, faulty, peer,
                                                                          sample):
    # Plain connections on both sides and a body of known length: the kernel moves it. Whether the
    # client's socket gets room now and then or not at all, once a 256 KiB slice has waited for it
    # longer than the 2 s limit the answer ends (a unit test of the sink shows the waits of one
    # slice add up).
    rid = store_record(peer, sample, "slow-reader")
    size = 64 * MIB
    faulty.objects["rec/slow-reader/big.ts"] = Obj(size)
    uri = f"/v1/{rid}/big.ts"
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", service.port))
        sock.sendall(f"GET {uri} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n"
                     f"X-Request-Id: slow-reader-1\r\n\r\n".encode())
        started, finished = time.monotonic(), None
        while time.monotonic() - started < 30:
            sock.recv(1024)
            if '"X-Request-Id":"slow-reader-1"' in service.log_text() and any(
                    "finished call" in line and "slow-reader-1" in line
                    for line in service.log_text().splitlines()):
                finished = time.monotonic() - started
                break
            time.sleep(0.1)
    assert finished is not None, "the slow reader was still served after 30 s"
    assert finished < 12, finished
    assert faulty.sent["rec/slow-reader/big.ts"] < size
