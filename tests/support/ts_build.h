// Builds transport packets for tests from named header, adaptation field
// and PES fields, so that every crafted byte says what it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A packet of payload only, of 0xFF bytes: nothing for any check of one
// PID's packets in counter order.
bytes payload_packet(std::uint8_t continuity_counter, std::uint16_t pid = 0x100);

struct pcr_packet_fields {
    std::uint16_t pid = 0x100;
    std::uint64_t base = 0;  // in 90 kHz units
    std::uint16_t extension = 0;
    std::uint8_t continuity_counter = 0;
    // adaptation_field_length as written; by default the field fills the
    // packet (183).
    std::optional<std::uint8_t> adaptation_field_length = std::nullopt;
};

// A packet of an adaptation field only, with a PCR: no payload, so its
// continuity counter stays as the last one of its PID.
bytes pcr_packet(const pcr_packet_fields &f);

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

// CRC_32 of PSI sections: polynomial 0x04C11DB7, most significant bit
// first, all ones to start, no final inversion.
std::uint32_t section_crc32(const bytes &data);

struct section_fields {
    std::uint8_t table_id = 0x00;
    std::uint16_t table_id_extension = 1;  // transport_stream_id, program_number ...
    std::uint8_t version_number = 0;
    bool current_next_indicator = true;
    std::uint8_t section_number = 0;
    std::uint8_t last_section_number = 0;
    bytes body;                 // after last_section_number, before the CRC_32
    bool good_crc = true;       // false: the CRC_32 with its last byte flipped
    // section_length as written; by default what the section holds.
    std::optional<std::uint16_t> section_length;
};

// A section with the long header (section_syntax_indicator 1) and CRC_32.
bytes long_section(const section_fields &f);

// The program loop of a PAT: program_number and program_map_PID pairs.
bytes pat_body(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &programs);

struct es_entry {
    std::uint8_t stream_type;
    std::uint16_t pid;
    bytes descriptors;
};

// PCR_PID, an empty program_info, then the elementary streams.
bytes pmt_body(std::uint16_t pcr_pid, const std::vector<es_entry> &streams);

// Packets of pid that carry the sections one after the other, as a
// multiplexer packs them: payload_unit_start_indicator and a pointer_field
// to the first section that starts in a packet, continuity counters from
// first_cc on, 0xFF stuffing after the last section.
bytes section_packets(std::uint16_t pid, const std::vector<bytes> &sections, std::uint8_t first_cc = 0);

// ---- Service information of ETSI EN 300 468.

// UTC_time and start_time: 16 bits of Modified Julian Date, then hours,
// minutes and seconds in BCD; utc in seconds since 1970-01-01 UTC.
bytes utc_time_field(std::int64_t utc);
// A duration of hours, minutes and seconds in BCD.
bytes duration_field(std::uint32_t seconds);

// A descriptor: tag, length, body.
bytes descriptor(std::uint8_t tag, const bytes &body);
// service_descriptor (0x48); the names as their bytes go out, selector and all.
bytes service_descriptor(std::uint8_t service_type, const bytes &provider, const bytes &name);
// short_event_descriptor (0x4D): language, the event's name, its text.
bytes short_event_descriptor(const bytes &name, const bytes &text = "", const bytes &language = "eng");
// network_name_descriptor (0x40).
bytes network_name_descriptor(const bytes &name);

struct sdt_service {
    std::uint16_t service_id = 1;
    std::uint8_t running_status = 4;  // running
    bool free_ca_mode = false;
    bytes descriptors;
};
// After last_section_number: original_network_id, reserved, the services.
bytes sdt_body(std::uint16_t original_network_id, const std::vector<sdt_service> &services);

struct eit_event {
    std::uint16_t event_id = 1;
    std::int64_t start_utc = 0;
    std::uint32_t duration = 0;       // seconds
    std::uint8_t running_status = 4;
    bytes descriptors;
};
// After last_section_number: transport_stream_id, original_network_id,
// segment_last_section_number, last_table_id, the events.
bytes eit_body(std::uint16_t transport_stream_id, std::uint16_t original_network_id,
               const std::vector<eit_event> &events);

// After last_section_number: the network descriptors, an empty transport
// stream loop.
bytes nit_body(const bytes &network_descriptors);

// A TDT (0x70): the short header and UTC_time, no CRC_32.
bytes tdt_section(std::int64_t utc);
// A TOT (0x73): the short header, UTC_time, no descriptors and a CRC_32
// (its last byte flipped when good_crc is false).
bytes tot_section(std::int64_t utc, bool good_crc = true);
