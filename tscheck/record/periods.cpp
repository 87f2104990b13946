// Record layer: see periods.h.
#include "periods.h"

#include <cstdlib>
#include <cstring>

namespace {

// The first period has no start time when packets came before any PCR.
bool from_known(const period_state &p) { return p.closed != 0 || !p.began_without_clock; }

}  // namespace

bool periods_init(stream_state &s, std::int64_t length, bool json, std::size_t event_capacity)
{
    period_state &p = s.periods;
    p.enabled = true;
    p.json = json;
    p.length = length;
    // One entry is allocated even for a capacity of 0, since calloc of nothing may return null and
    // would read as a failure here. The capacity stored below stays 0.
    p.events.entries = static_cast<event *>(std::calloc(event_capacity ? event_capacity : 1, sizeof(event)));
    p.events.capacity = event_capacity;
    return p.events.entries != nullptr;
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
        // Periods lie on multiples of length, not on the first PCR: with length 100 and a first
        // time of 250, index is 2 and the open period runs from 200 to 300.
        p.index = std::uint64_t(stream_time / p.length);
        return;
    }
    if (stream_time >= std::int64_t(p.index + 1) * p.length) {
        p.close_due = true;
        p.close_offset = offset;
        p.close_time = stream_time;
    }
}

bool next_due_period(stream_state &s, period_line &line)
{
    period_state &p = s.periods;
    // close_due stays set after a line is given, so period_written must advance the index before
    // the next call, or the same period comes back. With length 100, index 2 and a close_time of
    // 520, the lines are 200 to 300, 300 to 400 and 400 to 500; then the end is 600 and the flag
    // is cleared.
    if (p.close_due && p.close_time >= std::int64_t(p.index + 1) * p.length) {
        line = period_line{from_known(p), std::int64_t(p.index) * p.length, true,
                           std::int64_t(p.index + 1) * p.length, p.offset_from, p.close_offset};
        return true;
    }
    p.close_due = false;
    return false;
}

period_line last_period_line(const stream_state &s)
{
    const period_state &p = s.periods;
    bool to_known = p.clock_started && s.reference_clock >= 0;
    return period_line{p.clock_started && from_known(p), std::int64_t(p.index) * p.length, to_known,
                       to_known ? s.clocks[s.reference_clock].stream_time : 0, p.offset_from,
                       // In a capture or a feed, offsets are into the flow's TS packets.
                       s.networked ? s.packets * 188 : s.bytes};
}

void period_written(stream_state &s, const period_line &line, bool advance)
{
    period_state &p = s.periods;
    std::memset(p.counts, 0, sizeof p.counts);
    p.events.size = 0;
    // The next period starts at the byte where this one ended. When one step passes several ends,
    // the later lines share close_offset and so span no bytes.
    p.offset_from = line.offset_to;
    ++p.closed;
    if (advance)
        ++p.index;
}
