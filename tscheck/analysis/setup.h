// Analysis layer: the stream state set up once before any input, made
// ready for another stream, and given back. The analysis owns this because
// a fresh state already reads the sections of the PIDs that carry tables.
#pragma once

#include "state.h"

// Sets up a state for a new stream with room for the first event_capacity
// events; false when memory for it could not be had.
bool stream_state_init(stream_state &s, std::size_t event_capacity);

// Sets up an initialised state for another stream, keeping its memory, its
// room for events, its periods as periods_init set them and its picture.
void stream_state_reset(stream_state &s);

// Gives back what stream_state_init, periods_init and plot_create took.
void stream_state_free(stream_state &s);
