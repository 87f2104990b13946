// Analysis layer: see sections.h.
#include "sections.h"

#include "publish.h"
#include "references.h"
#include "repetition.h"
#include "si_checks.h"
#include "si_ids.h"
#include "si_tables.h"
#include "timebase.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::uint8_t TABLE_ID_PAT = 0x00;
constexpr std::uint8_t TABLE_ID_CAT = 0x01;
constexpr std::uint8_t TABLE_ID_PMT = 0x02;
constexpr std::uint8_t STUFFING = 0xFF;      // table_id of stuffing: the packet's rest is empty

constexpr std::size_t SECTION_HEADER_SIZE = 3;
constexpr std::size_t PSI_SECTION_LENGTH_MAX = 1021;  // PAT, CAT, PMT
constexpr std::size_t SECTION_LENGTH_MAX = 4093;
constexpr std::size_t LONG_HEADER_SIZE = 8;           // up to last_section_number
constexpr std::size_t PMT_HEADER_SIZE = 12;           // up to program_info_length
constexpr std::uint8_t CA_DESCRIPTOR = 0x09;          // CA_system_ID, then the ECM or EMM PID

constexpr auto CRC_TABLE = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}();

constexpr std::size_t section_total(const unsigned char *d)
{
    return SECTION_HEADER_SIZE + (std::size_t(d[1] & 0x0F) << 8 | d[2]);
}

constexpr bool section_length_valid(const unsigned char *d)
{
    std::size_t length = section_total(d) - SECTION_HEADER_SIZE;
    bool psi = d[0] == TABLE_ID_PAT || d[0] == TABLE_ID_CAT || d[0] == TABLE_ID_PMT;
    return length <= (psi ? PSI_SECTION_LENGTH_MAX : SECTION_LENGTH_MAX);
}

constexpr std::uint16_t pid_at(const unsigned char *b) { return std::uint16_t((b[0] & 0x1F) << 8 | b[1]); }
constexpr std::size_t length12_at(const unsigned char *b) { return std::size_t(b[0] & 0x0F) << 8 | b[1]; }

// The CA_PIDs of the CA_descriptors in a descriptor loop of size bytes,
// up to capacity of them after the count already in pids.
void ca_pids_of(const unsigned char *d, std::size_t size, std::uint16_t *pids, unsigned &count, unsigned capacity)
{
    for (std::size_t at = 0; at + 2 <= size; at += 2 + std::size_t(d[at + 1])) {
        if (d[at] == CA_DESCRIPTOR && d[at + 1] >= 4 && at + 6 <= size && count < capacity)
            pids[count++] = pid_at(d + at + 4);
    }
}

int find_program(const stream_state &s, std::uint16_t program_number)
{
    for (unsigned i = 0; i < s.program_count; ++i)
        if (s.programs[i].program_number == program_number)
            return int(i);
    return -1;
}

bool is_pmt_pid_of_a_program(const stream_state &s, std::uint16_t pid)
{
    for (unsigned i = 0; i < s.program_count; ++i)
        if (s.programs[i].pmt_pid == pid)
            return true;
    return false;
}

void read_pat(stream_state &s, const unsigned char *d, std::size_t total)
{
    bool first = d[6] == 0;  // section_number 0 lists the first program
    std::uint8_t version = (d[5] >> 1) & 0x1F;
    s.pat_version = version;
    for (std::size_t at = LONG_HEADER_SIZE; at + 4 <= total - SECTION_CRC_SIZE; at += 4) {
        std::uint16_t program_number = std::uint16_t(d[at] << 8 | d[at + 1]);
        std::uint16_t pmt_pid = pid_at(d + at + 2);
        if (program_number == 0)
            continue;  // network_PID
        int index = find_program(s, program_number);
        if (index < 0) {
            if (s.program_count == MAX_PROGRAMS)
                continue;
            index = int(s.program_count++);
            program &g = s.programs[index];
            g.program_number = program_number;
            g.pmt_pid = pmt_pid;
            g.pmt_known = false;
            g.pcr_pid = NO_PCR_PID;
            g.stream_count = 0;
        } else if (s.programs[index].pmt_pid != pmt_pid) {
            std::uint16_t old_pid = s.programs[index].pmt_pid;
            s.programs[index].pmt_pid = pmt_pid;
            s.programs[index].pmt_known = false;
            // The PMT moved: its old PID is no PMT PID any more (unless
            // another program's PMT is there), so PMTs that stop coming
            // there are no PMT_error.
            if (!is_pmt_pid_of_a_program(s, old_pid)) {
                pid_entry(s, old_pid).role &= std::uint8_t(~ROLE_PMT);
                pid_entry(s, old_pid).last_pmt = repetition{};
            }
        }
        s.programs[index].pat_version = version;
        pid_entry(s, pmt_pid).role |= ROLE_PMT;
        watch_sections(s, pmt_pid);
        if (first) {
            s.first_program = index;
            first = false;
        }
    }
}

