/*
 * Reads fields straight from the bytes of transport packets and plants faults in a stream held in
 * one string. The readers find a packet's payload, PCR or PTS, the search functions turn a stream
 * into packet indices or times, and the fault functions use both to change the stream in place and
 * return how many packets they touched or added. Indices count whole packets from the start of the
 * string, so dropping or duplicating packets shifts the later ones and makes earlier search
 * results stale.
 */
#include "ts_faults.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// The PCR base has 33 bits and counts 300 ticks of 27 MHz per unit, so a PCR wraps after about
// 26.5 hours.
constexpr std::int64_t PCR_WRAP = (std::int64_t(1) << 33) * 300;
constexpr std::int64_t PTS_WRAP = std::int64_t(1) << 33;
constexpr double PCR_TICKS_PER_MS = 27000.0;
constexpr double PTS_TICKS_PER_MS = 90.0;

// Adaptation field: its length at byte 4, flags at 5, the PCR from 6.
constexpr std::size_t ADAPTATION_LENGTH = 4;
constexpr std::size_t ADAPTATION_FLAGS = 5;
constexpr std::size_t PCR_AT = 6;
constexpr std::size_t PCR_SIZE = 6;
constexpr unsigned DISCONTINUITY_INDICATOR = 0x80;
constexpr unsigned PCR_FLAG = 0x10;

// PES header: the second flags byte at 7, PES_header_data_length at 8, the
// optional fields from 9.
constexpr std::size_t PES_FLAGS = 7;
constexpr std::size_t PES_HEADER_DATA_LENGTH = 8;
constexpr std::size_t PES_FIELDS = 9;
constexpr unsigned PTS_FLAG = 0x80;
constexpr unsigned DTS_FLAG = 0x40;
constexpr std::size_t TIMESTAMP_SIZE = 5;

constexpr unsigned char STUFFING = 0xFF;

std::int64_t wrapped(std::int64_t v, std::int64_t wrap)
{
    // The remainder keeps the sign of v in C++, so a negative one is lifted into range: -1 becomes
    // wrap - 1.
    v %= wrap;
    return v < 0 ? v + wrap : v;
}

// The packet must already have room for a PCR, since six bytes are overwritten without a check.
void set_pcr(unsigned char *p, std::int64_t value)
{
    value = wrapped(value, PCR_WRAP);
    bytes field = pcr_field(std::uint64_t(value / 300), std::uint16_t(value % 300));
    std::memcpy(p + PCR_AT, field.data(), PCR_SIZE);
}

void set_continuity_counter(unsigned char *p, unsigned cc)
{
    p[3] = static_cast<unsigned char>((p[3] & 0xF0) | (cc & 0x0F));
}

bytes null_packet()
{
    packet_fields f;
    f.pid = PID_NULL;
    return make_packet(f);
}

}  // namespace

std::uint16_t packet_pid(const unsigned char *p) { return std::uint16_t((p[1] & 0x1F) << 8 | p[2]); }
bool transport_error(const unsigned char *p) { return (p[1] & 0x80) != 0; }
bool payload_unit_start(const unsigned char *p) { return (p[1] & 0x40) != 0; }
unsigned scrambling_control(const unsigned char *p) { return p[3] >> 6; }
bool has_adaptation_field(const unsigned char *p) { return (p[3] & 0x20) != 0; }
bool has_payload(const unsigned char *p) { return (p[3] & 0x10) != 0; }
unsigned continuity_counter(const unsigned char *p) { return p[3] & 0x0F; }

unsigned adaptation_length(const unsigned char *p)
{
    return has_adaptation_field(p) ? p[ADAPTATION_LENGTH] : 0;
}

// A field of length 0 has no flags byte; what stands at byte 5 then belongs to the payload.
unsigned adaptation_flags(const unsigned char *p)
{
    return adaptation_length(p) >= 1 ? p[ADAPTATION_FLAGS] : 0;
}

// Asks for a length of at least 7, the flags byte and the PCR, so that a flag set in too short a
// field does not count.
bool has_pcr(const unsigned char *p)
{
    return adaptation_length(p) >= 1 + PCR_SIZE && (adaptation_flags(p) & PCR_FLAG);
}

