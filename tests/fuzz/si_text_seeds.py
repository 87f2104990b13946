#!/usr/bin/env python3
"""Writes seeds for fuzz_si_text into the folder given: one string for each
character table of ETSI EN 300 468 Annex A, led by the byte that picks the
room of the output (256 bytes) and the table without a selector."""
import os
import sys

ROOM_256 = 7  # ROOMS[7] in fuzz_si_text.cpp; bit 3 clear: ISO6937 without a selector
SEEDS = {
    "iso6937": b"Caf\xc2e \x86bold\x87\x8anext",
    "8859-5": b"\x01\xbf\xe0\xd8\xd2\xd5\xe2",
    "8859-2-long": b"\x10\x00\x02\xa3\xf3d\xbc",
    "8859-9": b"\x05\xdd\xfe",
    "ucs2": b"\x11\x04\x1f\x04\x40\xe0\x86\x00A\xe0\x8a",
    "ksx1001": b"\x12\xc7\xd1\xb1\xdb",
    "gb2312": b"\x13\xd6\xd0\xce\xc4",
    "big5": b"\x14\xa4\xa4\xa4\xe5",
    "utf8": b"\x15\xc5\x81\xc3\xb3d\xc5\xba \xee\x82\x86x",
    "reserved": b"\x1f\x01abc",
}

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, text in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([ROOM_256]) + text)
