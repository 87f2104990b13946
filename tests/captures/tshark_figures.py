#!/usr/bin/env python3
"""Prints as JSON the figures that tshark itself reports for a capture.

For comparison with tscheck --json on the same capture:
- flows: per UDP flow (destination address:port), the datagram count and
  what the datagrams carry (mp2t, rtp, rtcp or other), told from the first
  bytes of each payload, the kind most datagrams have wins;
- rtp: tshark's "-z rtp,streams" table, one entry per stream: packets,
  lost, max jitter and delta (ms), its problem flag; and sequence_errors,
  the packets whose rtp.seq (as tshark decodes it) is not one more than the
  previous packet's of the stream, modulo 2^16: a drop counts once, a swap
  of two packets three times;
- mp2t: per flow that carries a transport stream (raw or in RTP payload
  type 33), the TS packets and continuity errors (tshark's mp2t.cc.drop
  expert items) in all and per PID.

Flows are decoded by detection unless --rtp or --mp2t name their port.
Uses only -T fields, -T pdml and -z rtp,streams, whose forms have stayed
put across tshark versions; the rtp,streams columns are found by their
header names. Needs tshark (Debian: apt-get install tshark).

Usage: tshark_figures.py [--tshark PROGRAM] [--rtp PORT]... [--mp2t PORT]... CAPTURE
"""
import argparse
import collections
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

TS_PACKET = 188
TS_SYNC = 0x47
RTP_VERSION = 2
UDP_ONLY = "udp && !icmp && !icmpv6"  # not the UDP headers quoted in ICMP errors


def tshark(args, program, capture):
    run = subprocess.run([program, "-n", "-r", capture] + args, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"tshark_figures.py: {program} failed: {run.stderr.strip()}")
    return run.stdout


def endpoint(address, port):
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def payload_kind(payload):
    if len(payload) >= TS_PACKET and len(payload) % TS_PACKET == 0 and payload[0] == TS_SYNC:
        return "mp2t"
    if len(payload) < 8 or payload[0] >> 6 != RTP_VERSION:
        return "other"
    # RTCP packet types 192-223 are what sets RTCP apart (RFC 5761).
    if 192 <= payload[1] <= 223:
        return "rtcp"
    return "rtp" if len(payload) >= 12 else "other"


def flow_rows(program, capture):
    """(ip.dst, ipv6.dst, udp.dstport, payload hex) of every UDP datagram."""
    fields = ["-T", "fields", "-E", "occurrence=f", "-e", "ip.dst", "-e", "ipv6.dst",
              "-e", "udp.dstport"]
    run = subprocess.run([program, "-n", "-r", capture, "-Y", UDP_ONLY] + fields +
                         ["-e", "udp.payload"], capture_output=True, text=True)
    if run.returncode == 0 and "aren't valid" not in run.stderr:
        return [line.split("\t") for line in run.stdout.splitlines()]
    # No udp.payload field: have every port decoded as plain data instead.
    ports = {line.split("\t")[2] for line in
             tshark(["-Y", UDP_ONLY] + fields, program, capture).splitlines()}
    decode = [a for p in sorted(ports) for a in ("-d", f"udp.port=={p},data")]
    return [line.split("\t") for line in
            tshark(["-Y", UDP_ONLY] + decode + fields + ["-e", "data.data"], program,
                   capture).splitlines()]


def flows(program, capture):
    counts = collections.OrderedDict()
    for ip_dst, ipv6_dst, port, payload in flow_rows(program, capture):
        key = (ip_dst or ipv6_dst, int(port))
        kinds = counts.setdefault(key, collections.Counter())
        kinds[payload_kind(bytes.fromhex(payload.replace(":", "")))] += 1
    return [dict(destination=endpoint(*key), port=key[1], datagrams=sum(kinds.values()),
                 payload=kinds.most_common(1)[0][0])
            for key, kinds in sorted(counts.items(), key=lambda item: item[0])]


def number(text):
    return float(text) if "." in text else int(text)


STREAM_ROW = re.compile(
    r"(?P<src>\S+)\s+(?P<sport>\d+)\s+(?P<dst>\S+)\s+(?P<dport>\d+)\s+(?P<ssrc>0x[0-9A-Fa-f]+)"
    r"\s+(?P<payload>.*?)\s+(?P<packets>\d+)\s+(?P<lost>-?\d+)\s+\(\s*(?P<percent>[-\d.]+)%\)"
    r"(?P<rest>.*)$")
MS_COLUMN = re.compile(r"(Min|Mean|Max) (Delta|Jitter)\(ms\)")


