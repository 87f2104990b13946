// Analysis layer: the interval from the last occurrence of something
// repeated to the next, the one measure of every repetition check (the
// PAT, PMTs and PTS of repetition.cpp, the SI sections of si_checks.cpp).
#pragma once

#include "state.h"

// One occurrence of what last tracks at at: counts an interval over limit
// (from the start of the epoch when from_epoch_start and it is the epoch's
// first), unless its absence was counted already; then at is the last.
// c names the SI section for the event (section_key), 0 for none.
void repetition_check(stream_state &s, repetition &last, const instant &at, std::int64_t limit,
                      check_id check, std::uint64_t offset, std::uint16_t pid, bool from_epoch_start,
                      std::int32_t c = 0);
