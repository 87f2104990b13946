// Output layer: the picture of tscheck --svg, drawn from the columns that
// the record layer kept (plot.h).
#pragma once

#include "state.h"

#include <cstdio>

// One self-contained SVG document of the stream read so far.
void write_svg(const stream_state &s, std::FILE *out);
