// Input layer: what the input is, told from its first bytes: a pcap or
// pcapng capture by its magic number, or transport packets of 188, 192,
// 204 or 208 bytes by five sync bytes in a row, as ETSI TR 101 290
// acquires sync.
#pragma once

#include "state.h"

#include <cstddef>
#include <cstdint>

// input_format is in state.h: the reports say which one was read.

// The format that --format names; false for any other word (pcapng is
// not taken: a forced capture is read as pcap, and libpcap tells the two
// apart).
bool format_from_name(const char *name, input_format &f);

// The packet size of a TS format, and its bytes before the sync byte
// (the 4-byte prefix of 192) and after the 188 (the parity of 204 and 208).
unsigned format_packet_size(input_format f);
unsigned format_prefix(input_format f);

// Sync is acquired within the first DETECT_MAX bytes, or not at all: the
// input is then read as 188-byte packets.
constexpr std::size_t DETECT_MAX = 256 * 1024;

enum detect_result : std::uint8_t { DETECT_MORE, DETECT_DONE };

// Looks at the first size bytes of the input (at_end: there are no more).
// DETECT_MORE: more bytes are needed to tell. DETECT_DONE: format holds the
// answer and, for 192, 204 and 208, first_sync the offset of the first of
// the five sync bytes.
detect_result detect_format(const unsigned char *data, std::size_t size, bool at_end,
                            input_format &format, std::uint64_t &first_sync);