// Call it only when has_pcr holds. The result is in 27 MHz ticks: base times 300 plus the
// extension.
std::int64_t pcr_value(const unsigned char *b)
{
    const unsigned char *f = b + PCR_AT;
    std::int64_t base = std::int64_t(f[0]) << 25 | std::int64_t(f[1]) << 17 | std::int64_t(f[2]) << 9 |
                        std::int64_t(f[3]) << 1 | f[4] >> 7;
    return base * 300 + ((f[4] & 1) << 8 | f[5]);
}

// TS_SIZE means that there is no payload, either by the header bit or because the adaptation field
// fills the packet.
std::size_t payload_start(const unsigned char *p)
{
    if (!has_payload(p))
        return TS_SIZE;
    if (!has_adaptation_field(p))
        return 4;
    std::size_t start = 5 + adaptation_length(p);
    return start < TS_SIZE ? start : TS_SIZE;
}

std::optional<std::size_t> pes_start(const unsigned char *p)
{
    std::size_t at = payload_start(p);
    // The nine fixed header bytes must fit, so callers may read the flags and
    // PES_header_data_length without a further check.
    if (!payload_unit_start(p) || at + PES_FIELDS > TS_SIZE)
        return std::nullopt;
    if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
        return std::nullopt;
    return at;
}

std::optional<std::int64_t> pes_pts(const unsigned char *p)
{
    std::optional<std::size_t> at = pes_start(p);
    if (!at || !(p[*at + PES_FLAGS] & PTS_FLAG) || *at + PES_FIELDS + TIMESTAMP_SIZE > TS_SIZE)
        return std::nullopt;
    const unsigned char *t = p + *at + PES_FIELDS;
    // The masks drop the prefix and marker bits, undoing timestamp_field: 31 00 39 D6 D1 gives
    // 945000.
    return std::int64_t(t[0] & 0x0E) << 29 | std::int64_t(t[1]) << 22 | std::int64_t(t[2] & 0xFE) << 14 |
           std::int64_t(t[3]) << 7 | t[4] >> 1;
}

std::size_t packet_count(const bytes &stream) { return stream.size() / TS_SIZE; }

// The index is not checked, and the pointer holds only until the stream changes its size.
const unsigned char *packet_at(const bytes &stream, std::size_t index)
{
    return reinterpret_cast<const unsigned char *>(stream.data()) + index * TS_SIZE;
}

unsigned char *packet_at(bytes &stream, std::size_t index)
{
    return reinterpret_cast<unsigned char *>(stream.data()) + index * TS_SIZE;
}

std::vector<std::size_t> packets_of(const bytes &stream, std::uint16_t pid)
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < packet_count(stream); ++i)
        if (packet_pid(packet_at(stream, i)) == pid)
            found.push_back(i);
    return found;
}

// The run is unbroken among the packets of pid; those of other PIDs may lie between. A unit start,
// an adaptation field or a missing payload begins the count again. Too short a run gives an empty
// result.
std::vector<std::size_t> plain_run(const bytes &stream, std::uint16_t pid, std::size_t from,
                                   std::size_t count)
{
    std::vector<std::size_t> run;
    for (std::size_t i : packets_of(stream, pid)) {
        if (i < from)
            continue;
        const unsigned char *p = packet_at(stream, i);
        if (has_payload(p) && !has_adaptation_field(p) && !payload_unit_start(p))
            run.push_back(i);
        else
            run.clear();
        if (run.size() == count)
            return run;
    }
    return {};
}

std::vector<std::size_t> pts_packets_of(const bytes &stream, std::uint16_t pid)
{
    std::vector<std::size_t> found;
    for (std::size_t i : packets_of(stream, pid))
        if (pes_pts(packet_at(stream, i)))
            found.push_back(i);
    return found;
}

