#!/usr/bin/env python3
"""Writes to stdout a transport stream made to use all of tscheck's memory:
all 512 section buffers holding an unfinished section of the greatest
length, and CLOCKS clocks (by default 16, all that tscheck has) holding
the most occurrences that can wait for a PCR. About 12.6 MB a clock; pipe
it into tscheck and read its peak memory:

    python3 bench/worst_memory.py [CLOCKS] | /usr/bin/time -f '%M KiB' build-bench/tscheck/tscheck > /dev/null
"""
import struct
import sys

PROGRAMS = 256        # as many as tscheck keeps
# Programs with a PCR PID and a video PID of their own, each a clock.
CLOCKS = int(sys.argv[1]) if len(sys.argv) > 1 else 16
PENDING_MAX = 65536   # occurrences that may wait in a clock
SECTION_LENGTH_MAX = 4093
PAT_ENTRIES = 253     # program entries in a PAT section of the greatest length

out = sys.stdout.buffer
continuity = {}


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def packet(pid, payload, payload_unit_start=False, adaptation=None):
    """One packet; the adaptation field, when given, is stuffed to fill it."""
    cc = continuity.get(pid, 0)
    continuity[pid] = (cc + 1) & 0x0F
    adaptation_field_control = 0x1 | (0x2 if adaptation is not None else 0)
    header = bytes([0x47, (0x40 if payload_unit_start else 0) | pid >> 8, pid & 0xFF,
                    adaptation_field_control << 4 | cc])
    field = b''
    if adaptation is not None:
        length = 183 - len(payload)
        field = bytes([length]) + adaptation + b'\xFF' * (length - len(adaptation))
    whole = header + field + payload
    out.write(whole + b'\xFF' * (188 - len(whole)))


def section_packets(pid, section, packets=None):
    """A section behind pointer_field 0, in as many packets as it takes, or
    in its first packets only."""
    data = b'\x00' + section
    chunks = [data[i:i + 184] for i in range(0, len(data), 184)]
    for i, chunk in enumerate(chunks[:packets]):
        packet(pid, chunk, payload_unit_start=i == 0)


def long_section(table_id, table_id_extension, body, section_number=0, last_section_number=0):
    section_length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | section_length >> 8, section_length & 0xFF,
                  table_id_extension >> 8, table_id_extension & 0xFF, 0xC1,
                  section_number, last_section_number])
    crc = crc32_mpeg(head + body)
    return head + body + struct.pack('>I', crc)


def pat(version_pids):
    entries = [struct.pack('>HH', number + 1, 0xE000 | pid) for number, pid in enumerate(version_pids)]
    parts = [entries[i:i + PAT_ENTRIES] for i in range(0, len(entries), PAT_ENTRIES)]
    for n, part in enumerate(parts):
        section_packets(0x0000, long_section(0x00, 1, b''.join(part), n, len(parts) - 1))


def pmts(pmt_pids):
    for i in range(CLOCKS):
        body = struct.pack('>HH', 0xE000 | 0x1000 + i, 0xF000)  # PCR_PID, program_info_length 0
        body += bytes([0x02]) + struct.pack('>HH', 0xE000 | 0x1100 + i, 0xF000)  # MPEG-2 video
        section_packets(pmt_pids[i], long_section(0x02, i + 1, body))


def pcr_adaptation(base):
    # flags (PCR_flag), then base, reserved bits and extension 0
    return bytes([0x10]) + struct.pack('>IH', base >> 1, (base & 1) << 15 | 0x7E00)


def pts_field(value):
    return bytes([0x21 | (value >> 29) & 0x0E, (value >> 22) & 0xFF, 0x01 | (value >> 14) & 0xFE,
                  (value >> 7) & 0xFF, 0x01 | (value << 1) & 0xFE])


def pes_start(pts):
    # start code, stream_id video, PES_packet_length 0, flags, PTS only
    return b'\x00\x00\x01\xE0\x00\x00\x80\x80\x05' + pts_field(pts)


# Two versions of the PAT move every program's PMT to another PID, so that
# the PMT PIDs of both are read: 6 table PIDs and 512 PMT PIDs, past the
# 512 section buffers.
first, second = list(range(0x0100, 0x0100 + PROGRAMS)), list(range(0x0200, 0x0200 + PROGRAMS))
pat(first)
pmts(first)
pat(second)
pmts(second)
# On every other PMT PID a section of the greatest length that never ends.
unfinished = bytes([0x40, 0xB0 | SECTION_LENGTH_MAX >> 8, SECTION_LENGTH_MAX & 0xFF])
unfinished += b'\x00' * SECTION_LENGTH_MAX
whole_packets = (1 + len(unfinished)) // 184
for pid in first[CLOCKS:] + second[CLOCKS:]:
    section_packets(pid, unfinished, whole_packets)
# One PCR on each clock, then more PES starts with a PTS than can wait for
# the next PCR, which never comes.
for i in range(CLOCKS):
    packet(0x1000 + i, b'', adaptation=pcr_adaptation(900000))
for k in range(PENDING_MAX + 1000):
    for i in range(CLOCKS):
        packet(0x1100 + i, pes_start(900000 + k), payload_unit_start=True)
