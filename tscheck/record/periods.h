// Record layer: the periods of tscheck --every, counted on stream time. The
// time base says where the reference clock stands; a period ends before the
// packet of the first PCR at or past its end. Which periods are due is kept
// here; their lines are written by the output layer.
#pragma once

#include "state.h"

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

// The reference clock stands at stream_time at the PCR in the packet at
// offset, reached by a continuous step or not: periods that end there are due.
void periods_clock_advanced(stream_state &s, std::uint64_t offset, std::int64_t stream_time,
                            bool continuous);

// The next period that is due, in line; false when none is (left) due. A
// step of the clock may pass more than one end: each period gets its line,
// the later ones empty.
bool next_due_period(stream_state &s, period_line &line);

// The open period up to the end of the input.
period_line last_period_line(const stream_state &s);

// The line of a period has been written: the next period starts empty;
// advance for a period that closed at its end, not for the last one.
void period_written(stream_state &s, const period_line &line, bool advance);
