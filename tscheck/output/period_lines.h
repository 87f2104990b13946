// Output layer: the lines of tscheck --every, written and flushed as each
// period closes, in JSON Lines or as one line of text.
#pragma once

#include "state.h"

#include <cstdio>

// The lines of the periods that are due, to standard output.
void write_due_periods(stream_state &s);

// At the end of input: the due periods and the last, partial one.
void close_last_period(stream_state &s);

// Why no period can close: "no PCR yet", or since which offset the clock
// has not gone on. Written at most once per ten seconds of wall time.
void write_no_clock_line(const stream_state &s, std::FILE *out);
