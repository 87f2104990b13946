// Output layer: the picture of tscheck --svg, drawn from the columns that
// the record layer kept (plot.h).
#pragma once

#include "state.h"

#include <cstdio>

// One self-contained SVG document of the stream read so far.
void write_svg(const stream_state &s, std::FILE *out);

// The width in pixels the picture takes text to need at font_size, bold or
// not: more than it takes in the usual sans-serif fonts. The picture keeps
// its words inside by this measure, shortened with an ellipsis or, for a
// panel's note, wrapped onto a second line.
double svg_text_width(const char *text, double font_size, bool bold);
