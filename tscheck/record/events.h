// Record layer: events and their counts. Every check of the analysis hands
// its offending occurrences here, and only here: each is counted for the
// whole stream and for the open period, kept if it is among the first by
// offset, and placed in the picture's columns. Nothing here calls up.
#pragma once

#include "state.h"

extern const char *const CHECK_NAMES[CHECK_COUNT];
extern const char *const CHECK_CLAUSES[CHECK_COUNT];  // "1.1" ...

// Counts one event and keeps it if it is among the first by offset.
void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a = 0, std::int64_t b = 0, std::int32_t c = 0);

// Keeps e in l if it is among the first l.capacity events by offset.
void keep_event(event_list &l, const event &e);

bool any_event(const stream_state &s);

// A datagram of a capture or live feed whose first TS packet is at offset.
void note_datagram(stream_state &s, std::uint64_t offset, std::uint64_t frame, std::int64_t arrival_ns);

// Around the examination of each packet with --every: its events wait
// until it is known whether a PCR in it ends periods. packet_end returns
// true when periods are due: their lines are to be written before
// packet_release counts the held events in the period that follows.
void packet_begin(stream_state &s, std::uint64_t offset);
bool packet_end(stream_state &s);
void packet_release(stream_state &s);
