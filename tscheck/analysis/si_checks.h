// Analysis layer: the checks of priority 3 of ETSI TR 101 290 on the SI
// sections: a table_id that does not belong on its PID (at the section's
// start), and the repetition of the sections (each whole section timed on
// the reference clock): NIT, SDT and EIT p/f of the actual stream from the
// start of each epoch, TDT, the sections of other streams one by one,
// SI_repetition_error with the limits of ETSI EN 300 468 5.1.4, sections of
// one kind closer than 25 ms, and the EIT p/f sub-tables whose section 0 or
// 1 is missing. Their absences are counted by the scan (absences.h).
#pragma once

#include "state.h"

// Whether pid is one of the SI PIDs checked here (0x0010 to 0x0014).
constexpr bool is_si_pid(std::uint16_t pid) { return pid >= 0x0010 && pid <= 0x0014; }

// A section starts on an SI PID with table_id.
void si_table_id_check(stream_state &s, std::uint16_t pid, std::uint8_t table_id, std::uint64_t offset);

// A whole section of an SI PID, its CRC_32 good where it has one: the
// section_key by which it is timed (on the reference clock, OCC_SI), or 0
// when it is not (stuffing, a table not of its PID, a section not current).
std::uint32_t si_section_key(std::uint16_t pid, const unsigned char *d, std::size_t total);

// Its time: the repetition checks of the section.
void si_section_timed(stream_state &s, const instant &at, std::uint16_t pid, std::uint32_t key,
                      std::uint64_t offset);

// The repetition limit of one section of table_id (EN 300 468 5.1.4), 0
// when it has none that is measured: the EIT schedule's needs event times.
std::int64_t si_interval_max(std::uint8_t table_id);

// The timing of the section key, or nullptr.
si_timing *si_timing_of(si_checks &si, std::uint32_t key);
