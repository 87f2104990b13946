#!/usr/bin/env python3
"""Seeds for fuzz_tscheck that span seconds of stream time in a few
packets: of a whole stream, every packet with a PCR and one in EVERY of the
packets that start a PES or section on each PID, cut in slices of at most
SLICE bytes. So PAT, PMT and PTS come late by their clocks and the repetition
checks have events that mutations can move. Packets of 192 bytes (a 4-byte
arrival stamp before the sync byte), 204 or 208 (parity after the 188) are
kept whole, stamp or parity included.

usage: thin_seeds.py STREAM OUT_PREFIX [PACKET_SIZE]
"""
import sys

PACKET = 188
PREFIX = {188: 0, 192: 4, 204: 0, 208: 0}
EVERY = 8
SLICE = 24 * PACKET


def has_pcr(p):
    adaptation = (p[3] >> 4) & 0x2
    return adaptation and p[4] >= 7 and p[5] & 0x10


def main():
    data = open(sys.argv[1], 'rb').read()
    size = int(sys.argv[3]) if len(sys.argv) > 3 else PACKET
    prefix = PREFIX[size]
    starts = {}
    kept = bytearray()
    for at in range(0, len(data) - size + 1, size):
        p = data[at + prefix:at + prefix + PACKET]
        if p[0] != 0x47:
            continue
        pid = (p[1] & 0x1F) << 8 | p[2]
        if has_pcr(p):
            kept += data[at:at + size]
        elif p[1] & 0x40:  # payload_unit_start_indicator
            starts[pid] = starts.get(pid, 0) + 1
            if starts[pid] % EVERY == 1:
                kept += data[at:at + size]
    step = SLICE // size * size
    for n, at in enumerate(range(0, len(kept), step)):
        with open('%s%03d' % (sys.argv[2], n), 'wb') as out:
            out.write(kept[at:at + step])


main()