def rtp_streams(program, capture, decode):
    """The rows of tshark's RTP stream table."""
    text = tshark(decode + ["-q", "-z", "rtp,streams"], program, capture)
    columns = []
    streams = []
    for line in text.splitlines():
        if "SSRC" in line and "Lost" in line:
            columns = ["_".join(m).lower() + "_ms" for m in MS_COLUMN.findall(line)]
            continue
        row = STREAM_ROW.search(line)
        if not row:
            continue
        rest = row["rest"].split()
        values = [number(v) for v in rest if re.fullmatch(r"-?\d+(\.\d+)?", v)]
        stream = dict(source=endpoint(row["src"], row["sport"]),
                      destination=endpoint(row["dst"], row["dport"]),
                      ssrc=int(row["ssrc"], 16), payload=row["payload"],
                      packets=int(row["packets"]), lost=int(row["lost"]))
        stream.update(zip(columns, values))
        stream["problems"] = "X" in rest
        streams.append(stream)
    return streams


def sequence_errors(program, capture, decode):
    """Per (source, destination, SSRC): packets whose sequence number does
    not follow the previous one's."""
    text = tshark(decode + ["-Y", "rtp", "-T", "fields", "-E", "occurrence=f",
                            "-e", "ip.src", "-e", "ipv6.src", "-e", "udp.srcport",
                            "-e", "ip.dst", "-e", "ipv6.dst", "-e", "udp.dstport",
                            "-e", "rtp.ssrc", "-e", "rtp.seq"], program, capture)
    last = {}
    errors = collections.Counter()
    for line in text.splitlines():
        ip_src, ipv6_src, sport, ip_dst, ipv6_dst, dport, ssrc, seq = line.split("\t")
        key = (endpoint(ip_src or ipv6_src, sport), endpoint(ip_dst or ipv6_dst, dport),
               int(ssrc, 16))
        seq = int(seq)
        errors.setdefault(key, 0)
        if key in last and seq != (last[key] + 1) % 65536:
            errors[key] += 1
        last[key] = seq
    return errors


def rtp(program, capture, decode):
    streams = rtp_streams(program, capture, decode)
    errors = sequence_errors(program, capture, decode)
    for s in streams:
        s["sequence_errors"] = errors.get((s["source"], s["destination"], s["ssrc"]))
        s["ssrc"] = "0x%08X" % s["ssrc"]
    return streams


def field(element, name):
    found = element.find(f".//field[@name='{name}']")
    return None if found is None else found.get("show")


def mp2t(program, capture, decode):
    """TS packets and continuity errors per flow and PID, from tshark's
    dissection tree: one mp2t protocol element per TS packet."""
    run = subprocess.Popen([program, "-n", "-r", capture, "-Y", UDP_ONLY] + decode +
                           ["-T", "pdml"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    per_flow = {}
    for _, element in ElementTree.iterparse(run.stdout):
        if element.tag != "packet":
            continue
        protos = element.findall("proto")
        ip = next((p for p in protos if p.get("name") in ("ip", "ipv6")), None)
        udp = next((p for p in protos if p.get("name") == "udp"), None)
        packets = [p for p in protos if p.get("name") == "mp2t"]
        if ip is not None and udp is not None and packets:
            key = endpoint(field(ip, ip.get("name") + ".dst"), field(udp, "udp.dstport"))
            flow = per_flow.setdefault(key, {})
            for p in packets:
                pid = int(field(p, "mp2t.pid"), 0)
                counts = flow.setdefault(pid, [0, 0])
                counts[0] += 1
                counts[1] += p.find(".//field[@name='mp2t.cc.drop']") is not None
        element.clear()
    stderr = run.stderr.read().decode(errors="replace")
    if run.wait() != 0:
        sys.exit(f"tshark_figures.py: {program} failed: {stderr.strip()}")
    return {key: dict(packets=sum(c[0] for c in flow.values()),
                      cc_errors=sum(c[1] for c in flow.values()),
                      pids=[dict(pid=pid, packets=c[0], cc_errors=c[1])
                            for pid, c in sorted(flow.items())])
            for key, flow in sorted(per_flow.items())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tshark", default="tshark", help="tshark program to run")
    parser.add_argument("--rtp", type=int, action="append", default=[], metavar="PORT",
                        help="decode this UDP port as RTP")
    parser.add_argument("--mp2t", type=int, action="append", default=[], metavar="PORT",
                        help="decode this UDP port as a raw transport stream")
    parser.add_argument("capture")
    args = parser.parse_args()

    found = flows(args.tshark, args.capture)
    detected = {kind: {f["port"] for f in found if f["payload"] == kind} for kind in ("rtp", "mp2t")}
    rtp_ports = set(args.rtp) | (detected["rtp"] - set(args.mp2t))
    mp2t_ports = set(args.mp2t) | (detected["mp2t"] - set(args.rtp))
    decode = [a for p in sorted(rtp_ports) for a in ("-d", f"udp.port=={p},rtp")]
    decode += [a for p in sorted(mp2t_ports) for a in ("-d", f"udp.port=={p},mp2t")]
    for f in found:
        del f["port"]
    result = dict(flows=found,
                  rtp=rtp(args.tshark, args.capture, decode) if rtp_ports else [],
                  mp2t=mp2t(args.tshark, args.capture, decode) if decode else {})
    json.dump(result, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
