// Faults put into a whole stream of 188-byte packets (a corpus file, the
// sample) by named operations: packets lost, repeated or damaged, PCRs
// removed or shifted, tables left out, a CRC spoiled, PTS taken away. Each
// operation returns how many things it changed, so that a test can make
// sure its fault really landed.
#pragma once

#include "ts_build.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

constexpr std::size_t TS_SIZE = 188;
constexpr std::uint16_t PID_PAT = 0x0000;
constexpr std::uint16_t PID_NULL = 0x1FFF;

// The fields of one packet; p points at its sync byte.
std::uint16_t packet_pid(const unsigned char *p);
bool transport_error(const unsigned char *p);
bool payload_unit_start(const unsigned char *p);
unsigned scrambling_control(const unsigned char *p);
bool has_adaptation_field(const unsigned char *p);
bool has_payload(const unsigned char *p);
unsigned continuity_counter(const unsigned char *p);
// adaptation_field_length, 0 without an adaptation field.
unsigned adaptation_length(const unsigned char *p);
// The adaptation field's flags byte, 0 when it has none.
unsigned adaptation_flags(const unsigned char *p);
bool has_pcr(const unsigned char *p);
// program_clock_reference_base * 300 + extension: 27 MHz ticks.
std::int64_t pcr_value(const unsigned char *p);
// Where the payload starts; TS_SIZE when the packet has none.
std::size_t payload_start(const unsigned char *p);
// The offset in the packet of a PES header that starts here, if one does.
std::optional<std::size_t> pes_start(const unsigned char *p);
// The PTS of the PES header that starts here, if it has one (90 kHz).
std::optional<std::int64_t> pes_pts(const unsigned char *p);

// A whole stream, packet by packet.
std::size_t packet_count(const bytes &stream);
const unsigned char *packet_at(const bytes &stream, std::size_t index);
unsigned char *packet_at(bytes &stream, std::size_t index);

// Indices of the packets of a PID.
std::vector<std::size_t> packets_of(const bytes &stream, std::uint16_t pid);
// The first count packets of a PID in a row, from packet index from on,
// that are all plain: payload in the middle of a PES packet or section, no
// adaptation field, no unit start. Losing them breaks continuity and
// nothing else. Empty when there is no such run.
std::vector<std::size_t> plain_run(const bytes &stream, std::uint16_t pid, std::size_t from,
                                   std::size_t count);
// Indices of the packets of a PID that start a PES packet with a PTS.
std::vector<std::size_t> pts_packets_of(const bytes &stream, std::uint16_t pid);

// Stream time at each packet, as a person would cut it: the last PCR of
// clock_pid at or before the packet, in ms after the first PCR of that PID;
// nothing before the first PCR.
std::vector<std::optional<double>> packet_times_ms(const bytes &stream, std::uint16_t clock_pid);

// Packets lost: count packets from index on.
std::size_t drop_packets(bytes &stream, std::size_t index, std::size_t count = 1);
// Packets lost: those at the given indices, wherever they are.
std::size_t drop_packets_at(bytes &stream, std::vector<std::size_t> indices);
// The same packet sent copies more times right after itself.
std::size_t duplicate_packet(bytes &stream, std::size_t index, std::size_t copies);
// transport_error_indicator set on one packet.
std::size_t set_transport_error(bytes &stream, std::size_t index);
// transport_scrambling_control set to control on the packets at indices.
std::size_t scramble_packets(bytes &stream, const std::vector<std::size_t> &indices,
                             unsigned control = 2);

// The PCRs of pid from from_ms to before to_ms (packet_times_ms of pid)
// taken out by clearing PCR_flag; the packets stay, so continuity does, and
// the PCR bytes become stuffing at the end of the adaptation field.
std::size_t remove_pcrs(bytes &stream, std::uint16_t pid, double from_ms, double to_ms);

// ticks (27 MHz, may be negative) added to every PCR of pid from packet
// index on, modulo the wrap; discontinuity_indicator set on the first one
// shifted when announce is true.
std::size_t shift_pcrs(bytes &stream, std::uint16_t pid, std::size_t index, std::int64_t ticks,
                       bool announce);

// The packets of pid timed from from_ms to before to_ms on clock_pid
// replaced by null packets, as a multiplexer that stopped sending them would
// leave it: the byte positions stay, and the later packets of pid are
// renumbered so that their continuity_counter runs on without a gap.
std::size_t leave_out_packets(bytes &stream, std::uint16_t pid, std::uint16_t clock_pid,
                              double from_ms, double to_ms);

// One byte of the CRC_32 of the nth section (from 0) starting on pid
// flipped. The section must start and end in one packet.
std::size_t spoil_section_crc(bytes &stream, std::uint16_t pid, std::size_t nth);

// PTS_DTS_flags cleared in the PES headers on pid whose PTS lies from
// from_ms to before to_ms after the first PTS of pid; the time stamp bytes
// become stuffing of the header.
std::size_t remove_pts(bytes &stream, std::uint16_t pid, double from_ms, double to_ms);