void read_pmt(stream_state &s, std::uint16_t pid, const unsigned char *d, std::size_t total)
{
    if (total < PMT_HEADER_SIZE + SECTION_CRC_SIZE)
        return;
    int index = find_program(s, std::uint16_t(d[3] << 8 | d[4]));
    if (index < 0 || s.programs[index].pmt_pid != pid)
        return;
    program &g = s.programs[index];
    g.pcr_pid = pid_at(d + 8);
    g.pmt_known = true;
    g.stream_count = 0;
    g.ca_pid_count = 0;
    std::size_t end = total - SECTION_CRC_SIZE;
    std::size_t program_info = std::min(length12_at(d + 10), end - PMT_HEADER_SIZE);
    ca_pids_of(d + PMT_HEADER_SIZE, program_info, g.ca_pids, g.ca_pid_count, MAX_CA_PIDS);
    for (std::size_t at = PMT_HEADER_SIZE + length12_at(d + 10); at + 5 <= end;
         at += 5 + length12_at(d + at + 3)) {
        std::uint16_t es_pid = pid_at(d + at + 1);
        ca_pids_of(d + at + 5, std::min(length12_at(d + at + 3), end - at - 5), g.ca_pids, g.ca_pid_count,
                   MAX_CA_PIDS);
        if (g.stream_count < MAX_STREAMS)
            g.streams[g.stream_count++] = elementary_stream{es_pid, d[at]};
        pid_state &e = pid_entry(s, es_pid);
        e.stream_type_known = true;
        e.stream_type = d[at];
        e.program = std::int16_t(index);
    }
    if (g.pcr_pid == NO_PCR_PID)
        return;
    pid_entry(s, g.pcr_pid).role |= ROLE_PCR;
    int clock = clock_of_pid(s, g.pcr_pid);
    if (index != s.first_program || clock < 0 || clock == s.reference_clock)
        return;
    // The PAT is measured on the new clock from now on, not from the start
    // of an epoch that began before the switch.
    s.reference_clock = clock;
    const clock_state &c = s.clocks[clock];
    if (c.have_pcr)
        s.last_pat = repetition{true, false, c.epoch, c.stream_time, c.last_offset};
}

void section_starts(stream_state &s, std::uint16_t pid, std::uint8_t table_id, std::uint64_t offset)
{
    if (pid == PAT_PID) {
        if (table_id == TABLE_ID_PAT)
            note_stream_time(s, offset, OCC_PAT, pid);
        else
            record_event(s, PAT_error, offset, pid, DETAIL_TABLE_ID, table_id);
    } else if (pid == CAT_PID) {
        if (table_id != TABLE_ID_CAT)
            record_event(s, CAT_error, offset, pid, DETAIL_TABLE_ID, table_id);
    } else if (is_si_pid(pid)) {
        si_table_id_check(s, pid, table_id, offset);
    } else if ((pid_of(s, pid).role & ROLE_PMT) && table_id == TABLE_ID_PMT) {
        note_stream_time(s, offset, OCC_PMT, pid);
    }
}

// The service information of the section, with the wall-clock arrival
// time of a capture or a live feed (not that of a 192-byte packet, which
// counts from no known time).
void service_information(stream_state &s, std::uint16_t pid, const unsigned char *d, std::size_t total)
{
    bool wall = s.packet_arrival_known &&
                (s.arrival.source == ARRIVAL_CAPTURE || s.arrival.source == ARRIVAL_KERNEL);
    si_section(*s.si, pid, d, total, si_arrival{wall, wall ? s.arrival.last_raw : 0});
}

