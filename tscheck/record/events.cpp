// Record layer: see events.h.
#include "events.h"

#include <cstring>

const char *const CHECK_NAMES[CHECK_COUNT] = {
    "TS_sync_loss",       "PAT_error", "Continuity_count_error",
    "PMT_error",          "PID_error", "Transport_error", "CRC_error",
    "PCR_repetition_error", "PCR_discontinuity_indicator_error", "PCR_accuracy_error",
    "PTS_error",          "CAT_error",
    "NIT_actual_error",   "NIT_other_error", "SI_repetition_error", "Unreferenced_PID",
    "SDT_actual_error",   "SDT_other_error", "EIT_actual_error", "EIT_other_error",
    "EIT_PF_error",       "RST_error", "TDT_error",
};

const char *const CHECK_CLAUSES[CHECK_COUNT] = {
    "1.1", "1.3", "1.4", "1.5", "1.6", "2.1", "2.2", "2.3a", "2.3b", "2.4", "2.5", "2.6",
    "3.1a", "3.1b", "3.2", "3.4a", "3.5a", "3.5b", "3.6a", "3.6b", "3.6c", "3.7", "3.8",
};

const std::uint8_t CHECK_PRIORITIES[CHECK_COUNT] = {
    1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
};

int check_of_name(const char *name, std::size_t length)
{
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        if (std::strlen(CHECK_NAMES[c]) == length && std::memcmp(CHECK_NAMES[c], name, length) == 0)
            return int(c);
    return -1;
}

namespace {

// The frame and arrival of the datagram that carried the packet at offset.
void place_in_datagram(const stream_state &s, event &e)
{
    // Marks ascend by offset from the oldest; the last at or before e.offset.
    const std::size_t oldest = s.mark_count < DATAGRAM_MARKS ? 0 : s.mark_next;
    const auto mark = [&](std::size_t i) -> const datagram_mark & { return s.marks[(oldest + i) % DATAGRAM_MARKS]; };
    // An event is of the packet being examined or settled a PCR interval
    // late: of the newest datagrams. So the search gallops back from the
    // newest, and touches only the few marks in between, not the ring.
    std::size_t hi = s.mark_count - 1, lo = hi;  // in ring order from the oldest
    for (std::size_t step = 1; mark(lo).offset > e.offset; step *= 2) {
        if (lo == 0)
            return;  // older than every mark kept
        hi = lo;
        lo = lo > step ? lo - step : 0;
    }
    while (hi - lo > 1) {  // mark(lo) at or before e.offset, mark(hi) after
        std::size_t mid = (lo + hi) / 2;
        if (mark(mid).offset <= e.offset)
            lo = mid;
        else
            hi = mid;
    }
    e.frame = mark(lo).frame;
    e.arrival_ns = mark(lo).arrival_ns;
}

}  // namespace

void note_datagram(stream_state &s, std::uint64_t offset, std::uint64_t frame, std::int64_t arrival_ns)
{
    s.marks[s.mark_next] = datagram_mark{offset, frame, arrival_ns};
    s.mark_next = (s.mark_next + 1) % DATAGRAM_MARKS;
    if (s.mark_count < DATAGRAM_MARKS)
        ++s.mark_count;
}

void insert_event(event_list &l, const event &e)
{
    // Events mostly come in order of offset; those settled at a later PCR
    // may come behind and are put in their place.
    std::size_t at = l.size;
    while (at > 0 && l.entries[at - 1].offset > e.offset)
        --at;
    std::size_t moved = (l.size == l.capacity ? l.size - 1 : l.size) - at;
    std::memmove(l.entries + at + 1, l.entries + at, moved * sizeof(event));
    l.entries[at] = e;
    if (l.size < l.capacity)
        ++l.size;
}

void count_event(stream_state &s, event &e)
{
    if (s.counts[e.check]++ == 0 || e.offset < s.first_offset[e.check])
        s.first_offset[e.check] = e.offset;
    if (s.mark_count)
        place_in_datagram(s, e);
    keep_event(s.events, e);
}

bool any_event(const stream_state &s)
{
    for (std::uint64_t n : s.counts)
        if (n != 0)
            return true;
    return false;
}

bool any_failing_event(const stream_state &s, unsigned fail_on, std::uint32_t ignored)
{
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        if (s.counts[c] != 0 && CHECK_PRIORITIES[c] <= fail_on && !(ignored >> c & 1))
            return true;
    return false;
}
