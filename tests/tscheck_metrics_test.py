#!/usr/bin/env python3
"""tscheck --metrics end to end, output layer as a user meets it: a real
Prometheus scraping a fault stream held open on a pipe, promtool on the
exposition of every corpus stream, content negotiation and paths, and
clients that misbehave (silent, a hundred at once, a 1 MB request line).

Every tscheck reads its stream from a pipe that the test keeps open until
it has asked what it wants: the endpoint lives only as long as the input.
Everything runs on 127.0.0.1, every wait has an end, and every process
started here is stopped by its PID on the way out.

Usage: tscheck_metrics_test.py TSCHECK WRITE_FAULT_STREAMS SOURCE_DIR [TEST...]
(TEST: the name, or a part of the name, of the tests to run; default all)
Exit status: 0 all passed, 1 some failed, 77 none failed but a part was
skipped because prometheus or promtool (Debian: prometheus) is missing.
Standard library only.
"""
import atexit
import contextlib
import glob
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import prometheus_server  # noqa: E402  (in support/ beside this file)

CONTENT_TYPE_TEXT = "text/plain; version=0.0.4; charset=utf-8"
CONTENT_TYPE_OPENMETRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"
PROMTOOL = os.environ.get("PROMTOOL") or shutil.which("promtool") or "/usr/bin/promtool"

# The checks of priorities 1 and 2; those of 3 count on these streams
# without SI from their start, and are left out here.
CHECKS = ["TS_sync_loss", "PAT_error", "Continuity_count_error", "PMT_error", "PID_error",
          "Transport_error", "CRC_error", "PCR_repetition_error",
          "PCR_discontinuity_indicator_error", "PCR_accuracy_error", "PTS_error",
          "CAT_error"]
TS_PACKET_SIZE = 188

# The fault stream that Prometheus scrapes, and its counts as
# tests/support/fault_table.cpp has them: the target and the "also" counts of
# pcr-jump-of-200-ms-unannounced; every other check counts what it counts on
# the clean constant-rate stream it was made from, which is nothing.
FAULT_STREAM = "pcr-jump-of-200-ms-unannounced.ts"
FAULT_COUNTS = dict.fromkeys(CHECKS, 0) | {
    "PCR_discontinuity_indicator_error": 1,
    "PCR_repetition_error": 1,
    "PCR_accuracy_error": 2,
}

STARTUP_SECONDS = 5      # for tscheck to listen
EXIT_SECONDS = 10        # for tscheck to report and exit once its input ends
FETCH_SECONDS = 3        # for one response of the endpoint
SCRAPE_SECONDS = 20      # for Prometheus to start scraping
REPORT_SECONDS = 3       # from the start of the input to the report, beside a silent client
HWM_GROWTH_MAX_KIB = 1024

_started = {}  # pid -> Popen of every tscheck still running


