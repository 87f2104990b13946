/*
 * Takes transport packets one at a time and turns what is wrong in them into counted events.
 * examine_packet checks the header, continuity and PCR of a packet, then passes its payload to the
 * section reader or to the PES check. Checks that need a time note an occurrence first;
 * deliver_occurrence measures it against the previous one once its time is settled. Packets must
 * come in stream order, since counters, PCR history and last occurrences are kept in stream_state
 * between calls. end_of_stream comes last and reports what stopped arriving.
 */
#include "checks.h"

#include "packet.h"
#include "periods.h"
#include "plot.h"
#include "sections.h"
#include "timebase.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

const char *const CHECK_NAMES[CHECK_COUNT] = {
    "TS_sync_loss",       "PAT_error", "Continuity_count_error",
    "PMT_error",          "Transport_error", "CRC_error",
    "PCR_repetition_error", "PCR_discontinuity_indicator_error", "PCR_accuracy_error",
    "PTS_error",          "CAT_error",
};

// Parallel to CHECK_NAMES: the entries at one index belong together, as Continuity_count_error and
// 1.4 do, so both arrays must change together.
const char *const CHECK_CLAUSES[CHECK_COUNT] = {
    "1.1", "1.3", "1.4", "1.5", "2.1", "2.2", "2.3a", "2.3b", "2.4", "2.5", "2.6",
};

