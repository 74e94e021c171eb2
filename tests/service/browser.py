"""Headless Chromium driven over the DevTools protocol on a pipe (no websocket, no extra package).

    with Browser(tmp_dir) as b:
        page = b.open("http://127.0.0.1:1234/page.html")
        page.wait_for("window.result", timeout=60)
        page.screenshot(path)

Chromium reads protocol messages from its fd 3 and writes its own to fd 4, each a JSON text ended by
a NUL byte. It runs in a process group of its own and is stopped by that group's ID on close.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import time


def find_chromium():
    return shutil.which("chromium")


class BrowserError(RuntimeError):
    pass


class Browser:
    def __init__(self, workdir, binary=None, start_timeout=30.0):
        self.workdir = str(workdir)
        self.binary = binary or find_chromium()
        self.start_timeout = start_timeout
        self.proc = None
        self._to_browser = None
        self._from_browser = None
        self._buffer = b""
        self._next_id = 0
        self.events = []  # (session ID, method, params) of every event received so far

    # ---- lifecycle ---------------------------------------------------------------------

    def start(self):
        profile = os.path.join(self.workdir, "profile")
        os.makedirs(profile, exist_ok=True)
        # The child ends of both pipes become fds 3 and 4 in the child; numbers above 4 first, so that
        # the two moves cannot overwrite each other.
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        child_in = fcntl.fcntl(to_r, fcntl.F_DUPFD_CLOEXEC, 5)
        child_out = fcntl.fcntl(from_w, fcntl.F_DUPFD_CLOEXEC, 5)
        os.close(to_r)
        os.close(from_w)

        def move_fds():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        args = [
            self.binary, "--headless=new", "--no-sandbox", "--remote-debugging-pipe",
            f"--user-data-dir={profile}", "--autoplay-policy=no-user-gesture-required",
            "--mute-audio", "--no-first-run", "--disable-gpu", "--disable-dev-shm-usage",
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--window-size=800,600", "about:blank"
        ]
        log = open(os.path.join(self.workdir, "chromium.log"), "wb")
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, pass_fds=(3, 4),
                                         preexec_fn=move_fds, start_new_session=True)
        finally:
            log.close()
            os.close(child_in)
            os.close(child_out)
        self._to_browser, self._from_browser = to_w, from_r
        try:
            self.call("Browser.getVersion", timeout=self.start_timeout)
        except (BrowserError, OSError):
            self.close()
            raise
        return self

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    self.call("Browser.close", timeout=5)
                    self.proc.wait(10)
                except (BrowserError, OSError, subprocess.TimeoutExpired):
                    pass
            if self.proc.poll() is None:
                self._signal_group(signal.SIGTERM)
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self._signal_group(signal.SIGKILL)
                    self.proc.wait(5)
            # Helpers (zygote, renderer, GPU) share the browser's process group; none may outlive it.
            self._signal_group(signal.SIGKILL)
            self.proc = None
        for fd in (self._to_browser, self._from_browser):
            if fd is not None:
                os.close(fd)
        self._to_browser = self._from_browser = None

    def _signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log_text(self):
        try:
            with open(os.path.join(self.workdir, "chromium.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ---- protocol ----------------------------------------------------------------------

    def call(self, method, params=None, session=None, timeout=30.0):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline, method)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append((reply.get("sessionId"), reply["method"], reply.get("params")))

    def _read(self, deadline, waiting_for):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError(f"no answer to {waiting_for} in time")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise BrowserError(f"the browser closed its pipe while waiting for {waiting_for}; "
                                   f"log tail:\n{self.log_text()[-1500:]}")
            self._buffer += chunk
        text, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(text)

    def open(self, url):
        """A new tab with console and log capture on, navigated to `url`."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})
        page = Page(self, session["sessionId"])
        for domain in ("Page", "Runtime", "Log"):
            page.call(f"{domain}.enable")
        page.call("Page.navigate", {"url": url})
        return page


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def call(self, method, params=None, timeout=30.0):
        return self.browser.call(method, params, session=self.session, timeout=timeout)

    def evaluate(self, expression):
        """The JSON value of a JavaScript expression (promises are awaited)."""
        out = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                             "awaitPromise": True})
        if "exceptionDetails" in out:
            raise BrowserError(f"{expression}: {out['exceptionDetails']}")
        return out["result"].get("value")

    def wait_for(self, expression, timeout, interval=0.25):
        """Polls `expression` until it is truthy; its value, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(interval)
        return None

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def messages(self):
        """Console lines and browser log entries (blocked requests, CORS refusals) of this tab."""
        out = []
        for session, method, params in self.browser.events:
            if session != self.session:
                continue
            if method == "Runtime.consoleAPICalled":
                args = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
                out.append(f"console.{params['type']}: {args}")
            elif method == "Log.entryAdded":
                entry = params["entry"]
                out.append(f"{entry['source']}.{entry['level']}: {entry['text']} "
                           f"{entry.get('url', '')}".rstrip())
            elif method == "Runtime.exceptionThrown":
                out.append(f"exception: {params['exceptionDetails'].get('text')} "
                           f"{params['exceptionDetails'].get('exception', {}).get('description', '')}")
        return out
