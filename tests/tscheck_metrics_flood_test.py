#!/usr/bin/env python3
"""tscheck --metrics under a flood of connections, end to end: a real
Prometheus scrapes the probe every second (timeout 1 s) while this process
holds 1,000 connections to it that never send a whole request, from
Prometheus' own address 127.0.0.1 and from 50 others of 127/8: idle ones,
slow ones (a byte of a request line a second) and ones that send a byte
and close after a moment; each connects again as soon as it is closed, by
the probe or by itself. (An idle one reaches the probe only after the system has held it
back for some seconds: see TCP_DEFER_ACCEPT in metrics_http.h.) Every scrape of the flood must succeed (Prometheus' own up series:
as many samples as seconds, all of them 1), the probe's peak memory must
not grow, and its report must be the one without --metrics.

Everything runs on 127/8, the flood stops by itself after FLOOD_SECONDS,
and every process started here is stopped by its PID on the way out.

Usage: tscheck_metrics_flood_test.py TSCHECK SOURCE_DIR
Exit status: 0 passed, 1 failed, 77 skipped (prometheus (Debian:
prometheus) missing, or too few file descriptors to be had).
Standard library only.
"""
import errno
import json
import os
import random
import resource
import selectors
import signal
import socket
import struct
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, HERE)
import prometheus_server  # noqa: E402  (in support/ beside this file)
import tscheck_metrics_test as metrics  # noqa: E402  (its Tscheck and helpers)

FLOOD = 1000
FLOOD_SECONDS = 30
# Half the flood from 127.0.0.1, where Prometheus scrapes from; the rest
# spread over 127.0.1.1 to 127.0.1.50, ten each.
OWN_ADDRESS = "127.0.0.1"
OTHER_ADDRESSES = [f"127.0.1.{n}" for n in range(1, 51)]
KINDS = ("idle", "slow", "reconnecting")
# A request line that takes longer than the flood at a byte a second.
SLOW_REQUEST = b"GET /metrics?" + b"x" * FLOOD_SECONDS * 2 + b" HTTP/1.1\r\n\r\n"
RECONNECT_AFTER = (0.05, 0.5)   # seconds a reconnecting connection stays
SAMPLE_SECONDS = 0.1            # how often the open connections are counted
HWM_GROWTH_MAX_KIB = 1024
SLOTS = 128                     # the endpoint's connections at once
SCRAPE_SECONDS = 30             # for Prometheus to scrape once before the flood


