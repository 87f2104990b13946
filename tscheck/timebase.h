// Stream time from the PCRs. Between two consecutive PCRs of a clock, time
// runs linearly with the byte offset; an occurrence that needs a time waits
// in its clock until the PCR after it arrives, and is then handed on with
// its time, or without one where the interval is discontinuous.
#pragma once

#include "stream.h"

// The clock of the PCRs of a PID, set up on first use; -1 when all
// MAX_CLOCKS are taken.
int clock_of_pid(stream_state &s, std::uint16_t pid);

// A PCR of a clock's PID, in the packet at offset: settles the occurrences
// that waited for it.
void clock_pcr(stream_state &s, int clock, std::uint64_t offset, std::int64_t pcr,
               bool discontinuity);

// Something at offset that needs the time of clock (-1: no clock, so no
// time); handed to deliver_occurrence at once or when the next PCR comes.
void note_occurrence(stream_state &s, int clock, std::uint64_t offset, unsigned kinds,
                     std::uint16_t pid, std::uint64_t value);

// The clock of a PES PID's program: the program's PCR PID, or for a PID in
// no PMT the only PCR PID of the stream; -1 when there is none.
int program_clock(stream_state &s, std::uint16_t pid);
