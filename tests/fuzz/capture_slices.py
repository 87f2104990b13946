#!/usr/bin/env python3
"""Seeds for fuzz_tscheck from a pcap or pcapng capture: its file header
(for pcapng, every block before the first packet block) followed by runs of
its records, each seed at most SLICE bytes; runs of consecutive records,
and runs of every EVERY-th record, so that a few records span seconds of
arrival time and stream time. Records are copied as they are.

usage: capture_slices.py CAPTURE OUT_PREFIX
"""
import struct
import sys

SLICE = 24 * 188
EVERY = 8
PCAP_MAGICS = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<",
               b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}
PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"
PCAP_HEADER = 24
PCAP_RECORD_HEADER = 16
PCAPNG_PACKET_BLOCKS = {2, 3, 6}  # obsolete packet, simple packet, enhanced packet


def pcap_parts(data):
    order = PCAP_MAGICS[data[:4]]
    records = []
    at = PCAP_HEADER
    while at + PCAP_RECORD_HEADER <= len(data):
        captured = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        end = at + PCAP_RECORD_HEADER + captured
        records.append(data[at:end])
        at = end
    return data[:PCAP_HEADER], records


def pcapng_parts(data):
    order = "<" if data[8:12] == b"\x4d\x3c\x2b\x1a" else ">"
    head = b""
    records = []
    at = 0
    while at + 12 <= len(data):
        kind, length = struct.unpack(order + "II", data[at:at + 8])
        if length < 12:
            break
        block = data[at:at + length]
        if kind in PCAPNG_PACKET_BLOCKS:
            records.append(block)
        elif not records:
            head += block
        at += length
    return head, records


def slices(head, records):
    """Runs of records behind the head, each seed at most SLICE bytes."""
    out = []
    seed = head
    for r in records:
        if len(seed) + len(r) > SLICE and len(seed) > len(head):
            out.append(seed)
            seed = head
        seed += r
    if len(seed) > len(head):
        out.append(seed)
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    head, records = pcapng_parts(data) if data[:4] == PCAPNG_MAGIC else pcap_parts(data)
    seeds = slices(head, records) + slices(head, records[::EVERY])
    for n, seed in enumerate(seeds):
        with open("%s%03d" % (sys.argv[2], n), "wb") as out:
            out.write(seed[:SLICE])


main()
