// Record layer: events and their counts for the whole stream. Every check
// of the analysis records its offending occurrences with record_event
// (publish.h), which counts them here, keeps each if it is among the first
// by offset, and publishes it to the listeners. Nothing here calls up.
#pragma once

#include "state.h"

extern const char *const CHECK_NAMES[CHECK_COUNT];
extern const char *const CHECK_CLAUSES[CHECK_COUNT];  // "1.1" ...
extern const std::uint8_t CHECK_PRIORITIES[CHECK_COUNT];  // 1, 2 or 3

// The check of a name as the reports write it; -1 for none.
int check_of_name(const char *name, std::size_t length);

// Places e in its datagram, counts it and keeps it if it is among the
// first by offset.
void count_event(stream_state &s, event &e);

// Keeps e in l if it is among the first l.capacity events by offset.
// Inline, as most events come after all those of a full list.
void insert_event(event_list &l, const event &e);
inline void keep_event(event_list &l, const event &e)
{
    if (l.size == l.capacity && (l.size == 0 || e.offset >= l.entries[l.size - 1].offset))
        return;
    insert_event(l, e);
}

bool any_event(const stream_state &s);
// An event of a check of priority fail_on or higher (1 is the highest)
// that is not among the ignored (bit c for check c): the exit status 1.
bool any_failing_event(const stream_state &s, unsigned fail_on, std::uint32_t ignored);

// A datagram of a capture or live feed whose first TS packet is at offset.
void note_datagram(stream_state &s, std::uint64_t offset, std::uint64_t frame, std::int64_t arrival_ns);
