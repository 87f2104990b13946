/*
 * Turns named header fields into raw stream bytes by shifting and masking each value into place.
 * The PCR, PTS, DTS and ESCR writers return bare fields, which the adaptation and PES header
 * builders wrap. A test then hands those results to make_packet as adaptation or payload_bytes,
 * and it frames them as one packet.
 */
#include "ts_build.h"

namespace {

constexpr std::size_t PACKET_SIZE = 188;

// Keeps the low 8 bits, so callers can pass a shifted value without masking its upper bits.
char byte(unsigned v) { return static_cast<char>(v & 0xFF); }

}  // namespace

bytes make_packet(const packet_fields &f)
{
    bytes p;
    p += SYNC;
    p += byte((f.transport_error_indicator ? 0x80 : 0) | (f.payload_unit_start_indicator ? 0x40 : 0) |
              (f.transport_priority ? 0x20 : 0) | ((f.pid >> 8) & 0x1F));
    p += byte(f.pid);
    p += byte((f.transport_scrambling_control & 3) << 6 | (f.adaptation_field ? 0x20 : 0) |
              (f.payload ? 0x10 : 0) | (f.continuity_counter & 0x0F));
    if (f.adaptation_field) {
        // A 14-byte payload gives 188 - 5 - 14 = 169. An explicit length is written as given, even
        // if it disagrees with the payload.
        std::size_t length = f.adaptation_field_length
                                 ? *f.adaptation_field_length
                                 : PACKET_SIZE - 5 - f.payload_bytes.size();
        p += byte(length);
        bytes field = f.adaptation.substr(0, length);
        field.resize(length, '\xFF');
        p += field;
    }
    p += f.payload_bytes;
    p.resize(PACKET_SIZE, f.fill);
    return p;
}

bytes pcr_field(std::uint64_t base, std::uint16_t extension)
{
    // Base 90000 with extension 0 gives 00 00 AF C8 7E 00.
    return bytes{byte(base >> 25), byte(base >> 17), byte(base >> 9), byte(base >> 1),
                 byte((base & 1) << 7 | 0x7E | ((extension >> 8) & 1)), byte(extension)};
}

bytes adaptation_with_pcr(std::uint64_t base, std::uint16_t extension)
{
    // 0x10 is the PCR_flag alone.
    return bytes(1, '\x10') + pcr_field(base, extension);
}

bytes timestamp_field(std::uint8_t prefix, std::uint64_t value, bool markers)
{
    unsigned m = markers ? 1 : 0;
    // The 33 bits split 3, 15, 15, each group closed by a marker: prefix 2 with 90000 gives 21 00
    // 05 BF 21.
    return bytes{byte(prefix << 4 | ((value >> 30) & 7) << 1 | m), byte(value >> 22),
                 byte(((value >> 15) & 0x7F) << 1 | m), byte(value >> 7),
                 byte((value & 0x7F) << 1 | m)};
}

bytes escr_field(std::uint64_t base, std::uint16_t extension)
{
    return bytes{byte(0xC0 | ((base >> 30) & 7) << 3 | 0x04 | ((base >> 28) & 3)),
                 byte(base >> 20),
                 byte(((base >> 15) & 0x1F) << 3 | 0x04 | ((base >> 13) & 3)),
                 byte(base >> 5),
                 byte((base & 0x1F) << 3 | 0x04 | ((extension >> 7) & 3)),
                 byte((extension & 0x7F) << 1 | 1)};
}

bytes pes_header_raw_flags(std::uint8_t stream_id, std::uint8_t flags, std::uint64_t pts,
                           std::uint64_t dts, std::uint64_t escr_base)
{
    bytes fields;
    // Fields follow the raw bits even in combinations a PES header forbids: 0x40 alone writes a
    // DTS without a PTS.
    if (flags & 0x80)
        fields += timestamp_field((flags & 0x40) ? 3 : 2, pts);
    if (flags & 0x40)
        fields += timestamp_field(1, dts);
    if (flags & 0x20)
        fields += escr_field(escr_base);
    // The explicit 3 is needed because the literal starts with a NUL.
    bytes h("\x00\x00\x01", 3);
    h += byte(stream_id);
    h += bytes(2, '\0');  // PES_packet_length: unbounded
    h += '\x80';          // '10' marker, no other flags
    h += byte(flags);
    h += byte(fields.size());
    return h + fields;
}

bytes pes_header(const pes_fields &f)
{
    // The bits from other_flags are set without adding their fields, so the length byte counts
    // time stamps only, at most 5 + 5 + 6 = 16.
    std::uint8_t flags = (f.pts ? 0x80 : 0) | (f.dts ? 0x40 : 0) | (f.escr_base ? 0x20 : 0) |
                         (f.other_flags & 0x1F);
    bytes fields;
    if (f.pts)
        fields += timestamp_field(f.dts ? 3 : 2, *f.pts);
    if (f.dts)
        fields += timestamp_field(1, *f.dts);
    if (f.escr_base)
        fields += escr_field(*f.escr_base, f.escr_extension);
    bytes h = f.start_code;
    h += byte(f.stream_id);
    h += bytes(2, '\0');
    h += '\x80';
    h += byte(flags);
    h += byte(fields.size());
    return h + fields;
}

bytes repeat(const bytes &b, int times)
{
    bytes r;
    for (int i = 0; i < times; ++i)
        r += b;
    return r;
}
