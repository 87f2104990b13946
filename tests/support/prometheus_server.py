#!/usr/bin/env python3
"""A real Prometheus server for end-to-end tests of tscheck --metrics.

Starts /usr/bin/prometheus (or $PROMETHEUS) on 127.0.0.1 at a free port,
with its storage in a temporary folder and a generated configuration that
scrapes the given targets every second; waits until it is ready; answers
PromQL queries through its HTTP API; stops it by its process id (SIGTERM,
then SIGKILL after 5 s) and removes the folder, always: on leaving the with
block, at exit, and on SIGTERM or SIGINT when run as a program.

As a module:

    with PrometheusServer(["127.0.0.1:9310"]) as p:
        p.wait_for('up{job="tscheck"} == 1')
        print(p.query("tscheck_input_packets_total"))

As a program (exit 0 when every query found something in time, 1 when one
did not, 77 when prometheus is missing):

    prometheus_server.py --target 127.0.0.1:9310 --query tscheck_input_packets_total
    prometheus_server.py --serve body.txt [--openmetrics] --query 'tscheck_build_info'

--serve runs a small HTTP server of its own on 127.0.0.1 that answers GET
/metrics with the file (as OpenMetrics with --openmetrics, when the scrape's
Accept header asks for it) and logs each scrape's Accept header to stderr,
and scrapes that.

Standard library only.
"""

import argparse
import atexit
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

PROMETHEUS = os.environ.get("PROMETHEUS", "/usr/bin/prometheus")
READY_SECONDS = 20
STOP_SECONDS = 5

CONTENT_TYPE_TEXT = "text/plain; version=0.0.4; charset=utf-8"
CONTENT_TYPE_OPENMETRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"

_running = set()  # servers to stop at exit


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PrometheusServer:
    def __init__(self, targets, job="tscheck", scrape_interval="1s", binary=PROMETHEUS):
        self.targets = list(targets)
        self.job = job
        self.scrape_interval = scrape_interval
        self.binary = binary
        self.process = None
        self.folder = None
        self.port = None

    def config(self):
        # JSON is YAML: no YAML writer needed.
        return json.dumps({
            "global": {"scrape_interval": self.scrape_interval,
                       "evaluation_interval": self.scrape_interval},
            "scrape_configs": [{
                "job_name": self.job,
                "scrape_interval": self.scrape_interval,
                "scrape_timeout": self.scrape_interval,
                "static_configs": [{"targets": self.targets}],
            }],
        }, indent=2)

    def start(self):
        if not os.access(self.binary, os.X_OK):
            raise FileNotFoundError(f"{self.binary} not found or not executable")
        self.folder = tempfile.mkdtemp(prefix="tscheck-prometheus-")
        _running.add(self)
        try:
            config = os.path.join(self.folder, "prometheus.yml")
            with open(config, "w") as f:
                f.write(self.config())
            self.port = free_port()
            self.log_path = os.path.join(self.folder, "prometheus.log")
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [self.binary,
                     f"--config.file={config}",
                     f"--storage.tsdb.path={os.path.join(self.folder, 'data')}",
                     f"--web.listen-address=127.0.0.1:{self.port}"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            self._wait_ready()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_ready(self):
        end = time.monotonic() + READY_SECONDS
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError(f"prometheus exited with status {self.process.returncode}:\n"
                                   + self.log_tail())
            try:
                with urllib.request.urlopen(self.url("/-/ready"), timeout=1) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, TimeoutError):
                pass
            time.sleep(0.1)
        raise RuntimeError(f"prometheus not ready after {READY_SECONDS} s:\n" + self.log_tail())

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def query(self, expr, at=None):
        """The result of an instant query, now or at the Unix time at: a list
        of {"metric": ..., "value": [t, "v"]}."""
        q = urllib.parse.urlencode({"query": expr} | ({"time": f"{at:.3f}"} if at is not None else {}))
        with urllib.request.urlopen(self.url("/api/v1/query?" + q), timeout=5) as r:
            answer = json.load(r)
        if answer.get("status") != "success":
            raise RuntimeError(f"query {expr!r}: {answer}")
        return answer["data"]["result"]

    def wait_for(self, expr, timeout=20):
        """The first non-empty result of expr within timeout seconds, or []."""
        end = time.monotonic() + timeout
        while True:
            result = self.query(expr)
            if result or time.monotonic() >= end:
                return result
            time.sleep(0.25)

    def stop(self):
        p, self.process = self.process, None
        if p is not None and p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGTERM)
                p.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
            except ProcessLookupError:
                pass
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
        _running.discard(self)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


@atexit.register
def _stop_all():
    for server in list(_running):
        server.stop()


class ExpositionServer:
    """Serves a file at GET /metrics on 127.0.0.1 from a thread, and keeps
    the Accept header of each request."""

    def __init__(self, path, openmetrics=False):
        with open(path, "rb") as f:
            body = f.read()
        accepts = self.accepts = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                accept = self.headers.get("Accept", "")
                accepts.append(accept)
                print(f"scrape {self.path} Accept: {accept}", file=sys.stderr, flush=True)
                if self.path.split("?")[0] != "/metrics":
                    self.send_error(404)
                    return
                om = openmetrics and "application/openmetrics-text" in accept
                self.send_response(200)
                self.send_header("Content-Type",
                                 CONTENT_TYPE_OPENMETRICS if om else CONTENT_TYPE_TEXT)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.target = f"127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--target", action="append", help="HOST:PORT to scrape (repeatable)")
    source.add_argument("--serve", metavar="FILE", help="serve FILE at /metrics and scrape that")
    parser.add_argument("--openmetrics", action="store_true",
                        help="with --serve: answer as OpenMetrics when asked for it")
    parser.add_argument("--query", action="append", default=[],
                        help="PromQL to print once it has a result (repeatable)")
    parser.add_argument("--timeout", type=float, default=20,
                        help="seconds to wait for each query (default 20)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, _raise_exit)
    signal.signal(signal.SIGINT, _raise_exit)
    if not os.access(PROMETHEUS, os.X_OK):
        print(f"SKIP: {PROMETHEUS} not found (Debian: prometheus)")
        return 77

    exposition = ExpositionServer(args.serve, args.openmetrics) if args.serve else None
    targets = [exposition.target] if exposition else args.target
    try:
        if exposition:
            exposition.__enter__()
        with PrometheusServer(targets) as p:
            print(f"prometheus at {p.url('/')} scraping {', '.join(targets)}", file=sys.stderr)
            ok = True
            # The first scrape comes some seconds after the start, whatever
            # the interval: Prometheus applies new targets every 5 s.
            up = 'up{job="tscheck"} == 1'
            for expr in [up] + args.query:
                result = p.wait_for(expr, max(args.timeout, 20) if expr == up else args.timeout)
                print(json.dumps({"query": expr, "result": result}))
                if not result:
                    ok = False
                    scrapes = p.query('up{job="tscheck"}')
                    print(f"no result for {expr!r}; up: {json.dumps(scrapes)}", file=sys.stderr)
                    targets_page = urllib.request.urlopen(p.url("/api/v1/targets"), timeout=5)
                    for t in json.load(targets_page)["data"]["activeTargets"]:
                        print(f"target {t['scrapeUrl']}: {t['health']} {t['lastError']}",
                              file=sys.stderr)
                    break
            return 0 if ok else 1
    finally:
        if exposition:
            exposition.__exit__(None, None, None)


if __name__ == "__main__":
    sys.exit(main())
