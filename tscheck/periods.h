// Periodic reports for watching a live stream: counts per period of stream
// time, written and flushed as each period closes, in JSON Lines or as one
// line of text.
#pragma once

#include "stream.h"

#include <cstdio>

// One period as written: stream times in ticks, offsets of its first byte
// and of the byte after it.
struct period_line {
    bool from_known;
    std::int64_t from;
    bool to_known;
    std::int64_t to;
    std::uint64_t offset_from, offset_to;
};

// Turns periodic reports on, with periods of length ticks and room for the
// first event_capacity events of each; false when memory could not be had.
bool periods_init(stream_state &s, std::int64_t length, bool json, std::size_t event_capacity);

// An event, counted in the open period, or in the one that the packet being
// examined falls in.
void period_event(stream_state &s, const event &e);

// Around the examination of each packet: its events wait until it is
// known whether a PCR in it ends periods.
void begin_packet(stream_state &s, std::uint64_t offset);
void end_packet(stream_state &s);

// The reference clock stands at stream_time at the PCR in the packet at
// offset, reached by a continuous step or not: periods that end there are due.
void periods_clock_advanced(stream_state &s, std::uint64_t offset, std::int64_t stream_time,
                            bool continuous);

// At the end of input: the due periods and the last, partial one.
void close_last_period(stream_state &s);

// Why no period can close: "no PCR yet", or since which offset the clock
// has not gone on. Written at most once per ten seconds of wall time.
void write_no_clock_line(const stream_state &s, std::FILE *out);
