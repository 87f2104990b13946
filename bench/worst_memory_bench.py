#!/usr/bin/env python3
"""Peak memory of tscheck on the streams made to use all of its memory
(bench/worst_memory.py): the 8 clocks full and every section buffer in
use, without and with the service information in front (512 services,
long names in every table of Annex A, so every conversion is loaded), as
TS from a file and in a pcap of raw UDP datagrams; each with the text
report, --json and --metrics (scraped once when all the input is in).
Prints the highest VmHWM of RUNS runs, from /usr/bin/time, which forks
tscheck from a process of its own size, not of this one.

Usage: worst_memory_bench.py BUILD_DIR WORK_DIR
"""
import os
import socket
import subprocess
import sys
import tempfile
import urllib.request

RUNS = 3
LIMIT_KIB = 16 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def stream(work, name, options):
    path = os.path.join(work, name)
    if not os.path.exists(path):  # kept, as tsbench keeps its streams
        with open(path + '.part', 'wb') as out:
            subprocess.run([sys.executable, os.path.join(HERE, 'worst_memory.py'), '8'] + options,
                           stdout=out, check=True)
        os.rename(path + '.part', path)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def peak_kib(tscheck, path, options, scrape):
    with tempfile.NamedTemporaryFile('r') as report:
        command = ['/usr/bin/time', '-f', '%M', '-o', report.name, tscheck] + options
        if not scrape:
            with open(path, 'rb') as f:
                subprocess.run(command, stdin=f, stdout=subprocess.DEVNULL, check=False)
        else:
            port = free_port()
            command += ['--metrics', '127.0.0.1:%d' % port]
            p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            with open(path, 'rb') as f:
                while chunk := f.read(1 << 20):
                    p.stdin.write(chunk)
            p.stdin.flush()
            with urllib.request.urlopen('http://127.0.0.1:%d/metrics' % port, timeout=30) as r:
                r.read()
            p.stdin.close()
            p.wait()
        return int(report.read().split()[-1])


def main():
    if len(sys.argv) != 3 or not os.path.exists('/usr/bin/time'):
        sys.exit('usage: worst_memory_bench.py BUILD_DIR WORK_DIR (needs /usr/bin/time)')
    tscheck = os.path.join(sys.argv[1], 'tscheck', 'tscheck')
    work = sys.argv[2]
    inputs = [('TS, 8 clocks, 512 section buffers', stream(work, 'worst.ts', [])),
              ('TS, the same with the SI', stream(work, 'worst-si.ts', ['--si'])),
              ('pcap, 8 clocks, 512 section buffers', stream(work, 'worst.pcap', ['--pcap'])),
              ('pcap, the same with the SI', stream(work, 'worst-si.pcap', ['--si', '--pcap']))]
    forms = [('text', [], False), ('--json', ['--json'], False), ('--metrics, 1 scrape', [], True)]
    print('\npeak resident memory of tscheck on the worst streams (bench/worst_memory.py 8), KiB,'
          '\nhighest of %d runs (/usr/bin/time -f %%M); the bound is %d KiB' % (RUNS, LIMIT_KIB))
    print('%-38s %10s %10s %20s' % ('input', 'text', '--json', '--metrics, 1 scrape'))
    worst = 0
    for name, path in inputs:
        peaks = [max(peak_kib(tscheck, path, options, scrape) for _ in range(RUNS))
                 for _, options, scrape in forms]
        worst = max(worst, *peaks)
        print('%-38s %10d %10d %20d' % (name, *peaks))
    margin = LIMIT_KIB - worst
    print('worst: %d KiB, %d KiB %s the bound' % (worst, abs(margin), 'under' if margin >= 0 else 'over'))


if __name__ == '__main__':
    main()
