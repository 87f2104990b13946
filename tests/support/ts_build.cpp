/*
 * Turns named fields into the bytes of transport packets, PES headers and PSI/SI sections. Small
 * field writers return strings that the header, descriptor and body builders join; long_section or
 * a short section wraps a body, and section_packets spreads finished sections over packets.
 * make_packet is where the packets made here get their fixed size. Nothing is kept between calls,
 * and values are mostly masked or written as given, so a caller can also build packets and
 * sections that break the rules.
 */
#include "ts_build.h"

#include <algorithm>

namespace {

constexpr std::size_t PACKET_SIZE = 188;

char byte(unsigned v) { return static_cast<char>(v & 0xFF); }

}  // namespace

// The flags decide only the header bits: payload_bytes are written even when payload is false. A
// given adaptation_field_length is written as it is, and the field is cut or stuffed to that
// length.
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
        // Five bytes go to the header and the length byte itself. An empty payload gives 183, a
        // PES header of 19 bytes gives 164.
        std::size_t length = f.adaptation_field_length
                                 ? *f.adaptation_field_length
                                 : PACKET_SIZE - 5 - f.payload_bytes.size();
        p += byte(length);
        bytes field = f.adaptation.substr(0, length);
        field.resize(length, '\xFF');
        p += field;
    }
    p += f.payload_bytes;
    // resize works both ways: it pads a short packet with fill and cuts a long one to 188 bytes.
    p.resize(PACKET_SIZE, f.fill);
    return p;
}

bytes pcr_field(std::uint64_t base, std::uint16_t extension)
{
    // The base is spread over 8, 8, 8, 8 and 1 bits, then come six reserved bits and the
    // extension's top bit. Base 900000 with extension 0 gives 00 06 DD D0 7E 00.
    return bytes{byte(base >> 25), byte(base >> 17), byte(base >> 9), byte(base >> 1),
                 byte((base & 1) << 7 | 0x7E | ((extension >> 8) & 1)), byte(extension)};
}

bytes adaptation_with_pcr(std::uint64_t base, std::uint16_t extension)
{
    // The flags byte 0x10 sets PCR_flag alone, so the result is 7 bytes long, the least
    // adaptation_field_length that holds a PCR.
    return bytes(1, '\x10') + pcr_field(base, extension);
}

bytes payload_packet(std::uint8_t continuity_counter, std::uint16_t pid)
{
    packet_fields f;
    f.pid = pid;
    f.continuity_counter = continuity_counter;
    return make_packet(f);
}

bytes pcr_packet(const pcr_packet_fields &f)
{
    packet_fields p;
    p.pid = f.pid;
    p.adaptation_field = true;
    p.payload = false;
    p.continuity_counter = f.continuity_counter;
    p.adaptation_field_length = f.adaptation_field_length;
    p.adaptation = adaptation_with_pcr(f.base, f.extension);
    return make_packet(p);
}