namespace {

// Adaptation field: length at byte 4, flags at byte 5, PCR from byte 6.
constexpr std::size_t HEADER_SIZE = 4;
// 188 bytes less the 4-byte header and the length byte itself.
constexpr unsigned ADAPTATION_FIELD_MAX = 183;
constexpr std::uint8_t DISCONTINUITY_INDICATOR = 0x80;
constexpr std::uint8_t PCR_FLAG = 0x10;
// One byte of flags and six of PCR.
constexpr unsigned ADAPTATION_FIELD_MIN_FOR_PCR = 7;

// PES header: stream_id at 3, flags at 7, PTS from 9, DTS from 14.
constexpr std::size_t PES_STREAM_ID = 3;
constexpr std::size_t PES_FLAGS = 7;
constexpr std::size_t PES_PTS = 9;
constexpr std::size_t PES_DTS = 14;
constexpr std::size_t PES_TIMESTAMP_SIZE = 5;

// The PCR counts at 27 MHz, its base and the time stamps at 90 kHz.
constexpr std::int64_t PCR_EXTENSION_PER_BASE = 300;

// Streams whose PES packets have no optional header, so no PTS
// (ISO/IEC 13818-1, Table 2-22).
constexpr bool has_optional_pes_header(std::uint8_t stream_id)
{
    switch (stream_id) {
    case 0xBC:  // program_stream_map
    case 0xBE:  // padding_stream
    case 0xBF:  // private_stream_2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSMCC_stream
    case 0xF8:  // ITU-T H.222.1 type E
    case 0xFF:  // program_stream_directory
        return false;
    default:
        return true;
    }
}

// program_clock_reference_base * 300 + program_clock_reference_extension.
constexpr std::int64_t pcr_of(const unsigned char *b)
{
    std::int64_t base = std::int64_t(pcr_base_of(b));
    // The extension has nine bits: the lowest of byte 4 above the eight of byte 5. A base of 100
    // with an extension of 5 gives 30,005.
    std::int64_t extension = (std::int64_t(b[4] & 0x01) << 8) | b[5];
    return base * PCR_EXTENSION_PER_BASE + extension;
}

// The first value sets both min and max, whatever they held before.
void add(spread &f, double v)
{
    if (f.count == 0 || v < f.min)
        f.min = v;
    if (f.count == 0 || v > f.max)
        f.max = v;
    f.sum += v;
    ++f.count;
}

// from_epoch_start: the first occurrence of an epoch is measured from the
// epoch's start, so that a table missing from the start is seen.
void repetition_check(stream_state &s, repetition &last, const instant &at, std::int64_t limit,
                      check_id check, std::uint64_t offset, std::uint16_t pid, bool from_epoch_start)
{
    if (at.timed) {
        bool same_epoch = last.timed && last.epoch == at.epoch;
        if (same_epoch || from_epoch_start) {
            // Both times are in 27 MHz ticks and from one epoch; across epochs the difference
            // would mean nothing.
            std::int64_t since = at.stream_time - (same_epoch ? last.stream_time : at.epoch_start);
            if (since > limit)
                record_event(s, check, offset, pid, same_epoch ? DETAIL_INTERVAL : DETAIL_EPOCH_START,
                             since, limit / TICKS_PER_MS);
        }
    }
    // An occurrence without time is stored too, so that the next one is not measured across it
    // from an older one.
    last = repetition{at.timed, at.epoch, at.stream_time};
}

// The end of the stream as the last occurrence: a table or time stamp that
// stopped coming counts once, not never.
void absence_check(stream_state &s, const repetition &last, const instant &end, std::int64_t limit,
                   check_id check, std::uint16_t pid, bool from_epoch_start)
{
    // With neither a last occurrence in the final epoch nor leave to count from the epoch's start,
    // there is nothing to measure from.
    bool same_epoch = last.timed && last.epoch == end.epoch;
    if (!same_epoch && !from_epoch_start)
        return;
    std::int64_t since = end.stream_time - (same_epoch ? last.stream_time : end.epoch_start);
    if (since > limit)
        record_event(s, check, s.bytes, pid, DETAIL_ABSENT, since, limit / TICKS_PER_MS);
}

// The continuity_counter of a packet outside the null PID. Returns true for
// the one allowed repeat of the previous packet, which nothing else sees.
bool continuity_check(stream_state &s, pid_state &p, const packet_header &h, bool has_payload,
                      bool discontinuity, std::uint64_t offset)
{
    std::uint8_t cc = h.continuity_counter;
    // The first packet, or one with the discontinuity indicator, may carry any counter value: it
    // becomes the new start.
    if (!p.cc_known || discontinuity) {
        p.cc_known = true;
        p.last_cc = cc;
        p.copies = 0;
        return false;
    }
    // The counter moves only with a payload and wraps from 15 to 0.
    std::uint8_t expected = has_payload ? (p.last_cc + 1) & 0x0F : p.last_cc;
    if (cc == expected) {
        p.last_cc = cc;
        p.copies = 0;
        return false;
    }
    if (has_payload && cc == p.last_cc) {
        // The first repeat is dropped silently. If counter 5 comes a third time, copies becomes 2
        // and the event reports 3 appearances; that packet's payload is still passed on.
        if (p.copies == 0) {
            p.copies = 1;
            return true;
        }
        if (p.copies < 255)
            ++p.copies;
        ++p.cc_errors;
        record_event(s, Continuity_count_error, offset, h.PID, DETAIL_CC_REPEAT, cc, p.copies + 1);
        drop_section(s, h.PID);
        return false;
    }
    ++p.cc_errors;
    record_event(s, Continuity_count_error, offset, h.PID,
                 has_payload ? DETAIL_CC : DETAIL_CC_NO_PAYLOAD, expected, cc);
    // Going on from the received value makes one gap one error: after 4, a 7 is reported with 5
    // expected, and the following 8 fits again.
    p.last_cc = cc;
    p.copies = 0;
    drop_section(s, h.PID);  // a packet was lost: the section it carried is cut
    return false;
}

void pcr_arrives(stream_state &s, pid_state &p, std::uint16_t pid, std::uint64_t offset,
                 std::int64_t pcr, bool discontinuity)
{
    // The count of PCR PIDs is raised only on a PID's first PCR, as && skips the increment
    // otherwise.
    if (p.pcr_count == 0 && ++s.pcr_pid_count == 1) {
        // The first PID with a PCR is the clock until a PMT names one.
        s.first_pcr_clock = clock_of_pid(s, pid);
        if (s.reference_clock < 0)
            s.reference_clock = s.first_pcr_clock;
    }
    // p.pcr[1] is the PCR before this one and p.pcr[0] the one before that; pcr_count tells how
    // many of them are filled.
    if (p.pcr_count >= 1) {
        std::int64_t d = clock_difference(pcr, p.pcr[1]);
        if (!discontinuity) {
            if (d > PCR_REPETITION_MAX)
                record_event(s, PCR_repetition_error, offset, pid, DETAIL_INTERVAL, d,
                             PCR_REPETITION_MAX / TICKS_PER_MS);
            // Independent of the repetition check: one long gap can raise both events.
            if (d < 0 || d > PCR_INTERVAL_MAX)
                record_event(s, PCR_discontinuity_indicator_error, offset, pid, DETAIL_PCR_JUMP, d);
            if (d >= 0)
                add(p.pcr_interval, double(d));
            // 25,000 bytes in 1,080,000 ticks (40 ms) give 5,000,000 bit/s. Equal PCRs are left
            // out, as they would divide by zero.
            if (d > 0)
                add(p.bitrate, double(offset - p.pcr_offset[1]) * 8 * 27e6 / double(d));
        }
        // The estimate for the PCR before this one, from its two neighbours.
        if (p.pcr_count >= 2 && !p.pcr_discontinuity[1] && !discontinuity) {
            // Assumes a constant bit rate between the outer two. For PCRs at offsets 0, 1000 and
            // 4000 spanning 1,080,000 ticks, the middle one is expected at 270,000; at 270,027 it
            // is 27 ticks, or 1000 ns, off.
            double whole = double(clock_difference(pcr, p.pcr[0]));
            double part = double(clock_difference(p.pcr[1], p.pcr[0]));
            double expected = whole * double(p.pcr_offset[1] - p.pcr_offset[0]) /
                              double(offset - p.pcr_offset[0]);
            double error_ns = (part - expected) * 1000.0 / 27.0;
            double magnitude = error_ns < 0 ? -error_ns : error_ns;
            if (!p.accuracy_known || magnitude > p.accuracy_ns_max)
                p.accuracy_ns_max = magnitude;
            p.accuracy_known = true;
            // The event belongs to the middle PCR, hence its offset, and carries the signed error
            // in picoseconds.
            if (magnitude > PCR_ACCURACY_MAX_NS)
                record_event(s, PCR_accuracy_error, p.pcr_offset[1], pid, DETAIL_PCR_ACCURACY,
                             std::llround(error_ns * 1000.0));
        }
    }
    // The history moves on even after a discontinuity; the flag stored with it keeps the next
    // accuracy estimate from reaching across.
    p.pcr[0] = p.pcr[1];
    p.pcr_offset[0] = p.pcr_offset[1];
    p.pcr_discontinuity[0] = p.pcr_discontinuity[1];
    p.pcr[1] = pcr;
    p.pcr_offset[1] = offset;
    p.pcr_discontinuity[1] = discontinuity;
    ++p.pcr_count;
    // A PID without a clock has its PCRs checked above all the same, but they time nothing.
    if (p.clock >= 0)
        clock_pcr(s, p.clock, offset, pcr, discontinuity);
    plot_pcr(s, pid);
}

void pes_starts(stream_state &s, pid_state &p, std::uint16_t pid, const unsigned char *pes,
                std::size_t size, std::uint64_t offset)
{
    ++p.pes_count;
    if (size <= PES_FLAGS || !has_optional_pes_header(pes[PES_STREAM_ID]))
        return;
    // The value 2 means a PTS alone, 3 a PTS and a DTS; 0 and 1 carry no PTS and end here.
    unsigned pts_dts_flags = pes[PES_FLAGS] >> 6;
    if (!(pts_dts_flags & 2) || size < PES_PTS + PES_TIMESTAMP_SIZE)
        return;
    ++p.pts_count;
    bool has_dts = pts_dts_flags == 3 && size >= PES_DTS + PES_TIMESTAMP_SIZE;
    if (has_dts)
        ++p.dts_count;
    std::uint64_t pts = timestamp_of(pes + PES_PTS);
    // The gap between PTSs is measured on the reference clock, the distance from PTS to PCR on the
    // program's own. When they are the same clock, one occurrence serves both; otherwise two are
    // noted.
    int reference = s.reference_clock;
    int own = program_clock(s, pid);
    if (own == reference) {
        note_occurrence(s, reference, offset, OCC_PTS | OCC_PTS_PCR, pid, pts);
    } else {
        note_occurrence(s, reference, offset, OCC_PTS, pid, pts);
        if (own >= 0)
            note_occurrence(s, own, offset, OCC_PTS_PCR, pid, pts);
    }
    if (has_dts && own >= 0 && s.plot)  // only the picture takes the DTS
        note_occurrence(s, own, offset, OCC_DTS_PCR, pid, timestamp_of(pes + PES_DTS));
}

}  // namespace

