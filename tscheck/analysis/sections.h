// Analysis layer: PSI and SI sections put together from the payloads of
// their packets: the PAT, CAT and PMTs that tell the programs, and the
// CRC_32 of every section on the PIDs that carry tables.
#pragma once

#include "state.h"

// Reads the sections of pid from now on (a PMT PID once the PAT names it).
void watch_sections(stream_state &s, std::uint16_t pid);

// The payload of a packet of a watched PID.
void feed_sections(stream_state &s, std::uint16_t pid, const unsigned char *payload,
                   std::size_t size, bool payload_unit_start_indicator, std::uint64_t offset);

// Forgets the section in progress on pid: a packet of it was lost or damaged.
void drop_section(stream_state &s, std::uint16_t pid);

// CRC_32 of ISO/IEC 13818-1 Annex A; over a whole section with its CRC_32
// field it is 0.
std::uint32_t crc32_mpeg(const unsigned char *data, std::size_t size);