def stop_process(p):
    """Stops one process of ours by its PID, whatever state it is in."""
    if p.poll() is None:
        try:
            os.kill(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        p.wait(timeout=EXIT_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    _started.pop(p.pid, None)


@atexit.register
def stop_all():
    for p in list(_started.values()):
        stop_process(p)


class Tscheck:
    """tscheck with its standard input on a pipe that stays open until
    close_input; stdout and stderr are collected by threads so that a
    period report never fills a pipe and stalls it."""

    def __init__(self, tscheck, *args):
        self.p = subprocess.Popen([tscheck, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, bufsize=0)
        _started[self.p.pid] = self.p
        self.out, self.err = bytearray(), bytearray()
        self.readers = [threading.Thread(target=self._collect, args=(f, b), daemon=True)
                        for f, b in ((self.p.stdout, self.out), (self.p.stderr, self.err))]
        for t in self.readers:
            t.start()
        # While a writer runs, only it touches the pipe: a tscheck that
        # stopped reading leaves it blocked, and closing the descriptor
        # under it could let a later write land in a file that reused the
        # number. The one that finishes last closes.
        self.writer = None
        self.lock = threading.Lock()
        self.writing = False
        self.close_wanted = False

    @staticmethod
    def _collect(f, into):
        for chunk in iter(lambda: f.read(65536), b""):
            into += chunk

    def _write(self, data):
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.p.stdin.fileno(), view):]
        except OSError:
            pass  # tscheck gone: its status tells why
        with self.lock:
            self.writing = False
            if self.close_wanted:
                self.p.stdin.close()

    def feed(self, data):
        """Writes data to the pipe from a thread (a pipe holds 64 KiB;
        tscheck takes the rest as it reads), the pipe left open."""
        self.writing = True
        self.writer = threading.Thread(target=self._write, args=(data,), daemon=True)
        self.writer.start()

    def fed(self, timeout):
        """Whether every byte fed went into the pipe within timeout."""
        if self.writer:
            self.writer.join(timeout)
        return not self.writing

    def close_input(self):
        """The end of the input, now or once what was fed is in the pipe."""
        with self.lock:
            if self.writing:
                self.close_wanted = True
            else:
                self.p.stdin.close()

    def wait(self, timeout=EXIT_SECONDS):
        """The exit status, or None when it did not exit in time."""
        try:
            status = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self.readers:
            t.join(EXIT_SECONDS)
        return status

    def alive(self):
        return self.p.poll() is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop_process(self.p)  # a blocked writer then fails with EPIPE
        for t in ([self.writer] if self.writer else []) + self.readers:
            t.join(EXIT_SECONDS)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            if f is not self.p.stdin or not self.writing:
                f.close()


def free_port():
    return prometheus_server.free_port()


def wait_listening(t, port):
    """Whether tscheck accepts connections on port within STARTUP_SECONDS."""
    end = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < end and t.alive():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def http_request(method="GET", target="/metrics", version="HTTP/1.1", headers=None):
    """A request head from its parts; Host and Connection unless given."""
    fields = {"Host": "127.0.0.1", "Connection": "close"} | (headers or {})
    head = f"{method} {target} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items())
    return (head + "\r\n").encode("latin-1")


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError(f"no end of head in {raw[:200]!r}")
        lines = head.decode("latin-1").split("\r\n")
        m = re.fullmatch(r"HTTP/1\.[01] (\d{3}) [^\r\n]*", lines[0])
        if not m:
            raise ValueError(f"status line {lines[0]!r}")
        self.status = int(m.group(1))
        self.headers = {}
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon:
                raise ValueError(f"header line {line!r}")
            self.headers[name.strip().lower()] = value.strip()
        length = self.headers.get("content-length")
        if length is None or int(length) != len(self.body):
            raise ValueError(f"Content-Length {length}, body of {len(self.body)} bytes")


def exchange(port, request, timeout=FETCH_SECONDS):
    """Sends request, reads until the server closes: a Response. Raises
    TimeoutError when no whole answer came within timeout."""
    end = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        raw = bytearray()
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no whole answer in {timeout} s ({len(raw)} bytes came)")
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return Response(bytes(raw))
            raw += chunk


def fetch(port, headers=None, target="/metrics", timeout=FETCH_SECONDS):
    return exchange(port, http_request(target=target, headers=headers), timeout)


NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
SAMPLE = re.compile(rf"({NAME})(?:\{{((?:{LABEL})(?:,{LABEL})*)?\}})? (\S+)(?: (-?\d+(?:\.\d+)?))?")
DESCRIPTOR = re.compile(rf"# (HELP|TYPE|UNIT) ({NAME})(?: (.*))?")


def parse_exposition(body, openmetrics=False):
    """The samples of an exposition, {(name, ((label, value), ...)): value};
    ValueError at the first line that is not a sample or a descriptor, at a
    sample seen twice, and (OpenMetrics) at a missing or early # EOF."""
    text = body.decode("utf-8")
    if not text.endswith("\n"):
        raise ValueError("does not end in a newline")
    lines = text[:-1].split("\n")
    if openmetrics:
        if lines[-1] != "# EOF" or "# EOF" in lines[:-1]:
            raise ValueError("# EOF is not the last line, once")
        lines = lines[:-1]
    samples = {}
    for n, line in enumerate(lines, 1):
        if line.startswith("#"):
            if not DESCRIPTOR.fullmatch(line):
                raise ValueError(f"line {n}: {line!r}")
            continue
        m = SAMPLE.fullmatch(line)
        if not m:
            raise ValueError(f"line {n}: {line!r}")
        labels = tuple(re.findall(LABEL, m.group(2) or ""))
        key = (m.group(1), labels)
        if key in samples:
            raise ValueError(f"line {n}: {key} seen twice")
        samples[key] = float(m.group(7))
    return samples


def wait_analysed(t, port, packets, timeout=EXIT_SECONDS):
    """The text exposition once it counts packets TS packets (the whole
    stream analysed, the pipe still open), or a reason string."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        if not t.alive():
            return f"tscheck exited with {t.p.returncode}: {bytes(t.err)!r}"
        try:
            r = fetch(port, timeout=min(FETCH_SECONDS, max(end - time.monotonic(), 0.1)))
        except (TimeoutError, OSError, ValueError) as e:
            return f"GET /metrics with the input open: {e}"
        if r.status != 200:
            return f"GET /metrics: status {r.status}"
        try:
            samples = parse_exposition(r.body)
        except ValueError as e:
            return f"GET /metrics: {e}"
        last = samples.get(("tscheck_input_packets_total", ()))
        if last == packets:
            return r
        time.sleep(0.05)
    return f"tscheck_input_packets_total {last}, expected {packets} after {timeout} s"


def report_of(tscheck, data, *args):
    """What tscheck says of data without --metrics: stdout, status."""
    r = subprocess.run([tscheck, *args], input=data, capture_output=True, timeout=EXIT_SECONDS * 3)
    return r.stdout, r.returncode


def json_report(tscheck, data):
    out, status = report_of(tscheck, data, "--json")
    return json.loads(out), status


class Failures(Exception):
    pass


def expect(problems, ok, what):
    if not ok:
        problems.append(what)


# 1. A real Prometheus scrapes the counts of a fault stream held open.
def test_prometheus_scrapes_counts(ctx):
    if not os.access(prometheus_server.PROMETHEUS, os.X_OK):
        return f"SKIP: {prometheus_server.PROMETHEUS} not found (Debian: prometheus)"
    data = open(os.path.join(ctx["faults"], FAULT_STREAM), "rb").read()
    packets = len(data) // TS_PACKET_SIZE
    report, report_status = report_of(ctx["tscheck"], data, "--every", "1")
    problems = []
    port = free_port()
    with Tscheck(ctx["tscheck"], "--every", "1", "--metrics", f"127.0.0.1:{port}") as t:
        if not wait_listening(t, port):
            raise Failures([f"tscheck does not listen on {port}: {bytes(t.err)!r}"])
        t.feed(data)
        target = f"127.0.0.1:{port}"
        with prometheus_server.PrometheusServer([target]) as p:
            up = p.wait_for('up{job="tscheck"} == 1', SCRAPE_SECONDS)
            if not up:
                raise Failures([f"Prometheus did not scrape {target} within {SCRAPE_SECONDS} s: "
                                + json.dumps(p.query('up{job="tscheck"}'))])
            # The stream may still be going in at the first scrape: later
            # scrapes must bring the counts to what they are.
            end = time.monotonic() + SCRAPE_SECONDS
            while True:
                checks = p.query("tscheck_check_events_total")
                total = p.query("tscheck_input_packets_total")
                got = {r["metric"].get("check"): int(r["value"][1]) for r in checks
                       if r["metric"].get("check") in CHECKS}
                got_packets = [int(r["value"][1]) for r in total]
                if (got == FAULT_COUNTS and got_packets == [packets]) or time.monotonic() > end:
                    break
                time.sleep(0.25)
        checks.sort(key=lambda r: CHECKS.index(r["metric"].get("check"))
                    if r["metric"].get("check") in CHECKS else -1)
        for expr, result in (("tscheck_check_events_total", checks),
                             ("tscheck_input_packets_total", total)):
            print(f"  query {expr}:")
            for r in result:
                print(f"    {json.dumps(r, sort_keys=True)}")
        expect(problems, got == FAULT_COUNTS, f"check counts {got}, expected {FAULT_COUNTS}")
        expect(problems, got_packets == [packets],
               f"tscheck_input_packets_total {got_packets}, expected [{packets}]")
        for r in checks + total:
            expect(problems, r["metric"].get("job") == "tscheck" and
                   r["metric"].get("instance") == target, f"labels {r['metric']}")
        expect(problems, t.alive(), "tscheck exited before its input ended")
        t.close_input()
        status = t.wait()
        expect(problems, status == report_status == 1,
               f"exit status {status}, the report's {report_status}, expected 1")
        expect(problems, bytes(t.out) == report,
               f"stdout {bytes(t.out)[:300]!r} differs from the report without --metrics")
        expect(problems, t.err == b"", f"stderr {bytes(t.err)!r}")
    if problems:
        raise Failures(problems)


def corpus(source):
    return ([os.path.join(source, "samples", "sample.ts")]
            + sorted(glob.glob(os.path.join(source, "tests", "streams", "*.ts")))
            + sorted(glob.glob(os.path.join(source, "tests", "captures", "*.pcap"))
                     + glob.glob(os.path.join(source, "tests", "captures", "*.pcapng"))
                     + glob.glob(os.path.join(source, "tests", "captures", "*.m2ts"))))


# 2. promtool finds nothing to say about the exposition of any corpus stream.
def test_promtool_on_corpus(ctx):
    if not os.access(PROMTOOL, os.X_OK):
        return f"SKIP: {PROMTOOL} not found (Debian: prometheus)"
    problems = []
    for path in corpus(ctx["source"]):
        name = os.path.relpath(path, ctx["source"])
        data = open(path, "rb").read()
        report, report_status = json_report(ctx["tscheck"], data)
        port = free_port()
        with Tscheck(ctx["tscheck"], "--metrics", f"127.0.0.1:{port}") as t:
            if not wait_listening(t, port):
                problems.append(f"{name}: tscheck does not listen: {bytes(t.err)!r}")
                continue
            t.feed(data)
            if not t.fed(EXIT_SECONDS):
                problems.append(f"{name}: tscheck does not read its input")
                continue
            r = wait_analysed(t, port, report["input"]["packets"])
            if isinstance(r, str):
                problems.append(f"{name}: {r}")
                continue
            lint = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body,
                                  capture_output=True, timeout=EXIT_SECONDS)
            if lint.returncode != 0 or lint.stdout or lint.stderr:
                problems.append(f"{name}: promtool check metrics: status {lint.returncode}, "
                                f"{(lint.stdout + lint.stderr).decode(errors='replace')!r}")
            t.close_input()
            status = t.wait()
            if status != report_status:
                problems.append(f"{name}: exit status {status}, without --metrics {report_status}")
            print(f"  {name}: {len(r.body)} bytes, promtool status {lint.returncode}, "
                  f"tscheck status {status}")
    if problems:
        raise Failures(problems)


# 3. The Accept header picks the format; only /metrics is served figures.
NEGOTIATION_CASES = [
    # name, target, Accept (None: no header), status, Content-Type
    ("no Accept", "/metrics", None, 200, CONTENT_TYPE_TEXT),
    ("OpenMetrics 1.0.0 asked", "/metrics",
     "application/openmetrics-text; version=1.0.0", 200, CONTENT_TYPE_OPENMETRICS),
    ("what Prometheus sends", "/metrics",
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
     "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1", 200, CONTENT_TYPE_OPENMETRICS),
    ("text asked", "/metrics", "text/plain; version=0.0.4", 200, CONTENT_TYPE_TEXT),
    ("anything", "/metrics", "*/*", 200, CONTENT_TYPE_TEXT),
    ("a query string", "/metrics?name=x", None, 200, CONTENT_TYPE_TEXT),
    # "/" is the stream's page now (tests/tscheck_pages_test.cpp).
    ("a path of no page", "/index.html", None, 404, None),
    ("a longer path", "/metrics/x", None, 404, None),
    ("a longer name", "/metricsx", None, 404, None),
    ("OpenMetrics asked elsewhere", "/other",
     "application/openmetrics-text; version=1.0.0", 404, None),
]


@contextlib.contextmanager
def sample_analysed(ctx):
    """tscheck --metrics with the sample piped in whole and its input held
    open: the probe, its port and the first exposition that counts every
    packet."""
    data = open(os.path.join(ctx["source"], "samples", "sample.ts"), "rb").read()
    report, _ = json_report(ctx["tscheck"], data)
    port = free_port()
    with Tscheck(ctx["tscheck"], "--metrics", f"127.0.0.1:{port}") as t:
        if not wait_listening(t, port):
            raise Failures([f"tscheck does not listen: {bytes(t.err)!r}"])
        t.feed(data)
        first = wait_analysed(t, port, report["input"]["packets"])
        if isinstance(first, str):
            raise Failures([first])
        yield t, port, first



def test_negotiation(ctx):
    problems = []
    with sample_analysed(ctx) as (t, port, first):
        text_samples = parse_exposition(first.body)
        for name, target, accept, status, content_type in NEGOTIATION_CASES:
            try:
                r = fetch(port, {"Accept": accept} if accept else None, target)
            except (TimeoutError, OSError, ValueError) as e:
                problems.append(f"{name}: {e}")
                continue
            expect(problems, r.status == status, f"{name}: status {r.status}, expected {status}")
            if status != 200:
                continue
            ct = r.headers.get("content-type")
            expect(problems, ct == content_type, f"{name}: Content-Type {ct!r}")
            om = content_type == CONTENT_TYPE_OPENMETRICS
            expect(problems, r.body.endswith(b"# EOF\n") == om,
                   f"{name}: body ends {r.body[-20:]!r}")
            try:
                samples = parse_exposition(r.body, om)
            except ValueError as e:
                problems.append(f"{name}: {e}")
                continue
            # The input stands still: both formats carry the same samples.
            expect(problems, samples == text_samples,
                   f"{name}: samples differ from the text format's: "
                   f"{set(samples.items()) ^ set(text_samples.items())}")
        t.close_input()
        expect(problems, t.wait() is not None, "tscheck did not exit after its input")
    if problems:
        raise Failures(problems)


# 4. A client that holds a connection without a whole request does not
# hold up the analysis, nor change its report.
SILENT_CLIENTS = [
    # name, what the client sends (None: no such client, for the time without)
    ("no client", None),
    ("sends nothing", b""),
    ("sends half a request line", b"GET /metr"),
    ("sends a request head without its end", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
]


def test_silent_client(ctx):
    problems = []
    data = open(os.path.join(ctx["source"], "tests", "captures", "sample.m2ts"), "rb").read()
    report, report_status = report_of(ctx["tscheck"], data)
    for name, sent in SILENT_CLIENTS:
        port = free_port()
        with Tscheck(ctx["tscheck"], "--metrics", f"127.0.0.1:{port}") as t:
            if not wait_listening(t, port):
                problems.append(f"{name}: tscheck does not listen: {bytes(t.err)!r}")
                continue
            silent = None
            try:
                if sent is not None:
                    silent = socket.create_connection(("127.0.0.1", port), timeout=FETCH_SECONDS)
                    silent.sendall(sent)
                # Connections are accepted in order: once a later one is
                # answered, the silent one has been taken in (one that sent
                # nothing the system holds back, and it takes no slot).
                try:
                    fetch(port)
                except (TimeoutError, OSError, ValueError) as e:
                    problems.append(f"{name}: GET /metrics beside it: {e}")
                start = time.monotonic()
                t.feed(data)
                t.close_input()
                status = t.wait(REPORT_SECONDS)
                took = time.monotonic() - start
            finally:
                if silent:
                    silent.close()
            print(f"  {name}: " + (f"report {took:.3f} s after the input began" if status is not None
                                   else f"no report after {took:.3f} s"))
            if status is None:
                problems.append(f"{name}: no report within {REPORT_SECONDS} s of the input")
                continue
            expect(problems, status == report_status,
                   f"{name}: exit status {status}, without --metrics {report_status}")
            expect(problems, bytes(t.out) == report,
                   f"{name}: the report differs from the one without --metrics")
    if problems:
        raise Failures(problems)


# 5. A hundred clients at once each get the whole exposition.
CLIENTS = 100


def test_hundred_clients(ctx):
    problems = []
    with sample_analysed(ctx) as (t, port, alone):
        request = http_request()
        sel = selectors.DefaultSelector()
        clients, raws = [], {}
        try:
            # Every client connects before any sends: they are all open at once.
            for _ in range(CLIENTS):
                clients.append(socket.create_connection(("127.0.0.1", port), timeout=FETCH_SECONDS))
            for s in clients:
                s.setblocking(False)
                raws[s] = bytearray()
            for s in clients:
                s.send(request)  # a few dozen bytes always fit
                sel.register(s, selectors.EVENT_READ)
            end = time.monotonic() + EXIT_SECONDS
            open_ = CLIENTS
            while open_ and time.monotonic() < end:
                for key, _ in sel.select(timeout=0.5):
                    try:
                        chunk = key.fileobj.recv(65536)
                    except ConnectionError as e:
                        chunk = b""
                        problems.append(f"client {clients.index(key.fileobj)}: {e}")
                    if chunk:
                        raws[key.fileobj] += chunk
                    else:
                        sel.unregister(key.fileobj)
                        open_ -= 1
            expect(problems, open_ == 0, f"{open_} clients still without an answer after {EXIT_SECONDS} s")
        finally:
            sel.close()
            for s in clients:
                s.close()
        answered = 0
        for i, raw in enumerate(raws.values()):
            try:
                r = Response(bytes(raw))
                parse_exposition(r.body)
            except ValueError as e:
                problems.append(f"client {i}: {e}")
                continue
            if r.status == 200 and r.body == alone.body:
                answered += 1
            else:
                problems.append(f"client {i}: status {r.status}, "
                                f"{len(r.body)} bytes, not the body a lone client got")
        print(f"  {answered} of {CLIENTS} clients got 200 and the same {len(alone.body)} bytes")
        t.close_input()
        expect(problems, t.wait() is not None, "tscheck did not exit after its input")
    if problems:
        raise Failures(problems[:10] + ([f"... {len(problems) - 10} more"] if len(problems) > 10 else []))


# 6. A 1 MB request line is refused without costing tscheck memory.
HUGE = 1 << 20
HUGE_REQUESTS = [
    ("a 1 MB request line", b"GET /" + b"m" * HUGE + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a 1 MB header", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"v" * HUGE + b"\r\n\r\n"),
]


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def send_huge(port, request, timeout=EXIT_SECONDS):
    """Sends request while reading what comes back, until the server closes
    or resets: (the bytes it answered, how far the request got)."""
    end = time.monotonic() + timeout
    raw, sent = bytearray(), 0
    with socket.create_connection(("127.0.0.1", port), timeout=FETCH_SECONDS) as s:
        s.setblocking(False)
        with selectors.DefaultSelector() as sel:
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            while time.monotonic() < end:
                for _, events in sel.select(timeout=0.5):
                    try:
                        if events & selectors.EVENT_READ:
                            chunk = s.recv(65536)
                            if not chunk:
                                return bytes(raw), sent
                            raw += chunk
                        if events & selectors.EVENT_WRITE and sent < len(request):
                            sent += s.send(request[sent:sent + 65536])
                            if sent == len(request):
                                sel.modify(s, selectors.EVENT_READ)
                    except BlockingIOError:
                        pass
                    except ConnectionError:
                        return bytes(raw), sent
    raise TimeoutError(f"the server neither answered nor closed in {timeout} s")


def test_huge_request(ctx):
    problems = []
    with sample_analysed(ctx) as (t, port, first):
        for name, request in HUGE_REQUESTS:
            before = vm_hwm_kib(t.p.pid)
            try:
                raw, sent = send_huge(port, request)
            except (TimeoutError, OSError) as e:
                problems.append(f"{name}: {e}")
                continue
            after = vm_hwm_kib(t.p.pid)
            if raw:
                try:
                    status = Response(raw).status
                except ValueError as e:
                    problems.append(f"{name}: {e}")
                    continue
                expect(problems, status in (400, 431), f"{name}: status {status}, expected 431 or 400")
            else:
                status = "closed"
            print(f"  {name}: {status} after {sent} bytes sent; VmHWM {before} -> {after} kB")
            expect(problems, after - before < HWM_GROWTH_MAX_KIB,
                   f"{name}: VmHWM grew by {after - before} kB, {before} -> {after}")
            try:
                r = fetch(port)
                expect(problems, r.status == 200 and r.body == first.body,
                       f"{name}: then GET /metrics: status {r.status}, another body")
            except (TimeoutError, OSError, ValueError) as e:
                problems.append(f"{name}: then GET /metrics: {e}")
        t.close_input()
        expect(problems, t.wait() is not None, "tscheck did not exit after its input")
    if problems:
        raise Failures(problems)


# 7. A stream of every PID (what random bytes reach): the scrape still
# answers 200 in both formats with a body promtool accepts, the PIDs past
# the first 512 summed into one pid="other" series.
PIDS_LISTED = 512


def every_pid_stream():
    """One null-payload packet on each of the 8192 PIDs, PID order."""
    out = bytearray()
    for pid in range(8192):
        out += bytes([0x47, pid >> 8, pid & 0xFF, 0x10]) + b"\xff" * 184
    return bytes(out)


def test_every_pid(ctx):
    problems = []
    data = every_pid_stream()
    port = free_port()
    with Tscheck(ctx["tscheck"], "--metrics", f"127.0.0.1:{port}") as t:
        if not wait_listening(t, port):
            raise Failures([f"tscheck does not listen: {bytes(t.err)!r}"])
        t.feed(data)
        r = wait_analysed(t, port, 8192)
        if isinstance(r, str):
            raise Failures([r])
        samples = parse_exposition(r.body)
        packets = {dict(labels)["pid"]: v for (name, labels), v in samples.items()
                   if name == "tscheck_pid_packets_total"}
        expect(problems, len(packets) == PIDS_LISTED + 1 and packets.get("other") == 8192 - PIDS_LISTED
               and sum(packets.values()) == 8192,
               f"tscheck_pid_packets_total: {len(packets)} series, other {packets.get('other')}")
        expect(problems, f"0x{PIDS_LISTED - 1:04X}" in packets and f"0x{PIDS_LISTED:04X}" not in packets,
               "the listed PIDs are not the first 512")
        print(f"  text body {len(r.body)} bytes")
        if os.access(PROMTOOL, os.X_OK):
            lint = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body,
                                  capture_output=True, timeout=EXIT_SECONDS)
            expect(problems, lint.returncode == 0 and not lint.stdout and not lint.stderr,
                   f"promtool check metrics: status {lint.returncode}, "
                   f"{(lint.stdout + lint.stderr).decode(errors='replace')!r}")
        else:
            print(f"  {PROMTOOL} not found (Debian: prometheus): the body is not linted")
        om = fetch(port, {"Accept": "application/openmetrics-text; version=1.0.0"})
        expect(problems, om.status == 200, f"OpenMetrics: status {om.status}")
        if om.status == 200:
            try:
                parse_exposition(om.body, openmetrics=True)
            except ValueError as e:
                problems.append(f"OpenMetrics body: {e}")
        t.close_input()
        expect(problems, t.wait() is not None, "tscheck did not exit after its input")
    if problems:
        raise Failures(problems)


TESTS = [
    ("prometheus_scrapes_counts_of_a_fault_stream", test_prometheus_scrapes_counts),
    ("promtool_accepts_every_corpus_exposition", test_promtool_on_corpus),
    ("accept_header_picks_the_format_and_only_metrics_is_served", test_negotiation),
    ("silent_client_does_not_hold_up_the_report", test_silent_client),
    ("hundred_clients_at_once_get_the_exposition", test_hundred_clients),
    ("huge_request_refused_without_memory", test_huge_request),
    ("every_pid_answers_200_with_the_others_folded", test_every_pid),
]


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, _raise_exit)
    signal.signal(signal.SIGINT, _raise_exit)
    tscheck, write_faults, source = sys.argv[1:4]
    chosen = [(name, test) for name, test in TESTS
              if len(sys.argv) == 4 or any(part in name for part in sys.argv[4:])]
    failed, skipped = [], []
    began = time.monotonic()
    faults = tempfile.mkdtemp(prefix="tscheck-metrics-")
    try:
        subprocess.run([write_faults, source, faults], check=True, timeout=60)
        ctx = {"tscheck": tscheck, "source": source, "faults": faults}
        for name, test in chosen:
            start = time.monotonic()
            print(f"{name}:", flush=True)
            try:
                skip = test(ctx)
            except Failures as e:
                failed.append(name)
                for problem in e.args[0]:
                    print(f"  FAIL {problem}")
                skip = None
            except Exception:  # a fault of the test's own, or Prometheus that would not start
                failed.append(name)
                print("  FAIL " + traceback.format_exc().replace("\n", "\n  "))
                skip = None
            took = time.monotonic() - start
            if skip:
                skipped.append(name)
                print(f"  {skip}")
            elif name not in failed:
                print(f"  ok ({took:.1f} s)")
            else:
                print(f"  FAILED ({took:.1f} s)")
            sys.stdout.flush()
    finally:
        stop_all()
        shutil.rmtree(faults, ignore_errors=True)
    print(f"tscheck --metrics: {len(chosen) - len(failed) - len(skipped)} passed, {len(failed)} failed, "
          f"{len(skipped)} skipped in {time.monotonic() - began:.1f} s")
    return 1 if failed else 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