void keep_event(event_list &l, const event &e)
{
    // A full list keeps the lowest offsets, so an event at or behind its last entry is not stored.
    // This also covers a capacity of 0.
    if (l.size == l.capacity && (l.size == 0 || e.offset >= l.entries[l.size - 1].offset))
        return;
    // Events mostly come in order of offset; those settled at a later PCR
    // may come behind and are put in their place.
    std::size_t at = l.size;
    // Stops at an equal offset, so events of the same offset stay in the order they came.
    while (at > 0 && l.entries[at - 1].offset > e.offset)
        --at;
    // In a full list the last entry falls out: with 10, 20, 30 and room for three, a new 15 moves
    // only the 20 and overwrites the 30.
    std::size_t moved = (l.size == l.capacity ? l.size - 1 : l.size) - at;
    std::memmove(l.entries + at + 1, l.entries + at, moved * sizeof(event));
    l.entries[at] = e;
    if (l.size < l.capacity)
        ++l.size;
}

void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a, std::int64_t b, std::int32_t c)
{
    plot_event(s, check, offset);
    // Counted even if the list has no room for the event. The offset is compared because events
    // settled at a later PCR can come after ones with higher offsets.
    if (s.counts[check]++ == 0 || offset < s.first_offset[check])
        s.first_offset[check] = offset;
    event e{offset, a, b, c, pid, check, detail};
    keep_event(s.events, e);
    if (s.periods.enabled)
        period_event(s, e);
}

