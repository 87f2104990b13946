// Printing of 90 kHz clock values (PCR base, PTS, DTS, ESCR base).
//
// stampscan forms each report line in one local array and writes it with
// one call: a stdio call per piece costs more than the packet itself. These
// functions append to that line and return its new end.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint64_t TICKS_PER_MILLISECOND = 90;
constexpr std::uint64_t TICKS_PER_SECOND = 90000;
constexpr std::uint64_t TICKS_PER_MINUTE = 5400000;
constexpr std::uint64_t TICKS_PER_HOUR = 324000000;

// Room for one clock value of any 64-bit size and a newline.
constexpr std::size_t CLOCK_TEXT_MAX = 48;
// Room for put_alternate_hex with a width of at most 9.
constexpr std::size_t ALTERNATE_HEX_MAX = 20;

// The tick count in hexadecimal ("%#09lx": "0x" and zero fill to 9
// characters, nine zeros for 0) and as h:mm:ss.mmm, the milliseconds
// truncated; a non-zero newline flag ends the line. Any 64-bit value is
// printed unchanged: the hours are never wrapped at 24.
char *print_pts(char *line, std::uint64_t value, int newline);

// Lower-case hex in the alternate form with zero fill to width ("%#0*x"):
// "0x" and at least width - 2 digits for a non-zero value, width zeros for 0.
char *put_alternate_hex(char *line, std::uint64_t value, int width);
