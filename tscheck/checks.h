// The ETSI TR 101 290 checks of priority 1 and 2 and the per-PID figures:
// each packet goes through examine_packet, each run of skipped bytes
// through sync_loss, and every offending occurrence becomes one event.
#pragma once

#include "stream.h"

extern const char *const CHECK_NAMES[CHECK_COUNT];
extern const char *const CHECK_CLAUSES[CHECK_COUNT];  // "1.1" ...

// One whole packet, sync byte included, at its offset in the input.
void examine_packet(stream_state &s, const unsigned char *packet, std::uint64_t offset);

// A run of length bytes that were not a sync byte, from offset on.
void sync_loss(stream_state &s, std::uint64_t offset, std::uint64_t length);

// Counts one event and keeps it if it is among the first by offset.
void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a = 0, std::int64_t b = 0, std::int32_t c = 0);

// Keeps e in l if it is among the first l.capacity events by offset.
void keep_event(event_list &l, const event &e);

// An occurrence that needed a time, now with it (or without, when at is
// not timed): the repetition checks and the PTS against the program clock.
void deliver_occurrence(stream_state &s, const instant &at, unsigned kinds, std::uint16_t pid,
                        std::uint64_t value, std::uint64_t offset);

// The reference clock's time for something at offset: the packets of a PAT,
// a PMT, a PTS.
void note_stream_time(stream_state &s, std::uint64_t offset, unsigned kinds, std::uint16_t pid);

// At the end of the input: a PAT, PMT or PTS that stopped coming more than
// its repetition limit before the end of stream time counts once.
void end_of_stream(stream_state &s);

bool any_event(const stream_state &s);
