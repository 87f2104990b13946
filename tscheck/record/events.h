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

// Counts one event and keeps it if it is among the first by offset;
// returns it, placed in its datagram.
event count_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a, std::int64_t b, std::int32_t c);

// Keeps e in l if it is among the first l.capacity events by offset.
void keep_event(event_list &l, const event &e);

bool any_event(const stream_state &s);
// An event of a check of priority fail_on or higher (1 is the highest)
// that is not among the ignored (bit c for check c): the exit status 1.
bool any_failing_event(const stream_state &s, unsigned fail_on, std::uint32_t ignored);

// A datagram of a capture or live feed whose first TS packet is at offset.
void note_datagram(stream_state &s, std::uint64_t offset, std::uint64_t frame, std::int64_t arrival_ns);
