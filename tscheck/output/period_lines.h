// Output layer: the lines of tscheck --every, written and flushed as each
// period closes, in JSON Lines or as one line of text.
#pragma once

#include "periods.h"
#include "state.h"

#include <cstdio>

// The line of a period, to standard output, flushed.
void write_period_line(const stream_state &s, const period_line &line);

// Why no period can close: "no PCR yet", or since which offset the clock
// has not gone on. Written at most once per ten seconds of wall time.
void write_no_clock_line(const stream_state &s, std::FILE *out);
