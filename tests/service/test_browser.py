"""A real browser plays the sample record through the service: headless Chromium runs hls.js on a
page of another origin, so playlists, the key and the segments all go through CORS, and in redirect
mode the segments come from the store after a cross-origin 302.

A screenshot of every page is kept under tests/service/artifacts/ (the path is printed).
"""

import http.server
import threading
import urllib.parse
from pathlib import Path

import pytest

from browser import Browser, BrowserError, find_chromium
from stack import (  # noqa: F401 (fixtures are used by name)
    ALICE, BUCKET, DEFAULT_APP, devpeer_session, peer, s3, sample, start_service, unavailable)

HERE = Path(__file__).resolve().parent
PAGE_DIR = HERE / "browser_page"
HLS_JS = HERE / "node_modules" / "hls.js" / "dist" / "hls.min.js"
ARTIFACTS = HERE / "artifacts"
PLAY_SECONDS = 3
PLAY_TIMEOUT = 60

# The store answers any origin: a request redirected from the service to another origin carries
# the origin "null", so a rule naming the page's origin would never match.
STORE_CORS = """<CORSConfiguration>
  <CORSRule>
    <AllowedOrigin>*</AllowedOrigin>
    <AllowedMethod>GET</AllowedMethod>
    <AllowedMethod>HEAD</AllowedMethod>
    <AllowedHeader>*</AllowedHeader>
  </CORSRule>
</CORSConfiguration>"""


class _PageHandler(http.server.BaseHTTPRequestHandler):
    FILES = {"/player.html": (PAGE_DIR / "player.html", "text/html; charset=utf-8"),
             "/hls.min.js": (HLS_JS, "text/javascript")}

    def do_GET(self):
        entry = self.FILES.get(urllib.parse.urlsplit(self.path).path)
        if entry is None:
            self.send_error(404)
            return
        body = entry[0].read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", entry[1])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def chromium():
    binary = find_chromium()
    if not binary:
        unavailable("chromium is not installed (scripts/setup installs it)")
    if not HLS_JS.is_file():
        unavailable(f"hls.js is not installed (scripts/setup installs it): {HLS_JS}")
    return binary


@pytest.fixture(scope="module")
def page_origin():
    """The player page and hls.js, served from an origin of their own."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _PageHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join(10)


@pytest.fixture
def store_cors(s3):
    s3.set_cors(BUCKET, STORE_CORS)
    yield
    s3.clear_cors(BUCKET)


def play(binary, workdir, page_url, shot_name):
    """Opens the page, waits for its verdict, keeps a screenshot; (outcome, browser messages)."""
    ARTIFACTS.mkdir(exist_ok=True)
    shot = ARTIFACTS / shot_name
    with Browser(workdir, binary) as browser:
        page = browser.open(page_url)
        try:
            outcome = page.wait_for("window.outcome", timeout=PLAY_TIMEOUT)
        finally:
            try:
                page.screenshot(shot)
                print(f"screenshot: {shot}")
            except BrowserError as err:
                print(f"no screenshot: {err}")
        return outcome, page.messages()


def player_url(origin, svc, sample, token=None):
    query = {"src": svc.url(f"/v2/records/{sample.record_id}/hls/master_playlist.m3u8"),
             "until": PLAY_SECONDS}
    if token:
        query["token"] = token
    return f"{origin}/player.html?" + urllib.parse.urlencode(query)


@pytest.fixture
def sample_for_alice_only(peer, sample):
    """The sample record restricted to Alice while the test runs: playlists and key need her token."""
    entry = peer.catalog["records"][sample.record_id]
    saved = entry["access"]
    entry["access"] = {"anonymous": False, "users": [ALICE]}
    yield
    entry["access"] = saved


# (delivery mode, access token sent by the player)
PLAYBACK = [("proxy", None), ("redirect", None), ("redirect", "tok-alice")]


@pytest.mark.parametrize("mode,token", PLAYBACK,
                         ids=[f"{m}-{'token' if t else 'anonymous'}" for m, t in PLAYBACK])
def test_browser_plays_the_record(mode, token, request, chromium, page_origin, store_cors,
                                  start_service, peer, sample, tmp_path):
    if token:
        request.getfixturevalue("sample_for_alice_only")
    name = f"browser-{mode}-{'token' if token else 'anonymous'}"
    checks_before = len(peer.requests("HasAccessToRecord"))
    svc = start_service(name, cors_origins=[page_origin], **dict(DEFAULT_APP, delivery_mode=mode))
    outcome, messages = play(chromium, tmp_path, player_url(page_origin, svc, sample, token),
                             f"{name}.png")
    context = f"outcome {outcome}\nbrowser messages:\n" + "\n".join(messages)
    assert outcome, f"no verdict within {PLAY_TIMEOUT} s\n{context}"
    assert all(outcome["codecs"].values()), f"the browser cannot play H.264/AAC\n{context}"
    assert outcome["state"] == "playing", context
    assert outcome["currentTime"] > PLAY_SECONDS, context
    assert outcome["errors"] == [], f"hls.js reported errors\n{context}"
    if token:  # the token went through the preflights: access was checked for Alice
        asked = peer.requests("HasAccessToRecord")[checks_before:]
        assert {"record_id": sample.record_id, "user_id": ALICE} in asked, asked


def test_browser_on_an_origin_not_allowed_is_refused(chromium, page_origin, start_service, sample,
                                                     tmp_path):
    svc = start_service("browser-foreign", cors_origins=["http://127.0.0.1:1"], **DEFAULT_APP)
    outcome, messages = play(chromium, tmp_path, player_url(page_origin, svc, sample),
                             "browser-refused.png")
    context = f"outcome {outcome}\nbrowser messages:\n" + "\n".join(messages)
    assert outcome and outcome["state"] == "failed", context
    assert outcome["errors"][-1]["details"] == "manifestLoadError", context
    assert any("CORS" in m for m in messages), context
