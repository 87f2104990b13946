// Analysis layer: the service information of ETSI EN 300 468 read from
// whole sections: SDT actual and other, EIT present/following actual, NIT
// actual, TDT and TOT, into si_state. The section comes with its CRC_32
// already found good (where it has one); only current sections
// (current_next_indicator 1) are taken.
#pragma once

#include "si.h"

#include <cstddef>
#include <cstdint>

// The PIDs that carry them.
constexpr std::uint16_t NIT_PID = 0x0010;
constexpr std::uint16_t SDT_PID = 0x0011;
constexpr std::uint16_t EIT_PID = 0x0012;
constexpr std::uint16_t TDT_PID = 0x0014;

// Sets si up empty, its text tables opened (default_charset as
// text_tables_open takes it). False when default_charset cannot be opened.
bool si_open(si_state &si, const char *default_charset);
void si_close(si_state &si);

// The table of strings without a selector, for --charset; false when the C
// library does not convert it (the table before stays).
bool si_set_charset(si_state &si, const char *charset);

// Forgets what was decoded; the text tables stay open.
void si_reset(si_state &si);

// The wall-clock time at which the section's last packet arrived, when a
// capture or a live feed tells it.
struct si_arrival {
    bool known;
    std::int64_t utc_ns;  // since 1970-01-01 00:00:00 UTC
};

// A whole section of pid, total bytes from table_id on.
void si_section(si_state &si, std::uint16_t pid, const unsigned char *d, std::size_t total, si_arrival arrival);
