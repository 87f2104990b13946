// Analysis layer: the figures that running sums give only when asked (the
// network figures, the PCR against arrival), worked out into plain fields
// of the state for the outputs to read.
#pragma once

#include "state.h"

// The whole stream's figures, as they stand now.
void settle_figures(stream_state &s);

// The figures of the period that is closing (its fo_ppm), before its line.
void settle_period_figures(stream_state &s);

// The period has closed: its fo_ppm goes into the drift, and the next
// period is measured from the arrival of the packet that closed it.
void period_figures_closed(stream_state &s);