// A packet takes the time of the latest PCR at or before it, so times move in steps, and packets
// ahead of the first PCR have none. PCRs of 270000000 and 271080000 give 0 and 40 ms. A wrap
// between them does no harm, but a step back below the first PCR reads as a very late time.
std::vector<std::optional<double>> packet_times_ms(const bytes &stream, std::uint16_t clock_pid)
{
    std::vector<std::optional<double>> times(packet_count(stream));
    std::optional<std::int64_t> first, last;
    for (std::size_t i = 0; i < packet_count(stream); ++i) {
        const unsigned char *p = packet_at(stream, i);
        if (packet_pid(p) == clock_pid && has_pcr(p)) {
            last = pcr_value(p);
            if (!first)
                first = last;
        }
        if (last)
            times[i] = double(wrapped(*last - *first, PCR_WRAP)) / PCR_TICKS_PER_MS;
    }
    return times;
}

std::size_t drop_packets(bytes &stream, std::size_t index, std::size_t count)
{
    if (index >= packet_count(stream))
        return 0;
    if (index + count > packet_count(stream))
        count = packet_count(stream) - index;
    stream.erase(index * TS_SIZE, count * TS_SIZE);
    return count;
}

std::size_t drop_packets_at(bytes &stream, std::vector<std::size_t> indices)
{
    // Going from the highest index down keeps the lower ones valid while packets are erased.
    // Sorting also brings equal indices together for unique; a repeated index would otherwise drop
    // a neighbour too.
    std::sort(indices.begin(), indices.end(), std::greater<>());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    std::size_t dropped = 0;
    for (std::size_t i : indices)
        dropped += drop_packets(stream, i);
    return dropped;
}

std::size_t duplicate_packet(bytes &stream, std::size_t index, std::size_t copies)
{
    if (index >= packet_count(stream))
        return 0;
    // Copied whole before the insert, so the duplicates carry the same continuity counter and any
    // PCR.
    const bytes packet = stream.substr(index * TS_SIZE, TS_SIZE);
    stream.insert((index + 1) * TS_SIZE, repeat(packet, int(copies)));
    return copies;
}

std::size_t set_transport_error(bytes &stream, std::size_t index)
{
    if (index >= packet_count(stream))
        return 0;
    packet_at(stream, index)[1] |= 0x80;
    return 1;
}

std::size_t scramble_packets(bytes &stream, const std::vector<std::size_t> &indices, unsigned control)
{
    std::size_t changed = 0;
    for (std::size_t i : indices) {
        if (i >= packet_count(stream))
            continue;
        unsigned char *p = packet_at(stream, i);
        // Only the two header bits change; the payload stays as it was.
        p[3] = static_cast<unsigned char>((p[3] & 0x3F) | (control & 3) << 6);
        ++changed;
    }
    return changed;
}

std::size_t remove_pcrs(bytes &stream, std::uint16_t pid, double from_ms, double to_ms)
{
    // Taken before any PCR goes, as the times come from these same PCRs. The window includes
    // from_ms and leaves out to_ms.
    std::vector<std::optional<double>> times = packet_times_ms(stream, pid);
    std::size_t removed = 0;
    for (std::size_t i : packets_of(stream, pid)) {
        unsigned char *p = packet_at(stream, i);
        if (!has_pcr(p) || *times[i] < from_ms || *times[i] >= to_ms)
            continue;
        // What followed the PCR in the field moves up into its place.
        std::size_t end = 5 + adaptation_length(p);
        // The field keeps its length, so the payload stays in place. With length 7, end is 12:
        // nothing moves, and bytes 6 to 11 become stuffing.
        std::memmove(p + PCR_AT, p + PCR_AT + PCR_SIZE, end - (PCR_AT + PCR_SIZE));
        std::memset(p + end - PCR_SIZE, STUFFING, PCR_SIZE);
        p[ADAPTATION_FLAGS] &= static_cast<unsigned char>(~PCR_FLAG);
        ++removed;
    }
    return removed;
}

std::size_t shift_pcrs(bytes &stream, std::uint16_t pid, std::size_t index, std::int64_t ticks,
                       bool announce)
{
    std::size_t shifted = 0;
    for (std::size_t i : packets_of(stream, pid)) {
        unsigned char *p = packet_at(stream, i);
        if (i < index || !has_pcr(p))
            continue;
        // set_pcr wraps the sum, so ticks may be negative. Only the first shifted PCR gets the
        // discontinuity_indicator, and only when announce is set.
        set_pcr(p, pcr_value(p) + ticks);
        if (announce && shifted == 0)
            p[ADAPTATION_FLAGS] |= DISCONTINUITY_INDICATOR;
        ++shifted;
    }
    return shifted;
}

