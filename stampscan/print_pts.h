// Printing of 90 kHz clock values (PCR base, PTS, DTS, ESCR base).
#pragma once

#include <cstdint>

constexpr std::uint64_t TICKS_PER_MILLISECOND = 90;
constexpr std::uint64_t TICKS_PER_SECOND = 90000;
constexpr std::uint64_t TICKS_PER_MINUTE = 5400000;
constexpr std::uint64_t TICKS_PER_HOUR = 324000000;

// Writes the tick count in hexadecimal and as h:mm:ss.mmm to standard
// output; a non-zero newline flag ends the line. Any 64-bit value is printed
// unchanged: the hours are never wrapped at 24.
void print_pts(std::uint64_t value, int newline);
