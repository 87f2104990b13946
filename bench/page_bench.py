#!/usr/bin/env python3
"""Benchmark (the probe's page): what GET / of tscheck --feeds weighs and
how long it takes to serve with many feeds running, and that the input
loses nothing meanwhile.

    page_bench.py [-f FEEDS] [-s SECONDS] [-r MBIT] [-p PORT] [-n PER_SECOND] TSCHECK UDP_BLAST

    -f  feeds (default 200)
    -s  seconds of feed (default 40)
    -r  Mbit/s of UDP payload of each feed (default 10)
    -p  first UDP port (default 61000); the endpoint on PORT-1 (TCP)
    -n  fetches of / a second (default 4), from 5 s in to 3 s before the end

FEEDS udp_blast senders of RTP feeds to 127.0.0.1:PORT+i (as
bench/fleet_bench.sh runs them; their streams carry no SDT or EIT, so
every tile names checks of priority 3, as a busy page would), and one
tscheck --feeds FILE --every 10 --json --metrics. Each fetch is timed from
the connection to the last byte of the answer (the endpoint closes it);
/feed/NAME and its picture are fetched now and then too; every fetch of /
is logged to the run's folder (fetches: seconds in, status, bytes, ms).
Received and drops are tscheck's own counts, summed over the feeds' final
reports, against the datagrams the senders sent. Prints a table; the targets: / at
most 150 KB, its median and slowest fetch within 50 ms, no datagram lost.
Every datagram goes to 127.0.0.1, every process is bounded in time and
stopped by its PID. Exit status: 0 when the run was made, 2 on a usage or
setup error. Standard library only.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PAGE_MAX_BYTES = 150 * 1000
PAGE_MAX_MS = 50
FETCH_TIMEOUT = 5
STARTUP_SECONDS = 10


def fetch(port, target):
    """(status, body bytes, milliseconds) of one GET, from connect to close;
    status 0 when it failed or took over FETCH_TIMEOUT seconds."""
    start = time.perf_counter()
    chunks = []
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=FETCH_TIMEOUT) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
    except OSError:
        return 0, b"", (time.perf_counter() - start) * 1000
    ms = (time.perf_counter() - start) * 1000
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body, ms


def udp_bound(port):
    wanted = f":{port:04X}"
    with open("/proc/net/udp") as table:
        return any(line.split()[1].endswith(wanted) for line in list(table)[1:])


def reports(path):
    """received and drops summed over the --json reports with a network
    member (the final ones and the period lines alike carry it; only the
    final ones, which have "feed" and no "period", are summed)."""
    text = open(path).read()
    decoder = json.JSONDecoder()
    at, received, drops, count = 0, 0, 0, 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at >= len(text):
            break
        d, at = decoder.raw_decode(text, at)
        if "period" in d:
            continue
        n = d.get("network") or {}
        received += n.get("datagrams") or 0
        drops += n.get("receive_drops") or 0
        count += 1
    return received, drops, count


def row(route, results, target=""):
    ok = [r for r in results if r[0] == 200]
    times = [r[2] for r in ok]
    sizes = [len(r[1]) for r in ok]
    if not ok:
        return f"{route:<28} {0:>3}/{len(results):<4} {'-':>9} {'-':>10} {'-':>11}  {target}"
    return (f"{route:<28} {len(ok):>3}/{len(results):<4} {max(sizes):>9} "
            f"{statistics.median(times):>10.1f} {max(times):>11.1f}  {target}")


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("-f", type=int, default=200, dest="feeds")
    parser.add_argument("-s", type=int, default=40, dest="seconds")
    parser.add_argument("-r", type=float, default=10, dest="rate")
    parser.add_argument("-p", type=int, default=61000, dest="port")
    parser.add_argument("-n", type=float, default=4, dest="per_second")
    parser.add_argument("tscheck")
    parser.add_argument("udp_blast")
    a = parser.parse_args()
    for program in (a.tscheck, a.udp_blast):
        if not os.access(program, os.X_OK):
            print(f"page_bench.py: not an executable: {program}", file=sys.stderr)
            return 2
    if a.seconds < 12 or not 0 < a.feeds <= 1000:
        print("page_bench.py: at least 12 seconds, 1 to 1000 feeds", file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="page_bench.")
    metrics_port = a.port - 1
    feeds = os.path.join(folder, "feeds")
    with open(feeds, "w") as out:
        for i in range(a.feeds):
            out.write(f"channel-{i:03d}.region-east 127.0.0.1:{a.port + i}\n")
    started = []
    load_before = open("/proc/loadavg").read().split()[:3]

    def stop_all():
        for p in started:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
            p.wait()

    try:
        out_path = os.path.join(folder, "out")
        probe = subprocess.Popen([a.tscheck, "--feeds", feeds, "--for", str(a.seconds + 3), "--every", "10",
                                  "--json", "--metrics", f"127.0.0.1:{metrics_port}"],
                                 stdin=subprocess.DEVNULL, stdout=open(out_path, "wb"),
                                 stderr=open(os.path.join(folder, "err"), "wb"))
        started.append(probe)
        deadline = time.monotonic() + STARTUP_SECONDS
        while not udp_bound(a.port + a.feeds - 1):
            if time.monotonic() > deadline or probe.poll() is not None:
                print(f"page_bench.py: tscheck did not start; see {folder}/err", file=sys.stderr)
                return 2
            time.sleep(0.05)
        blasts = []
        for i in range(a.feeds):
            p = subprocess.Popen(["timeout", "-k", "2", str(a.seconds + 30), a.udp_blast,
                                  f"127.0.0.1:{a.port + i}", str(a.rate), str(a.seconds), "7", "rtp"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            started.append(p)
            blasts.append(p)
        begin = time.monotonic()
        index, detail, picture = [], [], []
        k = 0
        while time.monotonic() - begin < a.seconds - 3:
            due = begin + 5 + k / a.per_second
            if time.monotonic() < due:
                time.sleep(due - time.monotonic())
                continue
            index.append(fetch(metrics_port, "/") + (time.monotonic() - begin,))
            if k % 10 == 5:
                detail.append(fetch(metrics_port, "/feed/channel-007.region-east"))
                picture.append(fetch(metrics_port, "/feed/channel-007.region-east.svg"))
            k += 1
        sent = 0
        for p in blasts:
            out, _ = p.communicate(timeout=a.seconds + 40)
            words = out.decode().split()
            sent += int(words[words.index("datagrams") + 1]) if "datagrams" in words else 0
        probe.wait(timeout=30)
        received, drops, count = reports(out_path)
        with open(os.path.join(folder, "fetches"), "w") as log:
            for status, body, ms, at in index:
                log.write(f"{at:.3f} {status} {len(body)} {ms:.2f}\n")
    finally:
        stop_all()
    load = open("/proc/loadavg").read().split()[:3]
    print(f"page_bench: {os.cpu_count()} CPUs, load {' '.join(load_before)} before, {' '.join(load)} after; {a.feeds} feeds of {a.rate:g} Mbit/s "
          f"for {a.seconds} s, / fetched {a.per_second:g} times a second; files in {folder}")
    print(f"{'route':<28} {'fetches':<8} {'max bytes':>9} {'median ms':>10} {'slowest ms':>11}  target")
    print(row("/", index, f"<= {PAGE_MAX_BYTES} bytes, <= {PAGE_MAX_MS} ms"))
    print(row("/feed/NAME", detail))
    print(row("/feed/NAME.svg", picture))
    print(f"input: sent {sent}, received {received}, drops {drops} ({count} feed reports)")
    ok_index = [r for r in index if r[0] == 200]
    met = (ok_index and len(ok_index) == len(index) and max(len(r[1]) for r in ok_index) <= PAGE_MAX_BYTES and
           max(r[2] for r in ok_index) <= PAGE_MAX_MS and drops == 0 and received == sent and count == a.feeds)
    print(f"\ntarget: / of {a.feeds} feeds at most 150 KB, served within 50 ms (median and slowest), "
          f"no datagram lost: {'met' if met else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
