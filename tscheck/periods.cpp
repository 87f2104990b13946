/*
 * Gathers events into periods of stream time and writes a line as each one ends. Between
 * begin_packet and end_packet, events at or past the packet's offset are held apart, while
 * periods_clock_advanced writes nothing and marks periods as due. end_packet then writes the due
 * lines first and adds the held events afterwards, so events of a packet whose PCR ends a period
 * count in the period that begins there. All state is in s.periods, which periods_init sets up
 * beforehand.
 */
#include "periods.h"

#include "checks.h"
#include "packet.h"
#include "report.h"

#include <cstdlib>
#include <cstring>

namespace {

void write_period(stream_state &s, const period_line &line)
{
    if (s.periods.json)
        write_json_period(s, line, stdout);
    else
        write_text_period(s, line, stdout);
    // A watcher reads each line as it comes.
    std::fflush(stdout);
    // Cleared only once the writers, which are handed s, have returned. The next period starts at
    // the byte where this one ended, so the offsets run on without gap or overlap.
    period_state &p = s.periods;
    std::memset(p.counts, 0, sizeof p.counts);
    p.events.size = 0;
    p.offset_from = line.offset_to;
    ++p.closed;
}

// The first period has no start time when packets came before any PCR.
bool from_known(const period_state &p) { return p.closed != 0 || !p.began_without_clock; }

// Writes the lines of the periods that are due.
void close_periods(stream_state &s)
{
    period_state &p = s.periods;
    p.close_due = false;
    // A step of the clock may pass more than one end: each period gets its
    // line, the later ones empty.
    while (p.close_time >= std::int64_t(p.index + 1) * p.length) {
        // With length 100, index 2 and close_time 510, this writes 200 to 300, 300 to 400 and 400
        // to 500, and leaves index at 5.
        period_line line{from_known(p), std::int64_t(p.index) * p.length, true,
                         std::int64_t(p.index + 1) * p.length, p.offset_from, p.close_offset};
        write_period(s, line);
        ++p.index;
    }
}

}  // namespace

bool periods_init(stream_state &s, std::int64_t length, bool json, std::size_t event_capacity)
{
    period_state &p = s.periods;
    p.enabled = true;
    p.json = json;
    p.length = length;
    // One entry is allocated even for capacity 0: calloc may return null for a zero size, and null
    // must mean failure here.
    p.events.entries = static_cast<event *>(std::calloc(event_capacity ? event_capacity : 1, sizeof(event)));
    p.events.capacity = event_capacity;
    return p.events.entries != nullptr;
}

void period_event(stream_state &s, const event &e)
{
    period_state &p = s.periods;
    if (p.in_packet && e.offset >= p.packet_offset) {
        ++p.packet_counts[e.check];
        p.packet_had_events = true;
        // Past PACKET_EVENTS_MAX an event still counts but is not kept for the list.
        if (p.packet_event_count < PACKET_EVENTS_MAX)
            p.packet_events[p.packet_event_count++] = e;
        return;
    }
    ++p.counts[e.check];
    keep_event(p.events, e);
}

void begin_packet(stream_state &s, std::uint64_t offset)
{
    period_state &p = s.periods;
    p.in_packet = true;
    p.packet_offset = offset;
}

void end_packet(stream_state &s)
{
    period_state &p = s.periods;
    p.in_packet = false;
    if (p.close_due)
        close_periods(s);
    if (!p.packet_had_events)
        return;  // most packets: nothing to move
    p.packet_had_events = false;
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        p.counts[c] += p.packet_counts[c];
        p.packet_counts[c] = 0;
    }
    for (std::size_t i = 0; i < p.packet_event_count; ++i)
        keep_event(p.events, p.packet_events[i]);
    p.packet_event_count = 0;
}

void periods_clock_advanced(stream_state &s, std::uint64_t offset, std::int64_t stream_time,
                            bool continuous)
{
    period_state &p = s.periods;
    if (continuous) {
        ++p.advances;
        p.advance_offset = offset;
    }
    if (!p.clock_started) {
        p.clock_started = true;
        p.began_without_clock = offset != 0;
        // Periods align to stream time 0, not to the first PCR: 250 with length 100 gives index 2,
        // the period from 200 to 300.
        p.index = std::uint64_t(stream_time / p.length);
        return;
    }
    if (stream_time >= std::int64_t(p.index + 1) * p.length) {
        p.close_due = true;
        p.close_offset = offset;
        p.close_time = stream_time;
    }
}

void close_last_period(stream_state &s)
{
    period_state &p = s.periods;
    // Without a clock neither end of the line has a time, only byte offsets.
    bool to_known = p.clock_started && s.reference_clock >= 0;
    period_line line{p.clock_started && from_known(p), std::int64_t(p.index) * p.length, to_known,
                     to_known ? s.clocks[s.reference_clock].stream_time : 0, p.offset_from, s.bytes};
    write_period(s, line);
}

void write_no_clock_line(const stream_state &s, std::FILE *out)
{
    const period_state &p = s.periods;
    if (p.json)
        std::fprintf(out, "{\"no_clock\": {\"offset\": %llu, ", (unsigned long long)s.bytes);
    else
        std::fprintf(out, "no clock at offset %llu: ", (unsigned long long)s.bytes);
    if (p.advances == 0)
        std::fputs(p.json ? "\"reason\": \"no continuous PCR yet\"}}\n" : "no continuous PCR yet\n", out);
    else
        std::fprintf(out, p.json ? "\"reason\": \"no continuous PCR since offset %llu\"}}\n"
                                 : "no continuous PCR since offset %llu\n",
                     (unsigned long long)p.advance_offset);
    std::fflush(out);
}
