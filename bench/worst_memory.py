#!/usr/bin/env python3
"""Writes to stdout a transport stream made to use all of tscheck's memory:
all 512 section buffers holding an unfinished section of the greatest
length, and CLOCKS clocks (by default 8, all that tscheck has) holding
the most occurrences that can wait for a PCR. About 12.6 MB a clock; pipe
it into tscheck and read its peak memory:

    python3 bench/worst_memory.py [CLOCKS] | /usr/bin/time -f '%M KiB' build-bench/tscheck/tscheck > /dev/null

--si puts the service information in front: 4096 EIT schedule sections of
sub-tables of their own (the times of SI sections kept per section), 512
services (256 in the SDT
actual, 256 in an SDT other) with names and providers as long as a
service_descriptor holds, a present and a following event with a long
name for each service of the SDT actual, a NIT with the network's name
and a TDT and TOT; the names cycle through every character table of
EN 300 468 Annex A, so that every conversion is loaded. --pcap wraps the
stream in a pcap of raw IPv4 UDP datagrams of 7 packets, as a capture of
a feed would hold it.
"""
import argparse
import struct
import sys

PROGRAMS = 256        # as many as tscheck keeps
PENDING_MAX = 65536   # occurrences that may wait in a clock
SECTION_LENGTH_MAX = 4093
PAT_ENTRIES = 253     # program entries in a PAT section of the greatest length

SI_SERVICES = 512     # as many as tscheck lists
SI_SECTION_KEYS = 4096  # SI sections of distinct keys whose times the checks keep
SI_SECTION_LENGTH_MAX = 1021
DESCRIPTOR_MAX = 255
SERVICES_PER_SDT_SECTION = 3  # of the longest service_descriptor, within 1021 bytes
NIT_PID, SDT_PID, EIT_PID, TDT_PID = 0x0010, 0x0011, 0x0012, 0x0014
TSID_ACTUAL, TSID_OTHER, ONID, NETWORK_ID = 1, 2, 0x2001, 0x3001
MJD = 61392           # 2026-12-18

PACKETS_PER_DATAGRAM = 7
DATAGRAM_INTERVAL_NS = 100_000
FIRST_TIME_NS = 1_797_609_600 * 10**9  # 2026-12-18 16:00:00 UTC
LINKTYPE_RAW = 101

# Text in each table of Annex A: the selector bytes, a Python codec (None:
# the bytes as they are) and words to repeat. ISO/IEC 8859-1 to 4 have no
# one-byte selector.
TEXT_TABLES = [
    (b'', None, b'Caf\xC2e Gen\xC8eve '),  # ISO/IEC 6937: 0xC2 acute, 0xC8 diaeresis
    (b'\x10\x00\x01', 'iso8859_1', 'Café Zürich '),
    (b'\x10\x00\x02', 'iso8859_2', 'Łódź Kraków '),
    (b'\x10\x00\x03', 'iso8859_3', 'Ħamrun Ġgantija '),
    (b'\x10\x00\x04', 'iso8859_4', 'Ķekava Ņemunas '),
    (b'\x01', 'iso8859_5', 'Москва '),
    (b'\x02', 'iso8859_6', 'قناة '),
    (b'\x03', 'iso8859_7', 'Αθήνα '),
    (b'\x04', 'iso8859_8', 'ערוץ '),
    (b'\x05', 'iso8859_9', 'İstanbul Ğ '),
    (b'\x06', 'iso8859_10', 'Þórshöfn Ŋ '),
    (b'\x07', 'iso8859_11', 'ช่อง '),
    (b'\x09', 'iso8859_13', 'Rīga Ķ '),
    (b'\x0A', 'iso8859_14', 'Caerdydd Ŵ Ŷ '),
    (b'\x0B', 'iso8859_15', 'Œuvre € '),
    (b'\x11', 'utf_16_be', 'Канал 頻道 '),
    (b'\x12', 'euc_kr', '채널 '),
    (b'\x13', 'gb2312', '频道 '),
    (b'\x14', 'big5', '頻道 '),
    (b'\x15', 'utf_8', 'Kanał 频道 ✓ '),
]


def text(table, size):
    """A string of table k of Annex A, its selector included, of at most
    size bytes and no character cut."""
    selector, codec, words = TEXT_TABLES[table % len(TEXT_TABLES)]
    if codec is None:
        body = (words * size)[:size - len(selector)]
        return selector + (body[:-1] if body[-1:] in (b'\xC2', b'\xC8') else body)
    chars, body = words * size, b''
    for c in chars:
        piece = c.encode(codec)
        if len(selector) + len(body) + len(piece) > size:
            break
        body += piece
    return selector + body


