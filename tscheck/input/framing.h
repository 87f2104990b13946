// Input layer, a source: packets framed as the other programs frame them: a
// packet starts at any sync byte and takes the 187 bytes after it; the bytes
// before a sync byte are a run of sync loss. Kept apart from the read loop,
// so that the fuzz target drives the same framing on bytes in memory.
#pragma once

#include "state.h"

#include <cstddef>
#include <cstdint>

// What the framing carries from one buffer to the next.
struct framing {
    std::uint64_t base;        // input offset of the first byte of the next buffer
    std::uint64_t run_offset;  // first byte of the run of sync loss in progress
    std::uint64_t run_length;  // 0 when no run is in progress
    bool paused;               // frame_buffer stopped for periods that are due
};

// Examines every whole packet in data and counts the bytes skipped before
// sync bytes; returns the bytes used up. The rest, less than a packet and
// starting with a sync byte, is to be handed in again at the front of the
// next buffer, followed by the input after it.
// Stops early, with paused set, after a packet that makes periods due: the
// caller writes their lines, calls packet_release and hands in the rest.
std::size_t frame_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size);

// The input ended with left bytes not used up: ends the run of sync loss in
// progress and notes a stream cut inside a packet.
void frame_end(stream_state &s, framing &f, std::size_t left);
