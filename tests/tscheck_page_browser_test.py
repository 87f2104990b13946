#!/usr/bin/env python3
"""The probe's own page in a real browser: tscheck --feeds on four loopback
feeds (three unicast, one multicast joined on lo; clean ones, a damaged
one, one whose SDT names the service <script>alert(1)</script>), sent in
real time by page_feeds, and Debian's headless chromium driven over the
WebDriver HTTP API of its chromedriver. In the DOM of / it checks a tile per
feed, the damaged feed's first and marked in words, the clean ones OK and by
name, the service names as text, no script and no dialog; on a feed's page
its report and its picture, drawn (decoded to a size with panels, and ink
in the screenshot of it), and the picture's own route; and that every
request the browser made went to the probe (the performance log) and that
no page broke its Content-Security-Policy (the console). The screenshots go
to OUT_DIR: tscheck-page.png (/, the one in doc/), tscheck-page-feed.png
and tscheck-page-picture.png.

Everything listens and sends on loopback, chromium resolves no name but
127.0.0.1, every wait has an end, and every process started here is stopped
by its PID on the way out.

Usage: tscheck_page_browser_test.py TSCHECK PAGE_FEEDS OUT_DIR
Exit status: 0 passed, 1 failed, 77 skipped: chromium or chromedriver
(Debian: chromium, chromium-driver) missing, which fails instead when CI is
set, as .ci/setup installs them there.
Standard library only.
"""
import atexit
import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svg_render_test  # noqa: E402  (beside this file: its PNG reader)

CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"

FEED_SECONDS = 60        # of stream sent; the test needs about 15
PROBE_SECONDS = 90       # tscheck --for: it ends by itself, whatever happens here
STARTUP_SECONDS = 15     # for tscheck and chromedriver to listen
READY_SECONDS = 20       # for every feed to be up, named and counted
PAGE_SECONDS = 15        # for one page to load in the browser
STOP_SECONDS = 5
STARTS = 3               # tries at starting a listener whose port was taken meanwhile
PORTS_FROM = 24000
WINDOW = (1280, 900)     # the browser's window, CSS pixels

# name, kind, multicast, service name (as the SDT sends it). The damaged
# feed's name comes last by name, so only its faults can put it first.
MARKUP = "<script>alert(1)</script>"
FEEDS = [
    ("arts", "clean", True, "Arts & more"),
    ("news", "clean", False, "News 24"),
    ("odd", "clean", False, MARKUP),
    ("weather", "damaged", False, "Weather"),
]
DAMAGED = "weather"
MULTICAST_GROUP = "239.255.25.1"
# What the damaged feed's tile must say in words (red alone is not enough).
DAMAGED_WORDS = re.compile(r"\b(FAULTS?|ERRORS?|Continuity_count_error|CC_error)\b")

_started = []  # Popen of every process still running


def stop(p):
    """Stops one process of ours by its PID: SIGTERM, then SIGKILL."""
    if p.poll() is None:
        try:
            os.kill(p.pid, signal.SIGTERM)
            p.wait(timeout=STOP_SECONDS)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.kill(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        p.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    if p in _started:
        _started.remove(p)


@atexit.register
def stop_all():
    for p in reversed(list(_started)):
        stop(p)


def start(args, out, err):
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    _started.append(p)
    return p


def free_port(kind):
    """A port of 127.0.0.1 that nothing holds right now (TCP or UDP), below
    the range the system hands out to connections (one of those could take
    it before our program binds it, while other tests connect by the
    thousand)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    for _ in range(100):
        port = random.randrange(PORTS_FROM, max(PORTS_FROM + 1000, ephemeral))
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, target, timeout=5):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read()


def wait_until(what, condition, seconds, gone=None):
    """Until condition() holds, at most seconds, or until the process gone
    has ended."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            if condition():
                return
        except OSError:
            pass
        if gone is not None and gone.poll() is not None:
            raise AssertionError(f"{what}: it ended with status {gone.returncode}")
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.2)


