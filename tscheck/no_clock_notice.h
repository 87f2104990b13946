// The top of tscheck, for --every on a live input (standard input that is
// not a capture, or --udp): a timer on the loop that tells a watcher, at
// least every NO_CLOCK_NOTICE_NS, that no period can close because the
// stream's clock has not gone on, whether bytes come or not.
#pragma once

#include "state.h"

#include <cstdint>

constexpr std::int64_t NO_CLOCK_NOTICE_NS = 10'000'000'000;

// Registers the notice on the loop, first due a notice time from now.
void no_clock_notice_start(const stream_state &s);

// No more notices (a capture was told from the first bytes).
void no_clock_notice_stop();