constexpr std::uint32_t crc_step(std::uint32_t crc, unsigned char byte)
{
    return (crc << 8) ^ CRC_TABLE[(crc >> 24) ^ byte];
}

constexpr std::uint32_t u32_at(const unsigned char *c)
{
    return std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 | std::uint32_t(c[2]) << 8 | c[3];
}

// Whether the section's CRC_32 is right; when not, the CRC_32 it carried
// and the one of its bytes before it.
bool crc_good(const section_buffer &b, std::size_t total, std::uint32_t &stored, std::uint32_t &computed)
{
    if (total > b.capacity) {  // worked out as the bytes came
        stored = u32_at(b.tail);
        computed = b.crc;
        return stored == computed;
    }
    if (crc32_mpeg(b.data, total) == 0)
        return true;
    stored = u32_at(b.data + total - SECTION_CRC_SIZE);
    computed = crc32_mpeg(b.data, total - SECTION_CRC_SIZE);
    return false;
}

// The CRC_32 that a section carries in its last four bytes.
constexpr std::uint32_t crc_of(const unsigned char *d, std::size_t total)
{
    const unsigned char *c = d + total - SECTION_CRC_SIZE;
    return std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 | std::uint32_t(c[2]) << 8 | c[3];
}

// The CAT's EMM PIDs, for Unreferenced_PID.
void read_cat(stream_state &s, const unsigned char *d, std::size_t total)
{
    s.cat_seen = true;
    s.emm_pid_count = 0;
    ca_pids_of(d + LONG_HEADER_SIZE, total - LONG_HEADER_SIZE - SECTION_CRC_SIZE, s.emm_pids, s.emm_pid_count, MAX_EMM_PIDS);
}

// end_offset: of the packet that completed it, where an SI section is timed.
void section_complete(stream_state &s, std::uint16_t pid, const section_buffer &b,
                      std::size_t total, std::uint64_t offset, std::uint64_t end_offset)
{
    const unsigned char *d = b.data;
    std::uint8_t table_id = d[0];
    bool section_syntax_indicator = (d[1] & 0x80) != 0;
    if (section_syntax_indicator || table_id == TABLE_ID_TOT) {
        if (total < SECTION_HEADER_SIZE + SECTION_CRC_SIZE)
            return;
        std::uint32_t stored, computed;
        if (!crc_good(b, total, stored, computed)) {
            record_event(s, CRC_error, offset, pid, DETAIL_CRC, stored, computed, table_id);
            return;
        }
    }
    // Held only in part (a PMT PID's section past SECTION_HELD_MAX): no
    // table read here is that long, its CRC_32 is all there is to check.
    if (total > b.capacity)
        return;
    service_information(s, pid, d, total);
    std::uint32_t key = is_si_pid(pid) ? si_section_key(pid, d, total) : 0;
    if (key)
        note_stream_time(s, end_offset, OCC_SI, pid, key);
    if (!section_syntax_indicator || total < LONG_HEADER_SIZE + SECTION_CRC_SIZE || !(d[5] & 0x01))
        return;  // tables are read only from current sections with a long header
    if (pid == PAT_PID && table_id == TABLE_ID_PAT)
        read_pat(s, d, total);
    else if (pid == CAT_PID && table_id == TABLE_ID_CAT)
        read_cat(s, d, total);
    else if ((pid_of(s, pid).role & ROLE_PMT) && table_id == TABLE_ID_PMT)
        read_pmt(s, pid, d, total);
    else
        return;
    // What refers to each PID changes only with a table's contents: a
    // section sent again as it was (most are, several times a second)
    // changes nothing.
    pid_state &p = s.pids[pid];
    std::uint32_t crc = crc_of(d, total);
    if (!p.table_crc_known || p.table_crc != crc)
        rebuild_references(s);
    p.table_crc_known = true;
    p.table_crc = crc;
}

