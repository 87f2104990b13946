// Analysis layer: the stream state set up once before any input, made
// ready for another stream, and given back. The analysis owns this because
// a fresh state already reads the sections of the PIDs that carry tables.
#pragma once

#include "state.h"

// Sets up a state for a new stream with room for the first event_capacity
// events and a pool of pid_capacity PIDs (PID_COUNT: every PID in its own
// place); false when memory for it could not be had.
bool stream_state_init(stream_state &s, std::size_t event_capacity, unsigned pid_capacity = PID_COUNT);

// Sets up an initialised state for another stream, keeping its memory, its
// room for events and its listeners (each made ready for the new stream).
void stream_state_reset(stream_state &s);

// Gives back what stream_state_init and the listeners' setups took.
void stream_state_free(stream_state &s);
