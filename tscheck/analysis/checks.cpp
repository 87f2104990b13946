// Analysis layer: see checks.h.
#include "checks.h"

#include "arrival.h"
#include "network.h"
#include "packet.h"
#include "absences.h"
#include "publish.h"
#include "references.h"
#include "repetition.h"
#include "sections.h"
#include "timebase.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Adaptation field: length at byte 4, flags at byte 5, PCR from byte 6.
constexpr std::size_t HEADER_SIZE = 4;
constexpr unsigned ADAPTATION_FIELD_MAX = 183;
constexpr std::uint8_t DISCONTINUITY_INDICATOR = 0x80;
constexpr std::uint8_t PCR_FLAG = 0x10;
constexpr unsigned ADAPTATION_FIELD_MIN_FOR_PCR = 7;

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
    std::int64_t extension = (std::int64_t(b[4] & 0x01) << 8) | b[5];
    return base * PCR_EXTENSION_PER_BASE + extension;
}

// Bits per second over bytes of the 188-byte stream of the packets that
// took ticks of the PCR clock.
constexpr double bitrate_of(std::uint64_t bytes, std::int64_t ticks)
{
    return double(bytes) * 8 * double(SYSTEM_CLOCK_FREQUENCY) / double(ticks);
}

// The continuity_counter of a packet outside the null PID. Returns true for
// the one allowed repeat of the previous packet, which nothing else sees.
bool continuity_check(stream_state &s, pid_state &p, const packet_header &h, bool has_payload,
                      bool discontinuity, std::uint64_t offset)
{
    std::uint8_t cc = h.continuity_counter;
    if (!p.cc_known || discontinuity) {
        p.cc_known = true;
        p.last_cc = cc;
        p.copies = 0;
        return false;
    }
    std::uint8_t expected = has_payload ? (p.last_cc + 1) & 0x0F : p.last_cc;
    if (cc == expected) {
        p.last_cc = cc;
        p.copies = 0;
        return false;
    }
    if (has_payload && cc == p.last_cc) {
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
    if (s.networked)  // the packets that the gap skipped, for the MDI loss rate
        network_ts_lost(s.network, unsigned((cc - expected) & 0x0F));
    p.last_cc = cc;
    p.copies = 0;
    drop_section(s, h.PID);  // a packet was lost: the section it carried is cut
    return false;
}

// The PCR's interval figures and the accuracy of the PCR before it, from
// the PID's last two PCRs; r gets the interval and the bitrate.
void pcr_figures(stream_state &s, pid_state &p, found_pcr &r, std::uint64_t position)
{
    std::int64_t pcr = r.pcr;
    bool discontinuity = r.discontinuity;
    std::int64_t d = clock_difference(pcr, p.pcr[1]);
    if (!discontinuity) {
        r.interval_known = true;
        r.interval = d;
        if (d > PCR_REPETITION_MAX)
            record_event(s, PCR_repetition_error, r.offset, r.pid, DETAIL_INTERVAL, d,
                         PCR_REPETITION_MAX / TICKS_PER_MS);
        if (d < 0 || d > PCR_INTERVAL_MAX)
            record_event(s, PCR_discontinuity_indicator_error, r.offset, r.pid, DETAIL_PCR_JUMP, d);
        if (d >= 0)
            spread_add(p.pcr_interval, double(d));
        if (d > 0) {
            r.bitrate = bitrate_of(position - p.pcr_position[1], d);
            spread_add(p.bitrate, r.bitrate);
        }
    }
    // The estimate for the PCR before this one, from its two neighbours.
    if (p.pcr_count >= 2 && !p.pcr_discontinuity[1] && !discontinuity) {
        double whole = double(clock_difference(pcr, p.pcr[0]));
        double part = double(clock_difference(p.pcr[1], p.pcr[0]));
        double expected = whole * double(p.pcr_position[1] - p.pcr_position[0]) /
                          double(position - p.pcr_position[0]);
        double error_ns = (part - expected) * 1000.0 / double(TICKS_PER_US);
        double magnitude = error_ns < 0 ? -error_ns : error_ns;
        if (!p.accuracy_known || magnitude > p.accuracy_ns_max)
            p.accuracy_ns_max = magnitude;
        p.accuracy_known = true;
        if (magnitude > PCR_ACCURACY_MAX_NS)
            record_event(s, PCR_accuracy_error, p.pcr_offset[1], r.pid, DETAIL_PCR_ACCURACY,
                         std::llround(error_ns * 1000.0));
    }
}

void pcr_arrives(stream_state &s, pid_state &p, std::uint16_t pid, const packet_in &in,
                 std::int64_t pcr, bool discontinuity)
{
    std::uint64_t offset = in.offset, position = in.position;
    if (p.pcr_count == 0 && ++s.pcr_pid_count == 1) {
        // The first PID with a PCR is the clock until a PMT names one.
        s.first_pcr_clock = clock_of_pid(s, pid);
        if (s.reference_clock < 0)
            s.reference_clock = s.first_pcr_clock;
    }
    found_pcr r{};
    r.pid = pid;
    r.pcr = pcr;
    r.discontinuity = discontinuity;
    r.offset = offset;
    if (p.pcr_count >= 1)
        pcr_figures(s, p, r, position);
    p.pcr[0] = p.pcr[1];
    p.pcr_offset[0] = p.pcr_offset[1];
    p.pcr_position[0] = p.pcr_position[1];
    p.pcr_discontinuity[0] = p.pcr_discontinuity[1];
    p.pcr[1] = pcr;
    p.pcr_offset[1] = offset;
    p.pcr_position[1] = position;
    p.pcr_discontinuity[1] = discontinuity;
    ++p.pcr_count;
    if (s.packet_arrival_known && p.clock >= 0) {
        // Against the clock of arrival, per clock.
        r.arrival_known = true;
        r.arrival_ns = s.packet_arrival_ns;
        r.arrival_breaks = s.arrival.breaks;
        r.residual_known = pcr_arrival_add(s.pcr_arrivals[p.clock], pcr, discontinuity, r.arrival_ns,
                                           r.arrival_breaks, &r.residual_ms);
    }
    if (p.clock >= 0) {
        settled_occurrences t = clock_settle(s, p.clock, offset, pcr, discontinuity);
        for (std::size_t i = 0; i < t.count; ++i) {
            timed_occurrence o = settled_occurrence(s, t, i);
            deliver_occurrence(s, o.at, o.kinds, o.pid, o.value, o.offset);
        }
        clock_advance(s, t);
        if (p.clock == s.reference_clock)
            absence_scan(s, offset);
    }
    r.clock = p.clock;
    r.reference = p.clock >= 0 && p.clock == s.reference_clock;
    publish(s, finding{.kind = FOUND_PCR, .pcr = &r});
}

void pes_starts(stream_state &s, pid_state &p, std::uint16_t pid, const unsigned char *pes,
                std::size_t size, std::uint64_t offset)
{
    ++p.pes_count;
    if (size <= PES_FLAGS || !has_optional_pes_header(pes[PES_STREAM_ID]))
        return;
    unsigned pts_dts_flags = pes[PES_FLAGS] >> 6;
    if (!(pts_dts_flags & 2) || size < PES_PTS + PES_TIMESTAMP_SIZE)
        return;
    ++p.pts_count;
    bool has_dts = pts_dts_flags == 3 && size >= PES_DTS + PES_TIMESTAMP_SIZE;
    if (has_dts)
        ++p.dts_count;
    std::uint64_t pts = timestamp_of(pes + PES_PTS);
    int reference = s.reference_clock;
    int own = program_clock(s, pid);
    if (own == reference) {
        occurrence(s, reference, offset, OCC_PTS | OCC_PTS_PCR, pid, pts);
    } else {
        occurrence(s, reference, offset, OCC_PTS, pid, pts);
        if (own >= 0)
            occurrence(s, own, offset, OCC_PTS_PCR, pid, pts);
    }
    if (has_dts && own >= 0 && (s.plot || s.recent))  // only the pictures take the DTS
        occurrence(s, own, offset, OCC_DTS_PCR, pid, timestamp_of(pes + PES_DTS));
}

void examine(stream_state &s, const packet_in &in)
{
    const unsigned char *packet = in.data;
    std::uint64_t offset = in.offset;
    s.packet_arrival_known = in.arrival_known && s.arrival.source != ARRIVAL_NONE;
    if (s.packet_arrival_known && (!in.same_stamp || !s.arrival.started))
        s.packet_arrival_ns = arrival_stamp(s.arrival, in.arrival);
    ++s.packets;
    packet_header h = decode_packet_header(packet + 1);
    pid_state &p = pid_entry(s, h.PID);
    ++p.packets;
    if (h.transport_error_indicator) {
        // Nothing in a damaged packet can be trusted, not even its PID's
        // counter: the next packet of the PID starts the count again.
        ++p.tei;
        record_event(s, Transport_error, offset, h.PID, DETAIL_TEI);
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
    if (pid_beyond(s, p)) [[unlikely]]
        return;  // past the pool of the feed: counted together, not checked per PID
    if (p.references & REFERENCE_ES) {
        referenced_packet(s, p, offset);
    } else if (p.references == 0 && p.episode == EPISODE_NONE && h.PID >= FIRST_UNRESERVED_PID &&
               !(p.role & ROLE_PMT)) {
        unreferenced_packet(s, h.PID, offset);
    }
    if (continuity_check(s, p, h, has_payload, discontinuity, offset))
        return;
    if (has_pcr)
        pcr_arrives(s, p, h.PID, in, pcr, discontinuity);
    if (!has_payload || payload_start >= TS_PACKET_SIZE)
        return;
    if (scrambled) {
        drop_section(s, h.PID);
        return;
    }
    const unsigned char *payload = packet + payload_start;
    std::size_t size = TS_PACKET_SIZE - payload_start;
    if (p.section_slot >= 0)
        feed_sections(s, h.PID, payload, size, h.payload_unit_start_indicator, offset);
    else if (h.payload_unit_start_indicator && size >= 4 && payload[0] == 0 && payload[1] == 0 &&
             payload[2] == 1)
        pes_starts(s, p, h.PID, payload, size, offset);
}

}  // namespace

void examine_packet(stream_state &s, const packet_in &packet)
{
    examine(s, packet);
    if (s.packet_end_heard)
        publish(s, finding{.kind = FOUND_PACKET_DONE, .e = nullptr});
}

void examine_datagram(stream_state &s, std::int64_t arrival_ns, bool rtp, const rtp_in &h, unsigned ts_packets)
{
    network_state &n = s.network;
    std::uint64_t delay_factors = n.mdi.df_intervals;
    network_datagram(n, arrival_ns, rtp, h, ts_packets);
    // One datagram closes at most one interval that had TS packets.
    if (n.mdi.df_intervals != delay_factors)
        publish(s, finding{.kind = FOUND_DELAY_FACTOR, .delay_factor_ms = n.mdi.last_df_ms});
}

void sync_loss(stream_state &s, std::uint64_t offset, std::uint64_t length)
{
    s.skipped_bytes += length;
    record_event(s, TS_sync_loss, offset, NO_EVENT_PID, DETAIL_SKIPPED_BYTES, std::int64_t(length));
}

