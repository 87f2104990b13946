// Analysis layer: absences seen when they happen. At each PCR of the
// reference clock, everything repeated whose last occurrence in the current
// epoch lies more than its limit back counts one event there, at that
// PCR's offset, once per gap; the gap stays open (ongoing.h) until the
// next occurrence. What must be there from the start (the PAT, NIT, SDT
// and EIT p/f sections 0 and 1 of the actual stream, the TDT) takes the
// epoch's start as an occurrence.
#pragma once

#include "state.h"

// The reference clock's PCR in the packet at offset, its clock advanced.
void absence_scan(stream_state &s, std::uint64_t offset);
