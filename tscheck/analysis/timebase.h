// Analysis layer: stream time from the PCRs. Between two consecutive PCRs
// of a clock, time runs linearly with the byte offset; an occurrence that
// needs a time waits in its clock until the PCR after it arrives, and is
// then handed back to the caller with its time, or without one where the
// interval is discontinuous. The time base calls no check.
#pragma once

#include "state.h"

// The clock of the PCRs of a PID, set up on first use; -1 when all
// MAX_CLOCKS are taken.
int clock_of_pid(stream_state &s, std::uint16_t pid);

// The occurrences that a PCR settles, and how to time them.
struct settled_occurrences {
    int clock;
    std::uint64_t offset;  // of the PCR's packet
    std::int64_t pcr;
    bool continuous;       // from the clock's last PCR
    std::int64_t difference;
    std::size_t count;     // occurrences waiting in the clock
};

// An occurrence with its time (or without, when at is not timed).
struct timed_occurrence {
    instant at;
    unsigned kinds;
    std::uint16_t pid;
    std::uint64_t value;
    std::uint64_t offset;
};

// A PCR of a clock's PID, in the packet at offset. The caller takes the
// settled occurrences with settled_occurrence, then lets the clock go on
// with clock_advance.
settled_occurrences clock_settle(const stream_state &s, int clock, std::uint64_t offset,
                                 std::int64_t pcr, bool discontinuity);
timed_occurrence settled_occurrence(const stream_state &s, const settled_occurrences &t, std::size_t i);
void clock_advance(stream_state &s, const settled_occurrences &t);

// Something at offset that needs the time of clock (-1: no clock, so no
// time). True when it is settled at once, with its time in at; false when
// it waits in the clock for the next PCR.
bool note_occurrence(stream_state &s, int clock, std::uint64_t offset, unsigned kinds,
                     std::uint16_t pid, std::uint64_t value, instant &at);

// The clock of a PES PID's program: the program's PCR PID, or for a PID in
// no PMT the only PCR PID of the stream; -1 when there is none.
int program_clock(stream_state &s, std::uint16_t pid);