void sync_loss(stream_state &s, std::uint64_t offset, std::uint64_t length)
{
    s.skipped_bytes += length;
    record_event(s, TS_sync_loss, offset, NO_EVENT_PID, DETAIL_SKIPPED_BYTES, std::int64_t(length));
}

void deliver_occurrence(stream_state &s, const instant &at, unsigned kinds, std::uint16_t pid,
                        std::uint64_t value, std::uint64_t offset)
{
    // The kinds are bits and may come together. Only the PAT is also measured from the start of an
    // epoch; a PMT or PTS needs an earlier occurrence in the same epoch.
    pid_state &p = s.pids[pid];
    if (kinds & OCC_PAT)
        repetition_check(s, s.last_pat, at, PSI_REPETITION_MAX, PAT_error, offset, pid, true);
    if (kinds & OCC_PMT)
        repetition_check(s, p.last_pmt, at, PSI_REPETITION_MAX, PMT_error, offset, pid, false);
    if (kinds & OCC_PTS)
        repetition_check(s, p.last_pts, at, PTS_REPETITION_MAX, PTS_error, offset, pid, false);
    // The PTS is scaled to 27 MHz before it meets the clock: 90,000 becomes 27,000,000.
    if ((kinds & OCC_PTS_PCR) && at.timed)
        add(p.pts_pcr, double(clock_difference(std::int64_t(value) * PCR_EXTENSION_PER_BASE, at.clock)));
    plot_timestamp(s, at, kinds, pid, value, offset);
}

void note_stream_time(stream_state &s, std::uint64_t offset, unsigned kinds, std::uint16_t pid)
{
    note_occurrence(s, s.reference_clock, offset, kinds, pid, 0);
}

void end_of_stream(stream_state &s)
{
    // Without a PCR on the reference clock there is no end time to measure absence against.
    if (s.reference_clock < 0 || !s.clocks[s.reference_clock].have_pcr)
        return;
    const clock_state &c = s.clocks[s.reference_clock];
    instant end{true, c.epoch, c.stream_time, c.epoch_start, c.last_pcr};
    absence_check(s, s.last_pat, end, PSI_REPETITION_MAX, PAT_error, PAT_PID, true);
    // Only the PMTs of programs that the last PAT still lists: a program
    // that a new PAT dropped has stopped on purpose.
    for (unsigned i = 0; i < s.program_count; ++i) {
        const program &g = s.programs[i];
        // A shared PMT PID is checked at the first current program that has it, so its absence is
        // one event and not one per program.
        bool counted = false;  // two programs may share a PMT PID
        for (unsigned k = 0; k < i; ++k)
            counted = counted || (s.programs[k].pmt_pid == g.pmt_pid && int(s.programs[k].pat_version) == s.pat_version);
        if (int(g.pat_version) == s.pat_version && !counted)
            absence_check(s, s.pids[g.pmt_pid].last_pmt, end, PSI_REPETITION_MAX, PMT_error, g.pmt_pid, false);
    }
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = s.pids[pid];
        // A PID that had PTSs but none timed in the final epoch raises nothing here.
        if (p.pts_count)
            absence_check(s, p.last_pts, end, PTS_REPETITION_MAX, PTS_error, std::uint16_t(pid), false);
    }
}

