// A clean transport stream of any length, made as it is read: one program
// whose PAT and PMT come every 400 ms, a video PID whose packets carry a PCR
// every 40 ms and start a PES with PTS and DTS, and an audio PES every
// 200 ms, at a constant rate of two packets per 40 ms (null packets fill
// in). Continuity counters, PCR, PTS and DTS all run on without a break, so
// a day of stream time has no discontinuity (repeating a file would put one
// at every repeat), and no check counts an event.
#pragma once

#include "run_program.h"
#include "ts_build.h"

#include <cstdint>
#include <functional>

constexpr std::uint16_t SYNTHETIC_PMT_PID = 0x1000;
constexpr std::uint16_t SYNTHETIC_VIDEO_PID = 0x0100;
constexpr std::uint16_t SYNTHETIC_AUDIO_PID = 0x0101;
constexpr double SYNTHETIC_PCR_PERIOD = 0.040;  // seconds
constexpr int SYNTHETIC_TICKS_PER_PSI = 10;       // PAT and PMT every 400 ms
constexpr int SYNTHETIC_TICKS_PER_AUDIO = 5;      // audio PES every 200 ms
constexpr int SYNTHETIC_PACKETS_PER_TICK = 2;

// One packet of the stream as made, before it is written.
struct synthetic_packet {
    std::uint64_t tick;    // 40 ms steps from the start
    double time;           // seconds of stream time since the first PCR
    std::uint16_t pid;
    bytes &packet;         // 188 bytes, open to change
};

struct synthetic_options {
    double seconds = 1.0;       // of stream time
    double first_pcr = 10.0;    // seconds, the value of the first PCR
    // Sees every packet; returns false to leave it out.
    std::function<bool(synthetic_packet &)> edit;
};

// The whole stream at once, for short ones.
bytes synthetic_stream(const synthetic_options &o);

// The stream piece by piece, for run_options::source: long ones never sit
// in memory whole.
byte_source synthetic_source(const synthetic_options &o);
