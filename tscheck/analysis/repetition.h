// Analysis layer: what is measured on stream time once an occurrence has
// its time: the repetition of the PAT, the PMTs and each PID's PTS, a PTS
// against its program clock, and at the end of the stream what stopped
// coming.
#pragma once

#include "state.h"

// An occurrence that needed a time, now with it (or without, when at is
// not timed): the repetition checks and the PTS against the program clock.
void deliver_occurrence(stream_state &s, const instant &at, unsigned kinds, std::uint16_t pid,
                        std::uint64_t value, std::uint64_t offset);

// Something at offset that needs the time of clock: delivered at once when
// the time base can time it now, else when the clock's next PCR comes.
void occurrence(stream_state &s, int clock, std::uint64_t offset, unsigned kinds, std::uint16_t pid,
                std::uint64_t value);

// The reference clock's time for something at offset: the packets of a PAT,
// a PMT.
void note_stream_time(stream_state &s, std::uint64_t offset, unsigned kinds, std::uint16_t pid);

// At the end of the input: a PAT, PMT or PTS that stopped coming more than
// its repetition limit before the end of stream time counts once.
void absence_at_end(stream_state &s);