// Asks the counters and not the event list, which may have been too small to hold an event.
bool any_event(const stream_state &s)
{
    for (std::uint64_t n : s.counts)
        if (n != 0)
            return true;
    return false;
}

namespace {

void examine(stream_state &s, const unsigned char *packet, std::uint64_t offset)
{
    ++s.packets;
    packet_header h = decode_packet_header(packet + 1);
    pid_state &p = s.pids[h.PID];
    ++p.packets;
    if (h.transport_error_indicator) {
        // Nothing in a damaged packet can be trusted, not even its PID's
        // counter: the next packet of the PID starts the count again.
        ++p.tei;
        record_event(s, Transport_error, offset, h.PID, DETAIL_TEI);
        // The next intact packet is then accepted with whatever counter it has.
        p.cc_known = false;
        drop_section(s, h.PID);
        return;
    }

    bool scrambled = h.transport_scrambling_control != 0;
    if (scrambled) {
        ++p.scrambled;
        if (h.PID == PAT_PID)
            record_event(s, PAT_error, offset, h.PID, DETAIL_SCRAMBLED, h.transport_scrambling_control);
        else if (p.role & ROLE_PMT)
            record_event(s, PMT_error, offset, h.PID, DETAIL_SCRAMBLED, h.transport_scrambling_control);
        // Repeated for each scrambled packet until a CAT has been seen.
        if (!s.cat_seen)
            record_event(s, CAT_error, offset, h.PID, DETAIL_SCRAMBLED_NO_CAT,
                         h.transport_scrambling_control);
    }

    bool has_payload = (h.adaptation_field_control & AFC_PAYLOAD) != 0;
    std::size_t payload_start = HEADER_SIZE;
    bool discontinuity = false;
    bool has_pcr = false;
    std::int64_t pcr = 0;
    if (h.adaptation_field_control & AFC_ADAPTATION_FIELD) {
        unsigned length = packet[HEADER_SIZE];
        // A length of 7 puts the payload at byte 12. A length past 183 puts the start at the
        // packet's end, so that neither flags nor payload are read.
        payload_start = length <= ADAPTATION_FIELD_MAX ? HEADER_SIZE + 1 + length : TS_PACKET_SIZE;
        if (length >= 1 && length <= ADAPTATION_FIELD_MAX) {
            std::uint8_t flags = packet[HEADER_SIZE + 1];
            discontinuity = (flags & DISCONTINUITY_INDICATOR) != 0;
            if (length >= ADAPTATION_FIELD_MIN_FOR_PCR && (flags & PCR_FLAG)) {
                has_pcr = true;
                pcr = pcr_of(packet + HEADER_SIZE + 2);
            }
        }
    }

    if (h.PID == NULL_PID)
        return;  // stuffing: nothing in it is read
    // Before the PCR is used, so that the PCR in an allowed repeat is not measured a second time.
    if (continuity_check(s, p, h, has_payload, discontinuity, offset))
        return;
    // Must come before the payload: a table or PES packet starting in this packet then gets this
    // very PCR as its time instead of waiting for the next.
    if (has_pcr)
        pcr_arrives(s, p, h.PID, offset, pcr, discontinuity);
    if (!has_payload || payload_start >= TS_PACKET_SIZE)
        return;
    // Only now, since the adaptation field is never scrambled and its PCR still counts.
    if (scrambled) {
        drop_section(s, h.PID);
        return;
    }
    const unsigned char *payload = packet + payload_start;
    std::size_t size = TS_PACKET_SIZE - payload_start;
    // A PID with a section slot is read as sections only; on others a payload counts as PES when a
    // unit starts with the prefix 00 00 01.
    if (p.section_slot >= 0)
        feed_sections(s, h.PID, payload, size, h.payload_unit_start_indicator, offset);
    else if (h.payload_unit_start_indicator && size >= 4 && payload[0] == 0 && payload[1] == 0 &&
             payload[2] == 1)
        pes_starts(s, p, h.PID, payload, size, offset);
}

}  // namespace

void examine_packet(stream_state &s, const unsigned char *packet, std::uint64_t offset)
{
    if (!s.periods.enabled) {
        examine(s, packet, offset);
        return;
    }
    // The events recorded by examine must fall between these two calls, as record_event passes
    // them to the periods while they are enabled.
    begin_packet(s, offset);
    examine(s, packet, offset);
    end_packet(s);
}
