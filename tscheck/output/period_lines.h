// Output layer: the lines of tscheck --every, written and flushed as each
// period's report is taken from the queue, in JSON Lines or as one line of
// text.
#pragma once

#include "period_types.h"
#include "state.h"

#include <cstdio>

// The line of a closed period, to standard output, flushed.
void write_period_line(const stream_state &s, const period_report &r);

// Why no period can close: "no PCR yet", or since which offset the clock
// has not gone on. Written at most once per ten seconds of wall time.
void write_no_clock_line(const stream_state &s, std::FILE *out);