// The n bytes of the section that follow the ones it has: into data while
// it has room, past it into the CRC_32 and, for the last 4, its CRC_32.
void take_section_bytes(section_buffer &b, const unsigned char *p, std::size_t n, std::size_t total)
{
    std::size_t kept = b.have < b.capacity ? std::min(n, std::size_t(b.capacity - b.have)) : 0;
    std::memcpy(b.data + b.have, p, kept);
    const std::size_t body = total - SECTION_CRC_SIZE;  // total > capacity here: past the header
    for (std::size_t i = kept; i < n; ++i) {
        std::size_t at = b.have + i;
        if (at == b.capacity) {
            // The first byte past data: the CRC_32 of what data holds.
            std::size_t in_data = std::min<std::size_t>(b.capacity, body);
            b.crc = crc32_mpeg(b.data, in_data);
            std::memcpy(b.tail, b.data + in_data, b.capacity - in_data);
        }
        if (at < body)
            b.crc = crc_step(b.crc, p[i]);
        else
            b.tail[at - body] = p[i];
    }
    b.have = std::uint16_t(b.have + n);
}

// Takes up to size bytes into the section in progress, up to its end;
// completes it when all came. Returns the bytes taken, or -1 when its
// section_length is past the maximum (the rest of the packet is unreadable).
long continue_section(stream_state &s, std::uint16_t pid, section_buffer &b,
                      const unsigned char *p, std::size_t size, std::uint64_t offset)
{
    std::size_t used = 0;
    if (b.have < SECTION_HEADER_SIZE) {
        used = std::min(SECTION_HEADER_SIZE - b.have, size);
        std::memcpy(b.data + b.have, p, used);
        b.have = std::uint16_t(b.have + used);
        if (b.have < SECTION_HEADER_SIZE)
            return long(used);
        if (!section_length_valid(b.data)) {
            b.active = false;
            return -1;
        }
    }
    std::size_t total = section_total(b.data);
    std::size_t n = std::min(total - b.have, size - used);
    take_section_bytes(b, p + used, n, total);
    if (b.have == total) {
        b.active = false;
        section_complete(s, pid, b, total, b.start_offset, offset);
    }
    return long(used + n);
}

void start_sections(stream_state &s, std::uint16_t pid, section_buffer &b,
                    const unsigned char *p, std::size_t size, std::uint64_t offset)
{
    std::size_t at = 0;
    while (at < size && p[at] != STUFFING) {
        section_starts(s, pid, p[at], offset);
        b.active = true;
        b.have = 0;
        b.start_offset = offset;
        long used = continue_section(s, pid, b, p + at, size - at, offset);
        if (used < 0 || b.active)
            return;  // unreadable, or runs on into the next packet
        at += std::size_t(used);
    }
}

}  // namespace

std::uint32_t crc32_mpeg(const unsigned char *data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = (crc << 8) ^ CRC_TABLE[(crc >> 24) ^ data[i]];
    return crc;
}

void watch_sections(stream_state &s, std::uint16_t pid)
{
    pid_state &p = pid_entry(s, pid);
    if (p.section_slot >= 0 || s.section_pid_count == MAX_SECTION_PIDS)
        return;
    p.section_slot = std::int16_t(s.section_pid_count++);
    p.role |= ROLE_SECTIONS;
    s.sections[p.section_slot].active = false;
}

void drop_section(stream_state &s, std::uint16_t pid)
{
    if (pid_of(s, pid).section_slot >= 0)
        s.sections[pid_of(s, pid).section_slot].active = false;
}

void feed_sections(stream_state &s, std::uint16_t pid, const unsigned char *payload,
                   std::size_t size, bool payload_unit_start_indicator, std::uint64_t offset)
{
    section_buffer &b = s.sections[pid_of(s, pid).section_slot];
    if (!payload_unit_start_indicator) {
        if (b.active)
            continue_section(s, pid, b, payload, size, offset);
        return;
    }
    std::size_t pointer_field = payload[0];
    if (1 + pointer_field > size) {
        b.active = false;  // pointer_field past the packet
        return;
    }
    if (b.active) {
        // The bytes before the pointed-to start end the section in
        // progress; if they do not complete it, it was cut.
        continue_section(s, pid, b, payload + 1, pointer_field, offset);
        b.active = false;
    }
    start_sections(s, pid, b, payload + 1 + pointer_field, size - 1 - pointer_field, offset);
}
