#!/usr/bin/env python3
"""Checks the committed goldens against outside decoders.

For each aligned stream given, the hdrlist golden is compared packet by
packet with tshark's mp2t dissector (PID, continuity counter, flags), the
PCR lines of the stampscan golden with tshark's PCR, and the PES lines with
ffprobe's PTS and DTS, modulo 2^33. With --tscheck PROGRAM, the packet
counts per PID and the PCR figures of tscheck --json are worked out again
from tshark's PCRs and compared. Not part of the default test run: it
needs tshark and ffprobe (Debian: apt-get install tshark ffmpeg).

With --captures PROGRAM, each file given is a pcap or pcapng capture:
the figures tshark reports on it (tests/captures/tshark_figures.py: UDP
datagrams per flow, RTP packets, loss, inter-arrival and maximum jitter,
and the TS packets and continuity errors of its mp2t dissector per PID)
are compared with those of tscheck --json on the same capture.

Usage: check_with_decoders.py [--tscheck PROGRAM] GOLDEN_DIR STREAM.ts...
       check_with_decoders.py --captures PROGRAM CAPTURE...
"""
import collections
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

PACKET = 188
UDP_PORT = 5004
WRAP = 1 << 33


def write_pcap(packets, path):
    """One transport packet per UDP datagram, so packet k is frame k + 1."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, payload in enumerate(packets):
            udp = struct.pack(">HHHH", 40000, UDP_PORT, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            eth = b"\x00" * 12 + b"\x08\x00"
            frame = eth + ip + udp
            f.write(struct.pack("<IIII", i, 0, len(frame), len(frame)))
            f.write(frame)


def tshark_packets(packets):
    with tempfile.TemporaryDirectory() as d:
        pcap = os.path.join(d, "s.pcap")
        write_pcap(packets, pcap)
        out = subprocess.run(
            ["tshark", "-r", pcap, "-d", f"udp.port=={UDP_PORT},mp2t", "-T", "fields",
             "-E", "separator=|", "-e", "mp2t.pid", "-e", "mp2t.cc", "-e", "mp2t.tei",
             "-e", "mp2t.pusi", "-e", "mp2t.tp", "-e", "mp2t.tsc", "-e", "mp2t.afc",
             "-e", "mp2t.af.pcr"],
            check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        pid, cc, tei, pusi, tp, tsc, afc, pcr = line.split("|")
        rows.append(dict(pid=int(pid, 0), cc=int(cc, 0), tei=int(tei, 0), pusi=int(pusi, 0),
                         tp=int(tp, 0), tsc=int(tsc, 0), afc=int(afc, 0),
                         pcr=int(pcr, 0) if pcr else None))
    return rows


def expected_line(r):
    words = ("TSEI " if r["tei"] else "") + ("PUSI " if r["pusi"] else "") + \
            ("PRIO " if r["tp"] else "") + ("ADAP " if r["afc"] & 2 else "") + \
            ("PAYLOAD" if r["afc"] & 1 else "")
    return "%04X %X %s %s" % (r["pid"], r["cc"], "CA" if r["tsc"] & 2 else "--", words)


def ffprobe_stamps(path):
    """(stream_id, pts, dts) of every PES packet, from ffprobe."""
    streams = subprocess.run(
        ["ffprobe", "-v", "error", "-fflags", "+noparse+nofillin", "-show_entries",
         "stream=index,codec_type", "-of", "csv=p=1", path],
        check=True, capture_output=True, text=True).stdout
    kinds = {}
    for line in streams.splitlines():
        fields = line.split(",")
        if fields[0] == "stream":
            kinds[int(fields[1])] = fields[2]
    packets = subprocess.run(
        ["ffprobe", "-v", "error", "-fflags", "+noparse+nofillin", "-show_entries",
         "packet=stream_index,pts,dts", "-of", "csv=p=1", path],
        check=True, capture_output=True, text=True).stdout
    stamps = collections.defaultdict(list)
    for line in packets.splitlines():
        fields = line.split(",")
        if fields[0] != "packet":
            continue
        index, pts, dts = fields[1:4]
        stamps[kinds[int(index)]].append((int(pts) % WRAP if pts != "N/A" else None,
                                          int(dts) % WRAP if dts != "N/A" else None))
    return stamps


PCR_WRAP = WRAP * 300


def tscheck_figures(rows, positions):
    """Per PID: packets, and the PCR count, interval (ms) and bitrate (bit/s)
    spreads over pairs of consecutive PCRs, as tscheck defines them."""
    figures = {}
    last = {}
    for r, offset in zip(rows, positions):
        f = figures.setdefault(r["pid"], dict(packets=0, pcrs=0, intervals=[], rates=[]))
        f["packets"] += 1
        if r["pcr"] is None or r["tei"]:
            continue
        f["pcrs"] += 1
        if r["pid"] in last:
            pcr0, offset0 = last[r["pid"]]
            d = (r["pcr"] - pcr0) % PCR_WRAP
            if d < PCR_WRAP // 2:  # a jump back is no interval
                f["intervals"].append(d / 27000)
                if d:
                    f["rates"].append((offset - offset0) * 8 * 27e6 / d)
        last[r["pid"]] = (r["pcr"], offset)
    return figures


def spread(values):
    if not values:
        return dict(min=None, mean=None, max=None)
    return dict(min=round(min(values), 3), mean=round(sum(values) / len(values), 3),
                max=round(max(values), 3))


def check_tscheck(program, path, rows, positions):
    """tscheck's packets per PID and PCR figures against tshark's PCRs."""
    with open(path, "rb") as f:
        report = json.loads(subprocess.run([program, "--json"], stdin=f, capture_output=True,
                                           text=True).stdout)
    problems = []
    theirs = tscheck_figures(rows, positions)
    for p in report["pids"]:
        t = theirs.get(p["pid"])
        if t is None or t["packets"] != p["packets"]:
            problems.append(f"PID {p['pid']}: {p['packets']} packets against tshark's "
                            f"{t and t['packets']}")
            continue
        pcr = p["pcr"]
        if (pcr is None) != (t["pcrs"] == 0):
            problems.append(f"PID {p['pid']}: PCRs {pcr} against {t['pcrs']}")
            continue
        if pcr is None:
            continue
        for key, ours, values in (("interval_ms", pcr["interval_ms"], t["intervals"]),
                                  ("bitrate_bps", pcr["bitrate_bps"], t["rates"])):
            expected = spread(values)
            if pcr["count"] != t["pcrs"] or any(
                    (ours[k] is None) != (expected[k] is None) or
                    (ours[k] is not None and abs(ours[k] - expected[k]) > 0.0011)
                    for k in expected):
                problems.append(f"PID {p['pid']} {key}: {ours} against {expected}")
    if len(report["pids"]) != len(theirs):
        problems.append(f"{len(report['pids'])} PIDs against tshark's {len(theirs)}")
    return problems, sum(t["pcrs"] for t in theirs.values())


PES_LINE = re.compile(r"^(0x[0-9a-f]+|00) PTS (\S+) \S+(?: DTS (\S+) \S+)?$")


def check(golden_dir, path, tscheck=None):
    name = os.path.splitext(os.path.basename(path))[0]
    ts = open(path, "rb").read()
    hdrlist = open(os.path.join(golden_dir, name + ".hdrlist")).read().splitlines()
    stampscan = open(os.path.join(golden_dir, name + ".stampscan")).read().splitlines()
    problems = []

    listed = [l for l in hdrlist if not l.startswith(".")]
    hdrlistpos = open(os.path.join(golden_dir, name + ".hdrlistpos")).read().splitlines()
    damaged = name.startswith("damaged-")
    if damaged:
        # Packets as framed at the positions hdrlistpos gives, whole or cut.
        positions = [int(l.split()[0], 16) for l in hdrlistpos if not l.startswith(".")]
        packets = [ts[p:p + PACKET] for p in positions]
        cut = [k for k, p in enumerate(packets) if len(p) < PACKET]
        packets = [p for p in packets if len(p) == PACKET]
        listed = [l for k, l in enumerate(listed) if k not in cut]
    else:
        positions = list(range(0, len(ts) - PACKET + 1, PACKET))
        packets = [ts[p:p + PACKET] for p in positions]
    rows = tshark_packets(packets)
    if len(rows) != len(listed):
        problems.append(f"{len(listed)} lines against {len(rows)} packets")
    for k, (r, line) in enumerate(zip(rows, listed)):
        if not line.startswith(expected_line(r) + " "):
            problems.append(f"packet {k}: {line!r} against {expected_line(r)!r}")

    with_positions = ["%012X %s" % (p, l) for p, l in zip(positions, listed)]
    if [l for l in hdrlistpos if not l.startswith(".")][:len(with_positions)] != with_positions:
        problems.append("hdrlistpos: positions are not the packets' offsets")
    for p in positions:
        if ts[p] != 0x47:
            problems.append(f"hdrlistpos: no sync byte at {p:#x}")

    # tshark gives base * 300 + extension; an extension may be up to 511.
    pcrs = [r["pcr"] for r in rows if r["pcr"] is not None and 16 <= r["pid"] < 0x1FFF]
    ours = [int(l.split()[1], 16) if l.split()[1] != "000000000" else 0
            for l in stampscan if l.startswith("PCR:")]
    if len(pcrs) != len(ours) or any(not (b * 300 <= p < b * 300 + 512) for b, p in zip(ours, pcrs)):
        problems.append(f"PCR: {len(ours)} of ours against {len(pcrs)} of tshark, or values differ")

    if tscheck:
        tscheck_problems, pcr_count = check_tscheck(tscheck, path, rows, positions)
        problems += ["tscheck: " + p for p in tscheck_problems]
        print(f"{name}: tscheck's packets per PID and {pcr_count} PCRs' figures: "
              + ("agree" if not tscheck_problems else "DIFFER"))

    if damaged:  # ffprobe resynchronises in its own way: PTS only on whole streams
        print(f"{name}: {len(rows)} packets at their positions, {len(pcrs)} PCRs: "
              + ("agree" if not problems else "DIFFER"))
        for p in problems[:10]:
            print("  " + p)
        return not problems

    theirs = ffprobe_stamps(path)
    by_kind = collections.defaultdict(list)
    for l in stampscan:
        m = PES_LINE.match(l)
        if not m:
            continue
        sid = 0 if m.group(1) == "00" else int(m.group(1), 16)
        kind = "video" if 0xE0 <= sid <= 0xEF else "audio" if 0xC0 <= sid <= 0xDF else "other"
        pts = int(m.group(2), 16) if m.group(2) != "000000000" else 0
        dts = int(m.group(3), 16) if m.group(3) else None
        by_kind[kind].append((pts, dts))
    stamps_compared = 0
    for kind, ours_k in by_kind.items():
        theirs_k = theirs.get(kind, [])
        if len(ours_k) != len(theirs_k):
            problems.append(f"{kind}: {len(ours_k)} PES lines against {len(theirs_k)} ffprobe packets")
        for (pts, dts), (fpts, fdts) in zip(sorted(ours_k), sorted(theirs_k)):
            stamps_compared += 1
            if pts != fpts or (dts if dts is not None else pts) != fdts:
                problems.append(f"{kind}: PTS/DTS {pts}/{dts} against {fpts}/{fdts}")
                break
    print(f"{name}: {len(rows)} packets, {len(pcrs)} PCRs, {stamps_compared} PTS/DTS pairs: "
          + ("agree" if not problems else "DIFFER"))
    for p in problems[:10]:
        print("  " + p)
    return not problems


def check_capture(program, path):
    """tscheck's network figures and checks of a capture against tshark's."""
    here = os.path.dirname(os.path.abspath(__file__))
    theirs = json.loads(subprocess.run([sys.executable, os.path.join(here, "captures", "tshark_figures.py"), path],
                                       capture_output=True, check=True).stdout)
    ours = json.loads(subprocess.run([program, "--json"], stdin=open(path, "rb"), capture_output=True).stdout)
    n = ours["network"]
    problems = []

    def compare(what, got, want, within=0.0):
        if want is None:
            return
        if (abs(got - want) > within) if isinstance(want, float) else got != want:
            problems.append(f"{what}: tscheck {got}, tshark {want}")

    flows = {f["destination"]: f for f in theirs["flows"]}
    compare("datagrams of the flow", n["datagrams"], flows.get(n["flow"], {}).get("datagrams"))
    others = {o["flow"]: o["datagrams"] for o in n["other_flows"]}
    for flow, f in flows.items():
        if flow != n["flow"]:
            compare(f"datagrams of {flow}", others.get(flow), f["datagrams"])
    for r in theirs["rtp"]:
        if r["destination"] != n["flow"]:
            continue
        compare("RTP lost", n["rtp_seq"]["lost"], r["lost"])
        compare("RTP jitter ms max", float(n["rtp_seq"]["jitter_ms_max"]), float(r["max_jitter_ms"]), 0.001)
        compare("inter-arrival ms min", float(n["iat_ms"]["min"]), float(r["min_delta_ms"]), 0.001)
        compare("inter-arrival ms mean", float(n["iat_ms"]["mean"]), float(r["mean_delta_ms"]), 0.001)
        compare("inter-arrival ms max", float(n["iat_ms"]["max"]), float(r["max_delta_ms"]), 0.001)
    ts = theirs["mp2t"].get(n["flow"])
    if ts:
        compare("TS packets", ours["input"]["packets"], ts["packets"])
        compare("Continuity_count_error", ours["checks"]["Continuity_count_error"], ts["cc_errors"])
        pids = {p["pid"]: p for p in ours["pids"]}
        for p in ts["pids"]:
            compare(f"packets of PID {p['pid']}", pids.get(p["pid"], {}).get("packets"), p["packets"])
            compare(f"CC errors of PID {p['pid']}", pids.get(p["pid"], {}).get("cc_errors"), p["cc_errors"])
    print(f"{os.path.basename(path)}: flow {n['flow']}, {n['datagrams']} datagrams, "
          f"{ours['input']['packets']} TS packets: " + ("as tshark" if not problems else "DIFFERS"))
    for p in problems:
        print("  " + p)
    return not problems


def main():
    args = sys.argv[1:]
    if args[:1] == ["--captures"]:
        program, captures = args[1], args[2:]
        ok = all([check_capture(program, c) for c in captures])
        sys.exit(0 if ok else 1)
    tscheck = None
    if args[:1] == ["--tscheck"]:
        tscheck, args = args[1], args[2:]
    golden_dir, streams = args[0], args[1:]
    ok = all([check(golden_dir, s, tscheck) for s in streams])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
