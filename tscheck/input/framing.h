// Input layer, a source: transport packets framed from a byte stream. With
// 188-byte packets, as the other programs frame them: a packet starts at
// any sync byte and takes the 187 bytes after it; the bytes before a sync
// byte are a run of sync loss. With 192, 204 and 208 bytes, from the first
// sync of the five that acquired sync, the next sync byte is expected a
// packet size after the last; any other byte there starts a hunt for one.
// Kept apart from the read loop, so that the fuzz target drives the same
// framing on bytes in memory.
#pragma once

#include "detect.h"
#include "state.h"

#include <cstddef>
#include <cstdint>

// What the framing carries from one buffer to the next.
struct framing {
    std::uint64_t base;        // input offset of the first byte of the next buffer
    std::uint64_t run_offset;  // first byte of the run of sync loss in progress
    std::uint64_t run_length;  // 0 when no run is in progress

    // 192, 204 and 208 bytes only.
    input_format format;
    bool locked;               // the next sync byte is expected at next
    std::uint64_t next;        // input offset of the next expected sync byte
    std::uint64_t position;    // of the next packet in the 188-byte stream of the packets
};

// Sets up the framing of a stream of format (a TS format); first_sync as
// detect_format found it, or NO_FIRST_SYNC to hunt for it (a forced format).
constexpr std::uint64_t NO_FIRST_SYNC = ~std::uint64_t(0);
// The state learns the format, and with 192-byte packets that their
// prefixes stamp their arrival.
void framing_init(stream_state &s, framing &f, input_format format, std::uint64_t first_sync);

// Examines every whole packet in data and counts the bytes skipped before
// sync bytes; returns the bytes used up. The rest, less than a packet (and
// with 192 the 4 bytes before its sync byte), is to be handed in again at
// the front of the next buffer, followed by the input after it.
std::size_t frame_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size);

// The input ended with left bytes not used up: ends the run of sync loss in
// progress and notes a stream cut inside a packet.
void frame_end(stream_state &s, framing &f, const unsigned char *data, std::size_t left);
