// Analysis layer: the figures that running sums give only when asked (the
// network figures, the PCR against arrival), worked out into plain fields
// of the state for the outputs to read.
#pragma once

#include "state.h"

// The whole stream's figures, as they stand now.
void settle_figures(stream_state &s);
