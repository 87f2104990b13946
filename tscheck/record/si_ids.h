// Record layer, at the bottom: the PIDs and table_ids of the service
// information (ETSI EN 300 468, 5.1.3), and the CRC_32 that ends a section
// (ISO/IEC 13818-1), named once for the decoders, the checks and the reports.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SECTION_CRC_SIZE = 4;

constexpr std::uint16_t SI_NIT_PID = 0x0010;
constexpr std::uint16_t SI_SDT_PID = 0x0011;  // SDT and BAT
constexpr std::uint16_t SI_EIT_PID = 0x0012;
constexpr std::uint16_t SI_RST_PID = 0x0013;
constexpr std::uint16_t SI_TDT_PID = 0x0014;  // TDT and TOT

constexpr std::uint8_t TABLE_ID_NIT_ACTUAL = 0x40;
constexpr std::uint8_t TABLE_ID_NIT_OTHER = 0x41;
constexpr std::uint8_t TABLE_ID_SDT_ACTUAL = 0x42;
constexpr std::uint8_t TABLE_ID_SDT_OTHER = 0x46;
constexpr std::uint8_t TABLE_ID_BAT = 0x4A;
constexpr std::uint8_t TABLE_ID_EIT_PF_ACTUAL = 0x4E;
constexpr std::uint8_t TABLE_ID_EIT_PF_OTHER = 0x4F;
constexpr std::uint8_t TABLE_ID_EIT_SCHEDULE_LAST = 0x6F;
constexpr std::uint8_t TABLE_ID_TDT = 0x70;
constexpr std::uint8_t TABLE_ID_RST = 0x71;
constexpr std::uint8_t TABLE_ID_ST = 0x72;  // stuffing: allowed on every SI PID, never timed
constexpr std::uint8_t TABLE_ID_TOT = 0x73;
