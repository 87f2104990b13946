// Output layer: the picture of tscheck --svg, drawn from the columns that
// the record layer kept (plot.h).
#pragma once

#include "state.h"

#include <cstdint>
#include <cstdio>

// One self-contained SVG document of the stream read so far.
void write_svg(const stream_state &s, std::FILE *out);

// The picture of the last minutes (1 to 60) of s's ring (recent.h), drawn
// as write_svg draws a run. realtime_now_ns: CLOCK_REALTIME now. A live
// stream's picture ends there, so a silence up to now shows; a file's or a
// capture's ends at its latest column. s without a ring (no --metrics) or
// with nothing in it yet gives a picture that says so.
void write_recent_svg(const stream_state &s, unsigned minutes, std::int64_t realtime_now_ns, std::FILE *out);

// The width in pixels the picture takes text to need at font_size, bold or
// not: more than it takes in the usual sans-serif fonts. The picture keeps
// its words inside by this measure, shortened with an ellipsis or, for a
// panel's note, wrapped onto a second line.
double svg_text_width(const char *text, double font_size, bool bold);
