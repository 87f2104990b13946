#!/usr/bin/env python3
"""Seeds for fuzz_tscheck that span seconds of stream time in a few
packets: of a whole stream, every packet with a PCR and one in EVERY of the
packets that start a PES or section on each PID, cut in slices of SLICE
bytes. So PAT, PMT and PTS come late by their clocks and the repetition
checks have events that mutations can move.

usage: thin_seeds.py STREAM.ts OUT_PREFIX
"""
import sys

PACKET = 188
EVERY = 8
SLICE = 24 * PACKET


def has_pcr(p):
    adaptation = (p[3] >> 4) & 0x2
    return adaptation and p[4] >= 7 and p[5] & 0x10


def main():
    data = open(sys.argv[1], 'rb').read()
    starts = {}
    kept = bytearray()
    for at in range(0, len(data) - PACKET + 1, PACKET):
        p = data[at:at + PACKET]
        if p[0] != 0x47:
            continue
        pid = (p[1] & 0x1F) << 8 | p[2]
        if has_pcr(p):
            kept += p
        elif p[1] & 0x40:  # payload_unit_start_indicator
            starts[pid] = starts.get(pid, 0) + 1
            if starts[pid] % EVERY == 1:
                kept += p
    for n, at in enumerate(range(0, len(kept), SLICE)):
        with open('%s%03d' % (sys.argv[2], n), 'wb') as out:
            out.write(kept[at:at + SLICE])


main()