std::size_t leave_out_packets(bytes &stream, std::uint16_t pid, std::uint16_t clock_pid,
                              double from_ms, double to_ms)
{
    // Read before packets are overwritten, since pid may be the clock PID itself and lose its PCRs
    // here.
    std::vector<std::optional<double>> times = packet_times_ms(stream, clock_pid);
    const bytes null = null_packet();
    std::size_t left_out = 0;
    unsigned counted = 0;  // packets left out that advanced the continuity_counter
    for (std::size_t i : packets_of(stream, pid)) {
        unsigned char *p = packet_at(stream, i);
        if (times[i] && *times[i] >= from_ms && *times[i] < to_ms) {
            // Packets without a payload do not advance the counter, so they must not be taken off
            // the later ones.
            counted += has_payload(p) ? 1 : 0;
            std::memcpy(p, null.data(), TS_SIZE);
            ++left_out;
        } else {
            // Closes the gap, so that the missing packets do not show in the counters. The borrow
            // is masked away: counter 2 with 5 left out becomes 13.
            set_continuity_counter(p, continuity_counter(p) - counted);
        }
    }
    return left_out;
}

std::size_t spoil_section_crc(bytes &stream, std::uint16_t pid, std::size_t nth)
{
    std::size_t seen = 0;
    for (std::size_t i : packets_of(stream, pid)) {
        unsigned char *p = packet_at(stream, i);
        std::size_t at = payload_start(p);
        // seen moves on only for packets that start a unit and have a payload, because the tests
        // before it stop the expression early. nth therefore counts such packets from 0, not
        // sections.
        if (!payload_unit_start(p) || at >= TS_SIZE || seen++ != nth)
            continue;
        std::size_t section = at + 1 + p[at];
        if (section + 3 > TS_SIZE)
            return 0;
        // A section at byte 5 with section_length 13 ends at 21, and the byte at 20 is flipped.
        // One that runs on into another packet is left alone, and the result is 0.
        std::size_t end = section + 3 + ((p[section + 1] & 0x0F) << 8 | p[section + 2]);
        if (end > TS_SIZE)
            return 0;
        p[end - 1] ^= 0xFF;
        return 1;
    }
    return 0;
}

std::size_t remove_pts(bytes &stream, std::uint16_t pid, double from_ms, double to_ms)
{
    std::optional<std::int64_t> first;
    std::size_t removed = 0;
    for (std::size_t i : pts_packets_of(stream, pid)) {
        unsigned char *p = packet_at(stream, i);
        std::int64_t pts = *pes_pts(p);
        // The window counts from the first PTS, not from the PCR, and that origin stays even if
        // its own PTS is removed. A PTS earlier than the first wraps to a time about 26.5 hours
        // on.
        if (!first)
            first = pts;
        double ms = double(wrapped(pts - *first, PTS_WRAP)) / PTS_TICKS_PER_MS;
        if (ms < from_ms || ms >= to_ms)
            continue;
        unsigned char *h = p + *pes_start(p);
        std::size_t length = h[PES_HEADER_DATA_LENGTH];
        // A DTS goes together with its PTS, as a DTS may not stand alone.
        std::size_t stamps = (h[PES_FLAGS] & DTS_FLAG) ? 2 * TIMESTAMP_SIZE : TIMESTAMP_SIZE;
        if (length < stamps || h + PES_FIELDS + length > p + TS_SIZE)
            continue;
        // The fields after the time stamps move up; stuffing fills the end.
        std::memmove(h + PES_FIELDS, h + PES_FIELDS + stamps, length - stamps);
        // PES_header_data_length is left as it was, so the data after the header does not move.
        std::memset(h + PES_FIELDS + length - stamps, STUFFING, stamps);
        h[PES_FLAGS] &= static_cast<unsigned char>(~(PTS_FLAG | DTS_FLAG));
        ++removed;
    }
    return removed;
}
