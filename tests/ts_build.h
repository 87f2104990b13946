// Builds transport packets for tests from named header, adaptation field
// and PES fields, so that every crafted byte says what it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

using bytes = std::string;

constexpr char SYNC = 0x47;

struct packet_fields {
    std::uint16_t pid = 0x100;
    bool transport_error_indicator = false;
    bool payload_unit_start_indicator = false;
    bool transport_priority = false;
    std::uint8_t transport_scrambling_control = 0;
    bool adaptation_field = false;  // adaptation_field_control bit 0x20
    bool payload = true;            // adaptation_field_control bit 0x10
    std::uint8_t continuity_counter = 0;
    // Adaptation field bytes after its length byte: the flags byte first.
    bytes adaptation;
    // adaptation_field_length as written to byte 4; by default the field is
    // stuffed so that the payload ends at the last packet byte.
    std::optional<std::uint8_t> adaptation_field_length;
    bytes payload_bytes;
    char fill = '\xFF';  // stuffing and whatever else is left over
};

// One whole 188-byte packet; bytes that do not fit are cut off.
bytes make_packet(const packet_fields &f);

// The 6 bytes of a PCR: 33-bit base, reserved bits set, 9-bit extension.
bytes pcr_field(std::uint64_t base, std::uint16_t extension = 0);

// An adaptation field (without its length byte) that carries a PCR.
bytes adaptation_with_pcr(std::uint64_t base, std::uint16_t extension = 0);

// The 5 bytes of a PTS or DTS with the given 4-bit prefix; marker bits set
// unless markers is false.
bytes timestamp_field(std::uint8_t prefix, std::uint64_t value, bool markers = true);

// The 6 bytes of an ESCR: reserved bits, base, extension, marker bits.
bytes escr_field(std::uint64_t base, std::uint16_t extension = 0);

struct pes_fields {
    std::uint8_t stream_id = 0xE0;
    std::optional<std::uint64_t> pts;
    std::optional<std::uint64_t> dts;
    std::optional<std::uint64_t> escr_base;
    std::uint16_t escr_extension = 0;
    std::uint8_t other_flags = 0;  // the five flags of bits 0x1F
    bytes start_code = bytes("\x00\x00\x01", 3);
};

// A PES header: start code, stream_id, length 0, the two flags bytes,
// PES_header_data_length, then PTS, DTS and ESCR as flagged.
bytes pes_header(const pes_fields &f);

// A PES header whose PTS_DTS_flags and ESCR_flag are given as raw bits of
// the second flags byte; time stamp fields follow for each flag set.
bytes pes_header_raw_flags(std::uint8_t stream_id, std::uint8_t flags, std::uint64_t pts,
                           std::uint64_t dts, std::uint64_t escr_base);

bytes repeat(const bytes &b, int times);