bytes timestamp_field(std::uint8_t prefix, std::uint64_t value, bool markers)
{
    // The 33 bits go out as 3, 15 and 15, with a marker bit after each group. Prefix 3 and value
    // 945000 give 31 00 39 D6 D1.
    unsigned m = markers ? 1 : 0;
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
    // flags need not be a legal mix: 0x40 alone writes a DTS with no PTS before it. Bits below
    // 0x20 go into the flags byte but add no fields.
    bytes fields;
    if (flags & 0x80)
        fields += timestamp_field((flags & 0x40) ? 3 : 2, pts);
    if (flags & 0x40)
        fields += timestamp_field(1, dts);
    if (flags & 0x20)
        fields += escr_field(escr_base);
    // The length is given because the leading zero bytes would otherwise end the literal at once.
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
    // The prefix of the PTS field must agree with these flags: 3 when a DTS follows, 2 when it
    // stands alone. other_flags sets bits without adding their fields, so PES_header_data_length
    // counts just the time stamps and ESCR.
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

// The result is written after the data with its highest byte first; run over a section together
// with its good CRC_32, this gives 0.
std::uint32_t section_crc32(const bytes &data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= std::uint32_t(static_cast<unsigned char>(ch)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

bytes long_section(const section_fields &f)
{
    // A given section_length changes the number written, not the bytes that follow. The CRC_32 is
    // taken over the header as written, so it stays good even when the length is false.
    const std::size_t length = f.section_length ? *f.section_length : 5 + f.body.size() + 4;
    bytes s;
    s += byte(f.table_id);
    s += byte(0x80 | 0x30 | ((length >> 8) & 0x0F));  // syntax indicator, reserved bits
    s += byte(length);
    s += byte(f.table_id_extension >> 8);
    s += byte(f.table_id_extension);
    s += byte(0xC0 | (f.version_number & 0x1F) << 1 | (f.current_next_indicator ? 1 : 0));
    s += byte(f.section_number);
    s += byte(f.last_section_number);
    s += f.body;
    std::uint32_t crc = section_crc32(s) ^ (f.good_crc ? 0 : 0xFF);
    s += bytes{byte(crc >> 24), byte(crc >> 16), byte(crc >> 8), byte(crc)};
    return s;
}

bytes pat_body(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &programs)
{
    bytes b;
    for (const auto &[number, pid] : programs)
        b += bytes{byte(number >> 8), byte(number), byte(0xE0 | pid >> 8), byte(pid)};
    return b;
}

bytes pmt_body(std::uint16_t pcr_pid, const std::vector<es_entry> &streams)
{
    bytes b{byte(0xE0 | pcr_pid >> 8), byte(pcr_pid), byte(0xF0), byte(0)};
    for (const es_entry &e : streams) {
        b += bytes{byte(e.stream_type), byte(0xE0 | e.pid >> 8), byte(e.pid),
                   byte(0xF0 | e.descriptors.size() >> 8), byte(e.descriptors.size())};
        b += e.descriptors;
    }
    return b;
}

// Sections are joined into one run of bytes and then cut into packets. Sections of 100 and 200
// bytes make two packets: the first has pointer_field 0 and 183 bytes, including the start of the
// second section, and the other has 117 bytes and stuffing. An empty list gives no packets.
bytes section_packets(std::uint16_t pid, const std::vector<bytes> &sections, std::uint8_t first_cc)
{
    constexpr std::size_t room = PACKET_SIZE - 4;
    bytes all;
    std::vector<std::size_t> starts;
    for (const bytes &section : sections) {
        starts.push_back(all.size());
        all += section;
    }
    bytes packets;
    std::uint8_t cc = first_cc;
    std::size_t next = 0;  // the next section to start
    for (std::size_t at = 0; at < all.size();) {
        packet_fields f;
        f.pid = pid;
        f.continuity_counter = cc++;
        std::size_t take;
        // A pointer_field leaves 183 bytes, so a start at exactly at + 183 has to wait. After a
        // first section of 366 bytes, the second packet takes 183 bytes and one of stuffing, and
        // the next section opens the third packet.
        if (next < starts.size() && starts[next] < at + room - 1) {
            f.payload_unit_start_indicator = true;
            f.payload_bytes = bytes(1, byte(starts[next] - at));  // pointer_field
            take = room - 1;
        } else {
            // A section must not start in a packet without a unit start:
            // stuffing fills the rest instead.
            take = next < starts.size() ? std::min(room, starts[next] - at) : room;
        }
        f.payload_bytes += all.substr(at, take);
        packets += make_packet(f);
        at += take;
        // Passes over the sections that began in this packet; the pointer_field names just the
        // first of them.
        while (next < starts.size() && starts[next] < at)
            ++next;
    }
    return packets;
}

namespace {

constexpr std::int64_t MJD_OF_1970 = 40587;

// Two decimal digits, one in each half byte: 45 becomes 0x45. v has to be below 100.
char bcd(unsigned v) { return byte((v / 10) << 4 | v % 10); }

bytes crc_appended(bytes s, bool good_crc)
{
    std::uint32_t crc = section_crc32(s) ^ (good_crc ? 0 : 0xFF);
    return s + bytes{byte(crc >> 24), byte(crc >> 16), byte(crc >> 8), byte(crc)};
}

bytes short_section(std::uint8_t table_id, const bytes &body)
{
    // The top bit stays clear, which marks the short header. section_length is the size of body,
    // so a CRC_32 to be added later must already be counted in it.
    return bytes{byte(table_id), byte(0x70 | body.size() >> 8), byte(body.size())} + body;
}

}  // namespace

bytes utc_time_field(std::int64_t utc)
{
    // utc is taken as zero or later. 90061 is day 1 and 3661 seconds, which gives 9E 8C 01 01 01.
    std::int64_t days = utc / 86400, seconds = utc % 86400;
    unsigned mjd = unsigned(days + MJD_OF_1970);
    return bytes{byte(mjd >> 8), byte(mjd), bcd(unsigned(seconds / 3600)), bcd(unsigned(seconds / 60 % 60)),
                 bcd(unsigned(seconds % 60))};
}

bytes duration_field(std::uint32_t seconds)
{
    return bytes{bcd(seconds / 3600), bcd(seconds / 60 % 60), bcd(seconds % 60)};
}

bytes descriptor(std::uint8_t tag, const bytes &body) { return bytes{byte(tag), byte(body.size())} + body; }

bytes service_descriptor(std::uint8_t service_type, const bytes &provider, const bytes &name)
{
    return descriptor(0x48, bytes{byte(service_type), byte(provider.size())} + provider + byte(name.size()) + name);
}

bytes short_event_descriptor(const bytes &name, const bytes &text, const bytes &language)
{
    // The language code has no length byte, so it should be three bytes long for the fields after
    // it to stand in their places; a longer one is cut.
    return descriptor(0x4D, language.substr(0, 3) + byte(name.size()) + name + byte(text.size()) + text);
}

bytes network_name_descriptor(const bytes &name) { return descriptor(0x40, name); }

bytes sdt_body(std::uint16_t original_network_id, const std::vector<sdt_service> &services)
{
    bytes b{byte(original_network_id >> 8), byte(original_network_id), byte(0xFF)};
    for (const sdt_service &v : services) {
        std::size_t n = v.descriptors.size();
        b += bytes{byte(v.service_id >> 8), byte(v.service_id), byte(0xFC | 0x01),  // EIT p/f flag
                   byte(v.running_status << 5 | (v.free_ca_mode ? 0x10 : 0) | n >> 8), byte(n)};
        b += v.descriptors;
    }
    return b;
}

bytes eit_body(std::uint16_t transport_stream_id, std::uint16_t original_network_id,
               const std::vector<eit_event> &events)
{
    // segment_last_section_number is fixed at 1 and last_table_id at 0x4E, whatever section the
    // body is put in.
    bytes b{byte(transport_stream_id >> 8), byte(transport_stream_id), byte(original_network_id >> 8),
            byte(original_network_id), byte(1), byte(0x4E)};
    for (const eit_event &e : events) {
        std::size_t n = e.descriptors.size();
        b += bytes{byte(e.event_id >> 8), byte(e.event_id)} + utc_time_field(e.start_utc) + duration_field(e.duration);
        b += bytes{byte(e.running_status << 5 | n >> 8), byte(n)};
        b += e.descriptors;
    }
    return b;
}

bytes nit_body(const bytes &network_descriptors)
{
    std::size_t n = network_descriptors.size();
    return bytes{byte(0xF0 | n >> 8), byte(n)} + network_descriptors + bytes{byte(0xF0), byte(0)};
}

bytes tdt_section(std::int64_t utc) { return short_section(0x70, utc_time_field(utc)); }

bytes tot_section(std::int64_t utc, bool good_crc)
{
    // section_length counts the CRC_32 that follows.
    bytes s = short_section(0x73, utc_time_field(utc) + bytes{byte(0xF0), byte(0)} + bytes(4, '\0'));
    // The four zero bytes served only to make section_length 11; they come off before the CRC_32
    // is taken over the 10 bytes left.
    return crc_appended(s.substr(0, s.size() - 4), good_crc);
}
