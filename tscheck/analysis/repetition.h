// Analysis layer: what is measured on stream time once an occurrence has
// its time: the repetition of the PAT, the PMTs and each PID's PTS, the SI
// sections and the episodes of unreferenced PIDs, and a PTS against its
// program clock. An absence is counted when it happens, by the scan at each
// PCR of the reference clock (absences.h); the occurrence that ends it
// counts nothing more.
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
// a PMT, an SI section (value its section_key).
void note_stream_time(stream_state &s, std::uint64_t offset, unsigned kinds, std::uint16_t pid,
                      std::uint64_t value = 0);