class Flood:
    """The flooding client: FLOOD non-blocking sockets on one selector."""

    def __init__(self, port):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.conns = {}  # socket -> [kind, source, connected, due, sent]
        self.connects = self.closed_by_us = self.failed = 0
        self.closed_by_probe = dict.fromkeys(KINDS, 0)
        self.connected_min = self.connected_max = None
        self.open_min = None  # sockets open, connected or connecting
        self.rng = random.Random(24)

    def open(self, kind, source):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        # Closed by us: a reset, so that nothing waits in TIME_WAIT.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.bind((source, 0))
        e = s.connect_ex(("127.0.0.1", self.port))
        if e not in (0, errno.EINPROGRESS):
            s.close()
            self.failed += 1
            return
        self.connects += 1
        self.conns[s] = [kind, source, False, None, 0]
        self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def drop(self, s):
        kind, source = self.conns.pop(s)[:2]
        self.sel.unregister(s)
        s.close()
        self.open(kind, source)  # at once, as a flooder would

    def start(self):
        for i in range(FLOOD):
            source = OWN_ADDRESS if i % 2 == 0 else OTHER_ADDRESSES[(i // 2) % len(OTHER_ADDRESSES)]
            self.open(KINDS[i % len(KINDS)], source)

    def on_event(self, s, events, now):
        c = self.conns[s]
        if events & selectors.EVENT_WRITE and not c[2]:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self.closed_by_probe[c[0]] += 1
                self.drop(s)
                return
            c[2] = True
            self.sel.modify(s, selectors.EVENT_READ)
            if c[0] == "slow":
                c[3] = now + 1
            elif c[0] == "reconnecting":
                # A byte, so that the system hands it over at once.
                c[4] = s.send(SLOW_REQUEST[:1])
                c[3] = now + self.rng.uniform(*RECONNECT_AFTER)
        if events & selectors.EVENT_READ:
            try:
                data = s.recv(4096)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                self.closed_by_probe[c[0]] += 1
                self.drop(s)

    def on_time(self, now):
        for s, c in list(self.conns.items()):
            if not c[2] or c[3] is None or now < c[3]:
                continue
            if c[0] == "reconnecting":
                self.closed_by_us += 1
                self.drop(s)
                continue
            try:
                c[4] += s.send(SLOW_REQUEST[c[4]:c[4] + 1])
            except OSError:
                pass  # the probe closed it: the next read tells
            c[3] = now + 1

    def count(self):
        alive = len(self.conns)
        self.open_min = alive if self.open_min is None else min(self.open_min, alive)
        n = sum(1 for c in self.conns.values() if c[2])
        self.connected_min = n if self.connected_min is None else min(self.connected_min, n)
        self.connected_max = n if self.connected_max is None else max(self.connected_max, n)

    def run(self, seconds, each_sample):
        end = time.monotonic() + seconds
        next_sample = time.monotonic() + 1  # the first second: the connects
        while True:
            now = time.monotonic()
            if now >= end:
                break
            for key, events in self.sel.select(timeout=0.05):
                if key.fileobj in self.conns:
                    self.on_event(key.fileobj, events, now)
            now = time.monotonic()
            self.on_time(now)
            if now >= next_sample:
                self.count()
                each_sample()
                next_sample = now + SAMPLE_SECONDS

    def close(self):
        for s in list(self.conns):
            self.sel.unregister(s)
            s.close()
        self.conns.clear()
        self.sel.close()


def raise_fd_limit(needed):
    """Whether this process may open needed descriptors (raised if it can)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return True
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, max(hard, needed)))
    except (ValueError, OSError):
        return False
    return True


def scrape_errors(p):
    """The last errors of the targets whose last scrape failed."""
    try:
        with urllib.request.urlopen(p.url("/api/v1/targets"), timeout=1) as r:
            targets = json.load(r)["data"]["activeTargets"]
    except (OSError, ValueError, KeyError):
        return []
    return [t["lastError"] for t in targets if t.get("health") != "up" and t.get("lastError")]


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def test_flood(tscheck, source):
    if not os.access(prometheus_server.PROMETHEUS, os.X_OK):
        return f"SKIP: {prometheus_server.PROMETHEUS} not found (Debian: prometheus)"
    if not raise_fd_limit(FLOOD + 256):
        return f"SKIP: cannot have {FLOOD + 256} file descriptors (ulimit -n)"
    data = open(os.path.join(source, "samples", "sample.ts"), "rb").read()
    report, report_status = metrics.report_of(tscheck, data)
    problems = []
    port = metrics.free_port()
    target = f"127.0.0.1:{port}"
    with metrics.Tscheck(tscheck, "--metrics", target) as t:
        if not metrics.wait_listening(t, port):
            return [f"tscheck does not listen on {port}: {bytes(t.err)!r}"]
        t.feed(data)
        with prometheus_server.PrometheusServer([target]) as p:
            if not p.wait_for('up{job="tscheck"} == 1', SCRAPE_SECONDS):
                return [f"Prometheus did not scrape {target} within {SCRAPE_SECONDS} s"]
            hwm_before = metrics.vm_hwm_kib(t.p.pid)
            flood = Flood(port)
            fds_most = 0
            errors = set()  # what Prometheus said of a failed scrape
            next_look = time.monotonic() + 1

            def sample():
                nonlocal fds_most, next_look
                fds_most = max(fds_most, open_fds(t.p.pid))
                if time.monotonic() >= next_look:
                    next_look = time.monotonic() + 1
                    errors.update(scrape_errors(p))

            began = time.time()
            try:
                flood.start()
                flood.run(FLOOD_SECONDS, sample)
            finally:
                flood.close()
            ended = time.time()
            hwm_after = metrics.vm_hwm_kib(t.p.pid)
            time.sleep(1.5)  # the last scrape of the flood is in
            window = int(ended - began)
            up = f'up{{job="tscheck"}}[{window}s]'
            attempted = p.query(f"count_over_time({up})", at=ended)
            succeeded = p.query(f"sum_over_time({up})", at=ended)
            slowest = p.query(f'max_over_time(scrape_duration_seconds{{job="tscheck"}}[{window}s])', at=ended)
            attempted = int(float(attempted[0]["value"][1])) if attempted else 0
            succeeded = int(float(succeeded[0]["value"][1])) if succeeded else 0
            slowest = float(slowest[0]["value"][1]) if slowest else float("nan")
        by_probe = ", ".join(f"{n} {kind}" for kind, n in flood.closed_by_probe.items())
        print(f"  flood of {FLOOD} ({', '.join(KINDS)}) for {window} s: {flood.connects} connects, "
              f"closed by the probe {by_probe}, {flood.closed_by_us} closed by the client, "
              f"{flood.failed} failed; open at once at least {flood.open_min}, "
              f"connected {flood.connected_min} to {flood.connected_max}")
        print(f"  probe: at most {fds_most} descriptors open, VmHWM {hwm_before} -> {hwm_after} kB")
        print(f"  Prometheus: {succeeded} of {attempted} scrapes succeeded in the {window} s, "
              f"the slowest {slowest * 1000:.1f} ms")
        metrics.expect(problems, attempted >= window - 1,
                       f"{attempted} scrapes in {window} s: Prometheus scraped less than every second")
        metrics.expect(problems, succeeded == attempted,
                       f"{attempted - succeeded} scrapes failed: {'; '.join(sorted(errors))}")
        metrics.expect(problems, flood.open_min is not None and flood.open_min >= FLOOD * 99 // 100,
                       f"the flood held only {flood.open_min} connections at times")
        # The flood filled the table (128 connections, the listener, the
        # standard streams), and the probe closed its idle and slow ones.
        metrics.expect(problems, fds_most >= SLOTS + 1, f"the probe held at most {fds_most} descriptors")
        for kind in KINDS:
            metrics.expect(problems, flood.closed_by_probe[kind] >= FLOOD // len(KINDS),
                           f"the probe closed only {flood.closed_by_probe[kind]} {kind} connections")
        metrics.expect(problems, hwm_after - hwm_before < HWM_GROWTH_MAX_KIB,
                       f"VmHWM grew by {hwm_after - hwm_before} kB")
        metrics.expect(problems, t.alive(), "tscheck exited during the flood")
        t.close_input()
        status = t.wait()
        metrics.expect(problems, status == report_status,
                       f"exit status {status}, without --metrics {report_status}")
        metrics.expect(problems, bytes(t.out) == report, "the report differs from the one without --metrics")
    return problems


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, _raise_exit)
    signal.signal(signal.SIGINT, _raise_exit)
    began = time.monotonic()
    print("prometheus_scrapes_every_second_through_a_flood:", flush=True)
    try:
        result = test_flood(*sys.argv[1:3])
    finally:
        metrics.stop_all()
    took = time.monotonic() - began
    if isinstance(result, str):
        print(f"  {result}")
        print(f"tscheck --metrics flood: 0 passed, 0 failed, 1 skipped in {took:.1f} s")
        return 77
    for problem in result:
        print(f"  FAIL {problem}")
    failed = 1 if result else 0
    print(f"tscheck --metrics flood: {1 - failed} passed, {failed} failed in {took:.1f} s")
    return failed


if __name__ == "__main__":
    sys.exit(main())