class sink:
    """Where the packets go: stdout as they come, or in datagrams of 7
    packets of a pcap of raw IPv4 UDP."""

    def __init__(self, pcap):
        self.out = sys.stdout.buffer
        self.pcap = pcap
        self.held = []
        self.datagrams = 0
        if pcap:  # version 2.4, nanosecond records, snaplen, link type
            self.out.write(struct.pack('<IHHiIII', 0xA1B23C4D, 2, 4, 0, 0, 65535, LINKTYPE_RAW))

    def packet(self, data):
        if not self.pcap:
            self.out.write(data)
            return
        self.held.append(data)
        if len(self.held) == PACKETS_PER_DATAGRAM:
            self.flush()

    def flush(self):
        if not self.held:
            return
        payload = b''.join(self.held)
        self.held = []
        udp = struct.pack('>HHHH', 4000, 1234, 8 + len(payload), 0) + payload
        ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([239, 1, 1, 1]))
        checksum = sum(struct.unpack('>10H', ip))
        while checksum >> 16:
            checksum = (checksum & 0xFFFF) + (checksum >> 16)
        ip = ip[:10] + struct.pack('>H', ~checksum & 0xFFFF) + ip[12:]
        frame = ip + udp
        t = FIRST_TIME_NS + self.datagrams * DATAGRAM_INTERVAL_NS
        self.out.write(struct.pack('<IIII', t // 10**9, t % 10**9, len(frame), len(frame)) + frame)
        self.datagrams += 1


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
    out.packet(whole + b'\xFF' * (188 - len(whole)))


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


def pmts(pmt_pids, clocks):
    for i in range(clocks):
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


def descriptor(tag, body):
    return bytes([tag, len(body)]) + body


def service_descriptor(k):
    # service_type, then provider and name as long as the descriptor holds
    room = DESCRIPTOR_MAX - 3
    provider = text(k, room // 2)
    name = text(k + 7, room - len(provider))
    return descriptor(0x48, bytes([0x01, len(provider)]) + provider + bytes([len(name)]) + name)


def sdt(table_id, tsid, first_service):
    services = SI_SERVICES // 2
    sections = [list(range(i, min(i + SERVICES_PER_SDT_SECTION, services)))
                for i in range(0, services, SERVICES_PER_SDT_SECTION)]
    for n, part in enumerate(sections):
        body = struct.pack('>HB', ONID, 0xFF)
        for i in part:
            d = service_descriptor(first_service + i)
            # EIT_present_following_flag, running_status 4 (running), descriptors_loop_length
            body += struct.pack('>HBH', first_service + i + 1, 0xFD, 0x8000 | len(d)) + d
        assert len(body) + 9 <= SI_SECTION_LENGTH_MAX
        section_packets(SDT_PID, long_section(table_id, tsid, body, n, len(sections) - 1))


def bcd(n):
    return (n // 10) << 4 | n % 10


def eit_pf(service_id, section_number, k):
    name = text(k, DESCRIPTOR_MAX - 5)
    event = descriptor(0x4D, b'eng' + bytes([len(name)]) + name + b'\x00')
    start = struct.pack('>H', MJD) + bytes([bcd(16 + section_number), 0, 0])
    body = struct.pack('>HHBB', TSID_ACTUAL, ONID, 1, 0x4E)  # segment_last_section_number, last_table_id
    body += struct.pack('>H', section_number) + start + bytes([1, 0, 0])  # event_id, start, 1 h
    body += struct.pack('>H', 0x8000 | len(event)) + event
    section_packets(EIT_PID, long_section(0x4E, service_id, body, section_number, 1))


def eit_schedules():
    # One empty section of its own sub-table each (table_id 0x50, service_id
    # k): as many distinct SI sections as the checks keep the time of.
    for k in range(SI_SECTION_KEYS):
        body = struct.pack('>HHBB', TSID_ACTUAL, ONID, 0, 0x50)
        section_packets(EIT_PID, long_section(0x50, 0x1000 + k, body))


def service_information():
    eit_schedules()
    sdt(0x42, TSID_ACTUAL, 0)
    sdt(0x46, TSID_OTHER, SI_SERVICES // 2)
    for i in range(SI_SERVICES // 2):
        eit_pf(i + 1, 0, 3 * i)
        eit_pf(i + 1, 1, 3 * i + 1)
    name = descriptor(0x40, text(2, DESCRIPTOR_MAX))
    section_packets(NIT_PID, long_section(0x40, NETWORK_ID, struct.pack('>H', 0xF000 | len(name)) + name
                                          + struct.pack('>H', 0xF000)))
    utc = struct.pack('>H', MJD) + bytes([0x16, 0, 0])
    tdt = bytes([0x70, 0x70, 5]) + utc
    section_packets(TDT_PID, tdt)
    tot = bytes([0x73, 0x70, 7 + 4]) + utc + struct.pack('>H', 0xF000)
    section_packets(TDT_PID, tot + struct.pack('>I', crc32_mpeg(tot)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('clocks', nargs='?', type=int, default=8,
                        help='programs with a PCR PID and a video PID of their own, each a clock')
    parser.add_argument('--si', action='store_true', help='the service information in front')
    parser.add_argument('--pcap', action='store_true', help='in a pcap of raw UDP datagrams of 7 packets')
    args = parser.parse_args()
    global out
    out = sink(args.pcap)
    clocks = args.clocks
    if args.si:
        service_information()
    # Two versions of the PAT move every program's PMT to another PID, so
    # that the PMT PIDs of both are read: 6 table PIDs and 512 PMT PIDs,
    # past the 512 section buffers.
    first, second = list(range(0x0100, 0x0100 + PROGRAMS)), list(range(0x0200, 0x0200 + PROGRAMS))
    pat(first)
    pmts(first, clocks)
    pat(second)
    pmts(second, clocks)
    # On every other PMT PID a section of the greatest length that never ends.
    unfinished = bytes([0x40, 0xB0 | SECTION_LENGTH_MAX >> 8, SECTION_LENGTH_MAX & 0xFF])
    unfinished += b'\x00' * SECTION_LENGTH_MAX
    whole_packets = (1 + len(unfinished)) // 184
    for pid in first[clocks:] + second[clocks:]:
        section_packets(pid, unfinished, whole_packets)
    # One PCR on each clock, then more PES starts with a PTS than can wait
    # for the next PCR, which never comes.
    for i in range(clocks):
        packet(0x1000 + i, b'', adaptation=pcr_adaptation(900000))
    for k in range(PENDING_MAX + 1000):
        for i in range(clocks):
            packet(0x1100 + i, pes_start(900000 + k), payload_unit_start=True)
    out.flush()


if __name__ == '__main__':
    main()