# ---- WebDriver, over its HTTP API

class WebDriverError(Exception):
    pass


class Browser:
    """chromedriver on a port of 127.0.0.1 and one session of headless
    chromium, which resolves every name but 127.0.0.1 to nothing and sends
    none of its own background requests."""

    def __init__(self, folder):
        self.log = open(os.path.join(folder, "chromedriver.log"), "wb")
        for attempt in range(STARTS):
            self.port = free_port(socket.SOCK_STREAM)
            self.driver = start([CHROMEDRIVER, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
                                self.log, subprocess.STDOUT)
            try:
                wait_until("chromedriver listens", lambda: self._status(), STARTUP_SECONDS,
                           gone=self.driver)
                break
            except AssertionError:
                stop(self.driver)
                if attempt + 1 == STARTS:
                    self.log.close()
                    with open(os.path.join(folder, "chromedriver.log"), "rb") as log:
                        print("chromedriver's log:\n" + log.read()[-3000:].decode(errors="replace"))
                    raise
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={WINDOW[0]},{WINDOW[1]}", "--hide-scrollbars",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--no-proxy-server",
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                f"--user-data-dir={os.path.join(folder, 'profile')}", "--lang=en-US"]
        caps = {"browserName": "chrome",
                "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
                "goog:loggingPrefs": {"performance": "ALL", "browser": "ALL"},
                "timeouts": {"pageLoad": PAGE_SECONDS * 1000, "script": 5000}}
        self.session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": caps}})["sessionId"]
        # What the browser fetched for its own start page is not the probe's
        # pages' doing: left behind before the first page of the test.
        self.load("about:blank")
        self.requests()
        self.console()

    def _status(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=2) as r:
            return json.load(r)["value"].get("ready", False)

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                value = json.load(r)["value"]
        except urllib.error.HTTPError as e:
            value = json.load(e)["value"]
        if isinstance(value, dict) and "error" in value:
            raise WebDriverError(f"{value['error']}: {value.get('message', '').splitlines()[0]}")
        return value

    def on_session(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def load(self, url):
        self.on_session("POST", "/url", {"url": url})

    def run(self, script, *args):
        return self.on_session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def alert_open(self):
        """The text of an alert, confirm or prompt dialog, None when there is none."""
        try:
            return self.on_session("GET", "/alert/text")
        except WebDriverError as e:
            if str(e).startswith("no such alert"):
                return None
            raise

    def requests(self):
        """Every URL the pages asked for since the last call (the
        performance log: Network.requestWillBeSent)."""
        urls = []
        for entry in self.on_session("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def console(self):
        """What the pages said to the console since the last call:
        (source, text) of each message (a "security" one is a breach of
        the page's Content-Security-Policy)."""
        return [(e.get("source", ""), e["message"]) for e in self.on_session("POST", "/se/log", {"type": "browser"})]

    def screenshot(self, path, height=None):
        """A PNG of the page from its top, WINDOW[0] wide and height CSS
        pixels tall (by default down to the end of its content, within 3000),
        beyond the window if need be (the DevTools command of chromedriver),
        into path."""
        if height is None:
            height = self.run("return Math.ceil(Math.max(...Array.from(document.body.children, "
                              "e => e.getBoundingClientRect().bottom + window.scrollY)) + 12);")
        clip = {"x": 0, "y": 0, "width": WINDOW[0], "height": min(max(height, 100), 3000), "scale": 1}
        shot = self.on_session("POST", "/goog/cdp/execute",
                               {"cmd": "Page.captureScreenshot",
                                "params": {"format": "png", "captureBeyondViewport": True, "clip": clip}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def element_screenshot(self, css, path):
        """A PNG of the first element that css selects, into path."""
        element = self.on_session("POST", "/element", {"using": "css selector", "value": css})
        element_id = next(iter(element.values()))
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.on_session("GET", f"/element/{element_id}/screenshot")))

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}", timeout=STOP_SECONDS * 2)
        except (OSError, WebDriverError):
            pass
        stop(self.driver)
        self.log.close()


# ---- PNG, decoded by the reader of the picture's own test

def colours(path):
    """The distinct RGB colours of a PNG file, and the share of its pixels
    that are not white."""
    _, _, channels, rows = svg_render_test.read_png(path)
    seen = set()
    inked = 0
    for row in rows:
        for i in range(0, len(row), channels):
            pixel = row[i:i + 3]
            seen.add(pixel)
            inked += pixel != b"\xff\xff\xff"
    return seen, inked / max(1, sum(len(row) for row in rows) // channels)


# ---- The checks

# What the DOM of the index says: its tiles in order, each with its text
# (what a reader sees) and its title and class attributes (hover, styling).
TILES_SCRIPT = """
const tiles = Array.from(document.querySelectorAll(arguments[0]));
return {
  title: document.title,
  scripts: document.scripts.length,
  refresh: Array.from(document.querySelectorAll('meta[http-equiv="refresh" i]')).map(m => m.content),
  tiles: tiles.map(t => ({
    text: t.innerText,
    title: Array.from(t.querySelectorAll('[title]')).map(e => e.title).concat([t.title || '']).join(' '),
    html: t.innerHTML,
    cls: t.className,
  })),
};
"""

# What a feed's page shows of its picture: each <img> and inline <svg>.
PICTURE_SCRIPT = """
const images = Array.from(document.images).map(i => ({
  src: i.currentSrc || i.src, complete: i.complete, width: i.naturalWidth, height: i.naturalHeight}));
const svgs = Array.from(document.querySelectorAll('svg')).map(s => {
  const box = s.getBoundingClientRect();
  return {width: box.width, height: box.height, children: s.querySelectorAll('*').length};
});
return {images: images, svgs: svgs, text: document.body.innerText, scripts: document.scripts.length};
"""

TILE_SELECTOR = ".tile"


class Failures:
    def __init__(self):
        self.failed = []

    def check(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failed.append(what)
        return ok


def feed_of_tile(text):
    """Which of FEEDS a tile's text names (its first name found)."""
    found = [(text.find(name), name) for name, *_ in FEEDS if re.search(rf"\b{re.escape(name)}\b", text)]
    return min(found)[1] if found else None


def check_index(browser, port, out_dir, f):
    browser.load(f"http://127.0.0.1:{port}/")
    dom = browser.run(TILES_SCRIPT, TILE_SELECTOR)
    f.check(browser.alert_open() is None, "/: no dialog open (no script of the stream ran)")
    f.check(dom["scripts"] == 0, f"/: no <script> element in the page (has {dom['scripts']})")
    f.check(any(re.match(r"\s*5\b", c) for c in dom["refresh"]),
            f"/: refreshes itself every 5 s (meta refresh {dom['refresh']})")
    tiles = dom["tiles"]
    order = [feed_of_tile(t["text"]) for t in tiles]
    f.check(len(tiles) == len(FEEDS) and sorted(n for n in order if n) == sorted(n for n, *_ in FEEDS),
            f"/: one tile per feed ({len(tiles)} tiles: {order})")
    if not tiles:
        return dom
    first = tiles[0]
    f.check(order[0] == DAMAGED, f"/: the damaged feed's tile first (first: {order[0]})")
    f.check(bool(DAMAGED_WORDS.search(first["text"])),
            f"/: the damaged tile says so in words: {first['text'][:200]!r}")
    for tile, name in zip(tiles[1:], order[1:]):
        f.check(bool(re.search(r"\bOK\b", tile["text"])) and not DAMAGED_WORDS.search(tile["text"]),
                f"/: the clean tile of {name} says OK and names no fault: {tile['text'][:160]!r}")
    f.check(order[1:] == sorted(order[1:]), f"/: the clean tiles by name ({order[1:]})")
    for name, _, _, service in FEEDS:
        tile = next((t for t, n in zip(tiles, order) if n == name), None)
        f.check(tile is not None and service in tile["text"],
                f"/: the tile of {name} shows its service {service!r} as text")
    odd = next((t for t, n in zip(tiles, order) if n == "odd"), None)
    if odd:
        f.check("<script" not in odd["html"].lower() and "&lt;script&gt;" in odd["html"],
                "/: the service name with markup is escaped in the HTML")
    shot = os.path.join(out_dir, "tscheck-page.png")
    browser.screenshot(shot)
    f.check(len(colours(shot)[0]) > 8, "/: the screenshot is not blank")
    return dom


def check_feed_page(browser, port, out_dir, f):
    name = DAMAGED
    browser.load(f"http://127.0.0.1:{port}/feed/{name}")
    page = browser.run(PICTURE_SCRIPT)
    f.check(browser.alert_open() is None and page["scripts"] == 0, f"/feed/{name}: no script, no dialog")
    text = page["text"]
    service = next(v for n, _, _, v in FEEDS if n == name)
    for words in ("Continuity_count_error", "PCR_repetition_error", "0x0100", f'"{service}"'):
        f.check(words in text, f"/feed/{name}: the report says {words!r}")
    pictures = [i for i in page["images"] if ".svg" in i["src"]]
    # A picture with its panels, not a line that says there is none.
    drawn = [i for i in pictures if i["complete"] and i["width"] >= 600 and i["height"] >= 150]
    inline = [s for s in page["svgs"] if s["width"] > 0 and s["height"] > 0 and s["children"] > 10]
    f.check(bool(drawn or inline),
            f"/feed/{name}: its picture is there and decoded (images {page['images']}, inline {page['svgs']})")
    selector = "img[src*='.svg']" if drawn else "svg"
    if drawn or inline:
        picture = os.path.join(out_dir, "tscheck-page-picture.png")
        browser.element_screenshot(selector, picture)
        seen, inked = colours(picture)
        f.check(len(seen) > 8 and inked >= 0.01,
                f"/feed/{name}: the picture is drawn ({len(seen)} colours, {inked:.1%} of it not white)")
    browser.screenshot(os.path.join(out_dir, "tscheck-page-feed.png"))
    # The picture's own route, loaded on its own, with a shorter span.
    browser.load(f"http://127.0.0.1:{port}/feed/{name}.svg?minutes=5")
    svg = browser.run("const s = document.documentElement; return [s.namespaceURI, s.localName, "
                      "s.getBoundingClientRect().width, document.scripts.length];")
    f.check(svg[0] == "http://www.w3.org/2000/svg" and svg[1] == "svg" and svg[2] > 0 and svg[3] == 0,
            f"/feed/{name}.svg?minutes=5: an SVG document the browser lays out, no script ({svg})")


def check_requests(browser, port, f):
    urls = browser.requests()
    own = f"http://127.0.0.1:{port}/"
    foreign = [u for u in urls if not u.startswith(own)]
    # The log sees what a page loads for itself, or the check sees nothing;
    # a load that the page's Content-Security-Policy blocks is in it too.
    f.check(any(".svg?" in u for u in urls) and not foreign,
            f"every request went to the probe ({[u[len(own) - 1:] for u in urls if u.startswith(own)]}; "
            f"others: {foreign[:5]})")
    breaches = [text for source, text in browser.console() if source == "security"]
    f.check(not breaches, f"the pages keep to their own Content-Security-Policy ({breaches[:3]})")
    return urls


# ---- The run

def feeds_file(folder, ports):
    path = os.path.join(folder, "feeds")
    with open(path, "w") as out:
        out.write("# the feeds of the page's browser test\n")
        for (name, _, multicast, _), port in zip(FEEDS, ports):
            address = f"{MULTICAST_GROUP}:{port} lo" if multicast else f"127.0.0.1:{port}"
            out.write(f"{name} {address}\n")
    return path


def metric(body, name, feed, check=None):
    labels = f'feed="{feed}"' + (f',check="{check}"' if check else "")
    m = re.search(rf"^{name}\{{{re.escape(labels)}\}} (\S+)$", body, re.M)
    return float(m.group(1)) if m else None


def ready(port):
    """Every feed up, the damaged one counted, every SDT read."""
    status, _, body = http_get(port, "/metrics")
    text = body.decode()
    return (status == 200 and all(metric(text, "tscheck_feed_up", n) == 1 for n, *_ in FEEDS) and
            (metric(text, "tscheck_check_events_total", DAMAGED, "Continuity_count_error") or 0) >= 2)


def start_probe(tscheck, folder):
    """tscheck --feeds listening, with the ports of its feeds and its
    endpoint; tried again on other ports when one was taken meanwhile."""
    for attempt in range(STARTS):
        ports = [free_port(socket.SOCK_DGRAM) for _ in FEEDS]
        metrics_port = free_port(socket.SOCK_STREAM)
        with open(os.path.join(folder, "probe.out"), "wb") as out, \
                open(os.path.join(folder, "probe.err"), "wb") as err:
            probe = start([tscheck, "--feeds", feeds_file(folder, ports), "--metrics",
                           f"127.0.0.1:{metrics_port}", "--every", "2", "--for", str(PROBE_SECONDS)], out, err)
        try:
            wait_until("tscheck listens", lambda: http_get(metrics_port, "/metrics")[0] == 200, STARTUP_SECONDS,
                       gone=probe)
            return probe, ports, metrics_port
        except AssertionError:
            stop(probe)
            with open(os.path.join(folder, "probe.err"), "rb") as err:
                print("tscheck's standard error:\n" + err.read().decode(errors="replace"))
            if attempt + 1 == STARTS:
                raise


def run(tscheck, page_feeds, out_dir):
    folder = tempfile.mkdtemp(prefix="tscheck-page-")
    atexit.register(shutil.rmtree, folder, True)
    probe, ports, metrics_port = start_probe(tscheck, folder)
    args = [page_feeds, str(FEED_SECONDS)]
    for (name, kind, multicast, service), port in zip(FEEDS, ports):
        args += [kind, MULTICAST_GROUP if multicast else "127.0.0.1", str(port), service]
    sender = start(args, subprocess.DEVNULL, open(os.path.join(folder, "page_feeds.err"), "wb"))
    f = Failures()
    browser = None
    try:
        wait_until("every feed up and the damaged one counted", lambda: ready(metrics_port), READY_SECONDS)
        # One period of --every closed with the SI of every feed read.
        time.sleep(2.5)
        browser = Browser(folder)
        check_index(browser, metrics_port, out_dir, f)
        check_feed_page(browser, metrics_port, out_dir, f)
        check_requests(browser, metrics_port, f)
    except (AssertionError, WebDriverError, OSError) as e:
        traceback.print_exc()
        f.check(False, f"the run went through: {e}")
    finally:
        if browser:
            browser.close()
        stop(sender)
        stop(probe)
        with open(os.path.join(folder, "probe.err"), "rb") as err:
            text = err.read().decode(errors="replace")
        if text.strip():
            print("tscheck's standard error:\n" + text)
        if f.failed and browser:
            with open(os.path.join(folder, "chromedriver.log"), "rb") as log:
                print("chromedriver's log, its end:\n" + log.read()[-3000:].decode(errors="replace"))
    return f


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tscheck, page_feeds, out_dir = sys.argv[1:]
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        why = (f"{' and '.join(missing)} not installed (apt-get install chromium chromium-driver, "
               "or .ci/setup): the page is not tested in a browser")
        if os.environ.get("CI"):
            print(f"FAIL: {why}; under CI .ci/setup must have installed them")
            return 1
        print(f"SKIP: {why}")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    f = run(tscheck, page_feeds, out_dir)
    print(f"{len(f.failed)} checks failed" if f.failed else "every check passed")
    return 1 if f.failed else 0


if __name__ == "__main__":
    sys.exit(main())
