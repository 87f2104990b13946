// Test helper: frames and capture files from named fields. A bad literal
// in a test is a fault of the test, so it stops the test program with a
// message rather than building something half right.
#include "net_build.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using byte_vector = std::vector<unsigned char>;

// Ends the program by abort, so callers need no error path and the code after a failed check can
// rely on what was checked.
[[noreturn]] void fail(const char *what, const char *detail)
{
    std::fprintf(stderr, "net_build: %s: %s\n", what, detail ? detail : "(null)");
    std::abort();
}

void put8(byte_vector &b, unsigned v) { b.push_back(static_cast<unsigned char>(v)); }

// Network byte order, high byte first. Bits above the low 16 are dropped: 0x12345 is written as 23
// 45.
void put16(byte_vector &b, unsigned v)
{
    put8(b, v >> 8 & 0xFF);
    put8(b, v & 0xFF);
}

void put32(byte_vector &b, std::uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

void put16_little(byte_vector &b, unsigned v)
{
    put8(b, v & 0xFF);
    put8(b, v >> 8 & 0xFF);
}

void put32_little(byte_vector &b, std::uint32_t v)
{
    put16_little(b, v & 0xFFFF);
    put16_little(b, v >> 16);
}

// Overwrites two bytes that are already there, for a checksum that can be worked out only once the
// bytes around it are in place. Both at and at + 1 must lie inside b.
void set16(byte_vector &b, std::size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v >> 8 & 0xFF);
    b[at + 1] = static_cast<unsigned char>(v & 0xFF);
}

void append(byte_vector &b, const byte_vector &more) { b.insert(b.end(), more.begin(), more.end()); }

// The bytes are in network order, ready to be copied into a header; for version 4 just the first
// four are used.
struct address {
    int version;  // 4 or 6
    unsigned char bytes[16];
};

struct endpoint {
    address ip;
    std::uint16_t port;
};

// A colon anywhere in the text decides for IPv6, anything else is tried as IPv4. Host names are
// not looked up: inet_pton takes numeric addresses only.
address parse_address(const char *text)
{
    if (text == nullptr)
        fail("no address", text);
    address a{};
    if (std::strchr(text, ':')) {
        a.version = 6;
        if (inet_pton(AF_INET6, text, a.bytes) != 1)
            fail("not an IPv6 address", text);
    } else {
        a.version = 4;
        if (inet_pton(AF_INET, text, a.bytes) != 1)
            fail("not an IPv4 address", text);
    }
    return a;
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[2001:db8::1]:4000"
// gives 2001:db8::1 and port 4000. Without the brackets the last group of an address could pass
// for a port, so that form is refused.
endpoint parse_endpoint_text(const char *text)
{
    if (text == nullptr)
        fail("no endpoint", text);
    std::string s = text;
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon + 1 == s.size())
        fail("no port in", text);
    std::string host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        fail("IPv6 address without brackets", text);
    endpoint e{};
    e.ip = parse_address(host.c_str());
    e.port = static_cast<std::uint16_t>(std::strtoul(s.c_str() + colon + 1, nullptr, 10));
    return e;
}

// One's complement sum of 16-bit words, for the IPv4 header and UDP checksums.
std::uint32_t sum_words(const unsigned char *p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    // A last odd byte counts as the high half of a word filled up with zero. When sums are chained
    // through the sum argument, only the last run may therefore have an odd length.
    if (n % 2)
        sum += std::uint32_t(p[n - 1] << 8);
    return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
    // Adding the carries back can make a new carry, hence a loop: 0x1FFFF becomes 0x10000, then 1,
    // and the complement returned is 0xFFFE.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

constexpr std::uint8_t UDP = 17;

// Builds one extension header of type code; next is the type of whatever follows it. Except in
// types 44 and 51, the second byte is the length in units of 8 bytes beyond the first 8, so 0
// means a header of 8 bytes.
byte_vector ipv6_extension(std::uint8_t code, std::uint8_t next, const ip_fields &f)
{
    byte_vector h;
    put8(h, next);
    switch (code) {
    case 0:
    case 60:  // hop-by-hop, destination options: one PadN option of 4 bytes
        put8(h, 0);
        put8(h, 1);
        put8(h, 4);
        put32(h, 0);
        break;
    case 43:  // routing type 0, no segments left
        put8(h, 0);
        put8(h, 0);
        put8(h, 0);
        put32(h, 0);
        break;
    case 44:
        put8(h, 0);
        // The offset counts units of 8 bytes and sits above two reserved bits and the "more
        // fragments" bit: offset 185 (byte 1480) with more to come is written as 0x05C9.
        put16(h, unsigned(f.fragment_offset & 0x1FFF) << 3 | (f.more_fragments ? 1 : 0));
        // The identification is the same in every fragment built here, so fragments with the same
        // addresses belong to one packet.
        put32(h, 0xF00D);
        break;
    case 51:  // (4 + 2) * 4 = 24 bytes: SPI, sequence number, 12 bytes of ICV
        put8(h, 4);
        put16(h, 0);
        put32(h, 0x100);
        put32(h, 1);
        h.resize(24, 0);
        break;
    default:
        // Any other type gets the common 8-byte shape, all zero after the next-header byte.
        h.resize(8, 0);
        break;
    }
    return h;
}

// Lays out the IP header and puts the payload behind it. The version, ihl and length set in f
// replace only the values written in the header; the bytes laid out keep their real sizes, so a
// header can be made to disagree with its packet. Option words and ihl count for IPv4 alone,
// extension headers for IPv6 alone.
byte_vector build_ip(const address &source, const address &destination, std::uint8_t protocol,
                     const byte_vector &payload, const ip_fields &f)
{
    if (source.version != destination.version)
        fail("source and destination families differ", "");
    byte_vector p;
    if (source.version == 4) {
        std::size_t header_length = 20 + 4 * std::size_t(f.ipv4_option_words);
        // The header length is given in 4-byte words: two option words make 28 bytes, so the IHL
        // is 7 and the first byte 0x47.
        put8(p, unsigned(f.version.value_or(4)) << 4 | (f.ihl.value_or(std::uint8_t(header_length / 4)) & 0x0F));
        put8(p, 0);  // DSCP, ECN
        put16(p, f.length.value_or(std::uint16_t(header_length + payload.size())));
        put16(p, 0x1234);  // identification
        put16(p, (f.more_fragments ? 0x2000 : 0) | (f.fragment_offset & 0x1FFF));
        put8(p, f.ttl);
        put8(p, protocol);
        put16(p, 0);  // checksum, below
        p.insert(p.end(), source.bytes, source.bytes + 4);
        p.insert(p.end(), destination.bytes, destination.bytes + 4);
        p.resize(header_length, 1);  // NOP options
        // The sum must be taken here, while p holds the header and nothing else and its checksum
        // field is still zero.
        set16(p, 10, fold(sum_words(p.data(), p.size())));
    } else {
        byte_vector extensions;
        const std::vector<std::uint8_t> &codes = f.ipv6_extension_headers;
        // Each header names the type of the one after it, and the last names the protocol. With
        // codes 0 and 44 before UDP, the IPv6 header says 0, the first extension 44 and the second
        // 17.
        for (std::size_t i = 0; i < codes.size(); ++i)
            append(extensions, ipv6_extension(codes[i], i + 1 < codes.size() ? codes[i + 1] : protocol, f));
        put32(p, std::uint32_t(f.version.value_or(6)) << 28);
        // Unlike the IPv4 total length, this one leaves out the fixed 40-byte header but counts
        // the extensions.
        put16(p, f.length.value_or(std::uint16_t(extensions.size() + payload.size())));
        put8(p, codes.empty() ? protocol : codes.front());
        put8(p, f.ttl);
        p.insert(p.end(), source.bytes, source.bytes + 16);
        p.insert(p.end(), destination.bytes, destination.bytes + 16);
        append(p, extensions);
    }
    append(p, payload);
    return p;
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 by 1000 gives -1, not
// 0. With a positive b, what remains after taking off the whole multiples is then never negative,
// even for times before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void check_index(const std::vector<capture_record> &r, std::size_t index)
{
    if (index >= r.size())
        fail("no such record", std::to_string(index).c_str());
}

// An original_length of 0 means that the frame was not cut, so its own size is the answer.
std::uint32_t original_length(const capture_record &c)
{
    return c.original_length ? c.original_length : std::uint32_t(c.frame.size());
}

// pcapng blocks: type, total length, body padded to 4 bytes, total length.
void put_block(byte_vector &file, std::uint32_t type, const byte_vector &body)
{
    // The total counts the type, both length fields and the padding: a body of 5 bytes takes 8,
    // which makes 20.
    std::uint32_t length = std::uint32_t(12 + (body.size() + 3) / 4 * 4);
    put32_little(file, type);
    put32_little(file, length);
    append(file, body);
    // The outer remainder turns a padding of 4 into 0 when the body already ends on a 4-byte
    // boundary.
    file.resize(file.size() + (4 - body.size() % 4) % 4, 0);
    put32_little(file, length);
}

}  // namespace

// Each packet is a 4-byte header and 184 bytes of filling, 188 in all. The low four bits of the
// last header byte count the packets and return to 0 after 15.
std::vector<unsigned char> null_ts_packets(unsigned count)
{
    byte_vector ts;
    for (unsigned i = 0; i < count; ++i) {
        put8(ts, 0x47);
        put16(ts, 0x1FFF);
        put8(ts, 0x10 | (i & 0x0F));  // payload only
        ts.resize(ts.size() + 184, 0xFF);
    }
    return ts;
}

// Builds the fixed header, the CSRC list, the extension, the payload and the padding in the order
// RTP prescribes. The extension depends on whether extension_words is set, not on its value: a 0
// gives an extension header with no words after it.
std::vector<unsigned char> rtp_datagram(const rtp_fields &f, const std::vector<unsigned char> &ts_packets)
{
    // The padding count has one byte in the packet and the CSRC count four bits; a larger CSRC
    // count would spill into the flags beside it.
    if (f.padding > 255 || f.csrc_count > 15)
        fail("RTP padding or CSRC count out of range", "");
    byte_vector d;
    // The flag follows the padding unless set by hand, so a packet can claim padding it lacks or
    // hide padding it has.
    bool padding_flag = f.padding_flag.value_or(f.padding > 0);
    put8(d, unsigned(f.version) << 6 | (padding_flag ? 0x20 : 0) | (f.extension_words ? 0x10 : 0) | f.csrc_count);
    put8(d, (f.marker ? 0x80 : 0) | (f.payload_type & 0x7F));
    put16(d, f.sequence_number);
    put32(d, f.timestamp);
    put32(d, f.ssrc);
    for (unsigned i = 1; i <= f.csrc_count; ++i)
        put32(d, 0x0C000000 + i);
    if (f.extension_words) {
        put16(d, 0xBEDE);  // profile
        put16(d, *f.extension_words);
        for (unsigned i = 0; i < *f.extension_words; ++i)
            put32(d, 0xE0E0E0E0);
    }
    append(d, ts_packets);
    if (f.padding) {
        // The last padding byte gives the count, itself included: a padding of 4 ends the datagram
        // with 00 00 00 04, unless padding_count puts another number there.
        d.resize(d.size() + f.padding - 1, 0);
        put8(d, f.padding_count.value_or(std::uint8_t(f.padding)));
    }
    return d;
}

std::vector<unsigned char> ip_udp_packet(const udp_fields &f, const std::vector<unsigned char> &payload)
{
    endpoint destination = parse_endpoint_text(f.destination);
    const char *source_text = f.source;
    if (source_text == nullptr)
        source_text = destination.ip.version == 6 ? "[2001:db8::1]:4000" : "10.0.0.1:4000";
    endpoint source = parse_endpoint_text(source_text);
    if (source.ip.version != destination.ip.version)
        fail("source and destination families differ", source_text);
    byte_vector udp;
    std::size_t length = 8 + payload.size();
    put16(udp, source.port);
    put16(udp, destination.port);
    put16(udp, f.udp_length.value_or(std::uint16_t(length)));
    put16(udp, 0);
    append(udp, payload);
    // The pseudo-header: addresses, protocol and UDP length.
    std::size_t address_size = source.ip.version == 4 ? 4 : 16;
    // Addresses have an even number of bytes, so their sums can be chained into that of the UDP
    // header and payload.
    std::uint32_t sum = sum_words(source.ip.bytes, address_size);
    sum = sum_words(destination.ip.bytes, address_size, sum);
    // This is the real length, even when f.udp_length has put another into the UDP header.
    sum += UDP + std::uint32_t(length >> 16) + std::uint32_t(length & 0xFFFF);
    std::uint16_t checksum = fold(sum_words(udp.data(), udp.size(), sum));
    // In UDP a checksum of 0 means that none was made, so a computed 0 is sent as 0xFFFF, which is
    // equal to it in one's complement.
    set16(udp, 6, checksum ? checksum : 0xFFFF);
    return build_ip(source.ip, destination.ip, UDP, udp, f.ip);
}

// The payload goes in as it is, with no transport header or checksum added, which suits fragments
// and protocols other than UDP.
std::vector<unsigned char> ip_packet(const char *source_ip, const char *destination_ip, std::uint8_t protocol,
                                     const std::vector<unsigned char> &payload, const ip_fields &f)
{
    return build_ip(parse_address(source_ip), parse_address(destination_ip), protocol, payload, f);
}

// The IP version is read from the first four bits of the packet, so a version overridden in the IP
// header also changes the EtherType and address family chosen here. The null, loop and raw forms
// have no place for VLAN tags or an EtherType and leave them out.
std::vector<unsigned char> link_frame(link_kind l, const std::vector<unsigned char> &ip, const link_fields &f)
{
    int version = ip.empty() ? 4 : ip[0] >> 4;
    std::uint16_t ethertype = f.ethertype.value_or(version == 6 ? 0x86DD : 0x0800);
    // The type field and the tags after it, as Ethernet, SLL and SLL2 lay
    // them out: each TPID in the type field before its tag.
    byte_vector typed;
    for (const vlan_tag &t : f.vlan_tags) {
        // With one tag of TPID 0x8100, priority 0 and VID 5 before IPv4, the bytes are 81 00 00 05
        // 08 00.
        put16(typed, t.tpid);
        put16(typed, unsigned(t.priority & 7) << 13 | (t.vid & 0x0FFF));
    }
    put16(typed, ethertype);
    bool to_group = false;
    // The size is tested first because the destination address is read from the packet, at byte 16
    // for IPv4 and 24 for IPv6. An IPv4 group starts with the bits 1110: 239 is 0xEF, and its
    // upper half 0xE0.
    if (ip.size() >= 20 && version == 4)
        to_group = (ip[16] & 0xF0) == 0xE0;
    else if (ip.size() >= 40 && version == 6)
        to_group = ip[24] == 0xFF;
    const unsigned char source_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    // IPv4 is family 2 in all these link types, but the number for IPv6 differs between systems:
    // the loop form gets 24, the null forms 30.
    std::uint32_t family = f.address_family.value_or(version == 6 ? (l == link_kind::loop ? 24 : 30) : 2);
    byte_vector frame;
    switch (l) {
    case link_kind::null_le:
        put32_little(frame, family);
        break;
    case link_kind::null_be:
    case link_kind::loop:
        put32(frame, family);
        break;
    case link_kind::ethernet:
        // A group address maps to 01:00:5e + 23 bits (IPv4), 33:33 + 32 bits (IPv6).
        if (to_group && version == 4) {
            put8(frame, 0x01);
            put8(frame, 0x00);
            put8(frame, 0x5E);
            put8(frame, ip[17] & 0x7F);
            put8(frame, ip[18]);
            put8(frame, ip[19]);
        } else if (to_group) {
            put16(frame, 0x3333);
            frame.insert(frame.end(), ip.begin() + 36, ip.begin() + 40);
        } else {
            frame.insert(frame.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x02});
        }
        frame.insert(frame.end(), source_mac, source_mac + 6);
        append(frame, typed);
        break;
    case link_kind::linux_sll:
        put16(frame, to_group ? 2 : 0);  // packet type: multicast or to us
        put16(frame, 1);                 // ARPHRD_ETHER
        put16(frame, 6);
        frame.insert(frame.end(), source_mac, source_mac + 6);
        put16(frame, 0);
        append(frame, typed);
        break;
    case link_kind::linux_sll2:
        // SLL2 has its type field at the very front, so the first two bytes of typed go here and
        // the rest, tag values and inner types, follows the header below.
        frame.insert(frame.end(), typed.begin(), typed.begin() + 2);
        put16(frame, 0);  // reserved
        put32(frame, 1);  // interface index
        put16(frame, 1);  // ARPHRD_ETHER
        put8(frame, to_group ? 2 : 0);
        put8(frame, 6);
        frame.insert(frame.end(), source_mac, source_mac + 6);
        put16(frame, 0);
        frame.insert(frame.end(), typed.begin() + 2, typed.end());
        break;
    case link_kind::raw:
    case link_kind::ipv4:
    case link_kind::ipv6:
        break;
    }
    append(frame, ip);
    // A captured frame lacks the 4-byte check sequence, so the Ethernet minimum of 64 shows as 60.
    // The zeros lie behind the IP packet, and only its length field tells them from payload.
    if (l == link_kind::ethernet && f.ethernet_padding && frame.size() < 60)
        frame.resize(60, 0);
    return frame;
}

// Both null forms share type 0: the file does not say in which byte order the family was written,
// and a reader has to tell from its value.
int link_type_number(link_kind l)
{
    switch (l) {
    case link_kind::null_le:
    case link_kind::null_be:
        return 0;
    case link_kind::ethernet:
        return 1;
    case link_kind::raw:
        return 101;
    case link_kind::loop:
        return 108;
    case link_kind::linux_sll:
        return 113;
    case link_kind::linux_sll2:
        return 276;
    case link_kind::ipv4:
        return 228;
    case link_kind::ipv6:
        return 229;
    }
    return -1;
}

void drop_record(std::vector<capture_record> &r, std::size_t index)
{
    check_index(r, index);
    r.erase(r.begin() + std::ptrdiff_t(index));
}

// The times stay where they are and the contents change places, so the file remains in time order
// while the datagrams arrive out of order.
void swap_records(std::vector<capture_record> &r, std::size_t a, std::size_t b)
{
    check_index(r, a);
    check_index(r, b);
    std::swap(r[a].frame, r[b].frame);
    std::swap(r[a].original_length, r[b].original_length);
    std::swap(r[a].interface, r[b].interface);
}

// The copy comes 1 microsecond later, the smallest step that still shows in a capture with
// microsecond times.
void duplicate_record(std::vector<capture_record> &r, std::size_t index)
{
    check_index(r, index);
    capture_record copy = r[index];
    copy.time_ns += 1000;
    r.insert(r.begin() + std::ptrdiff_t(index) + 1, copy);
}

void delay_record(std::vector<capture_record> &r, std::size_t index, double ms)
{
    check_index(r, index);
    capture_record moved = r[index];
    // The cast cuts towards zero; half a unit added on the side of the sign makes it round to the
    // nearest nanosecond.
    moved.time_ns += std::int64_t(ms * 1e6 + (ms < 0 ? -0.5 : 0.5));
    r.erase(r.begin() + std::ptrdiff_t(index));
    // Expects the records in order of time and keeps them so. A record with the same time stays
    // ahead of the moved one: of 0, 10 and 20 ms, the first delayed by 10 ms lands between the
    // other two.
    auto later = std::find_if(r.begin(), r.end(), [&](const capture_record &c) { return c.time_ns > moved.time_ns; });
    r.insert(later, moved);
}

void truncate_record(std::vector<capture_record> &r, std::size_t index, std::size_t captured_bytes)
{
    check_index(r, index);
    capture_record &c = r[index];
    // Must come before the cut, or the cut size would be taken for the original one. A second cut
    // keeps the length noted at the first.
    c.original_length = original_length(c);
    if (captured_bytes < c.frame.size())
        c.frame.resize(captured_bytes);
}

std::vector<unsigned char> pcap_file(const pcap_options &o, const std::vector<capture_record> &records)
{
    byte_vector file;
    auto put32_order = [&](std::uint32_t v) { o.big_endian ? put32(file, v) : put32_little(file, v); };
    auto put16_order = [&](unsigned v) { o.big_endian ? put16(file, v) : put16_little(file, v); };
    // This number tells a reader both the byte order of the header fields and the unit of the
    // fractions. The frames themselves are copied unchanged in either order.
    put32_order(o.nanosecond ? 0xA1B23C4D : 0xA1B2C3D4);
    put16_order(2);
    put16_order(4);
    put32_order(0);  // thiszone
    put32_order(0);  // sigfigs
    // Written as given; frames longer than this are not cut to it.
    put32_order(o.snaplen);
    put32_order(std::uint32_t(o.link_type));
    std::int64_t per_second = o.nanosecond ? 1000000000 : 1000000;
    for (const capture_record &c : records) {
        std::int64_t units = o.nanosecond ? c.time_ns : floor_div(c.time_ns, 1000);
        // Rounding down keeps the fraction positive: -1 microsecond is stored as second -1 and
        // fraction 999999.
        std::int64_t seconds = floor_div(units, per_second);
        put32_order(std::uint32_t(seconds));
        put32_order(std::uint32_t(units - seconds * per_second));
        put32_order(std::uint32_t(c.frame.size()));
        put32_order(original_length(c));
        append(file, c.frame);
    }
    return file;
}

// Writes a section header, one interface block for each link type and then the packets. A record's
// interface is an index into link_types, so the order of that list matters.
std::vector<unsigned char> pcapng_file(const std::vector<int> &link_types, const std::vector<capture_record> &records)
{
    byte_vector file;
    byte_vector body;
    put32_little(body, 0x1A2B3C4D);  // byte-order magic
    put16_little(body, 1);
    put16_little(body, 0);
    put32_little(body, 0xFFFFFFFF);  // section length not given
    put32_little(body, 0xFFFFFFFF);
    put_block(file, 0x0A0D0D0A, body);
    for (int link_type : link_types) {
        body.clear();
        put16_little(body, unsigned(link_type));
        put16_little(body, 0);
        put32_little(body, 262144);
        // Without this option a reader would take the times as microseconds; with it time_ns can
        // be written unscaled.
        put16_little(body, 9);  // if_tsresol: 10^-9
        put16_little(body, 1);
        put32_little(body, 9);  // the value byte, padded
        put32_little(body, 0);  // opt_endofopt
        put_block(file, 1, body);
    }
    for (const capture_record &c : records) {
        if (c.interface >= link_types.size())
            fail("no such interface", std::to_string(c.interface).c_str());
        body.clear();
        std::uint64_t time = std::uint64_t(c.time_ns);
        put32_little(body, c.interface);
        // The upper half of the time goes first, although each half is itself little-endian.
        put32_little(body, std::uint32_t(time >> 32));
        put32_little(body, std::uint32_t(time & 0xFFFFFFFF));
        put32_little(body, std::uint32_t(c.frame.size()));
        put32_little(body, original_length(c));
        append(body, c.frame);
        put_block(file, 6, body);
    }
    return file;
}

std::vector<capture_record> feed_records(const std::vector<unsigned char> &ts, const feed_fields &f)
{
    // A size of 0 would never move the loop below forward.
    if (f.packets_per_datagram == 0)
        fail("no packets per datagram", "");
    std::vector<capture_record> records;
    std::size_t datagram_size = std::size_t(f.packets_per_datagram) * 188;
    std::int64_t time = f.first_time_ns;
    for (std::size_t at = 0, i = 0; at < ts.size(); at += datagram_size, ++i) {
        // Listed times are used first, and the interval then counts on from the last of them: 0
        // and 5 ms with an interval of 10 ms go on with 15 and 25.
        if (i < f.times_ns.size())
            time = f.times_ns[i];
        else if (i > 0)
            time += f.interval_ns;
        // The last datagram holds what is left and may be shorter than the others.
        byte_vector packets(ts.begin() + std::ptrdiff_t(at),
                            ts.begin() + std::ptrdiff_t(std::min(ts.size(), at + datagram_size)));
        byte_vector payload = packets;
        if (f.rtp) {
            rtp_fields h = f.rtp_header;
            h.sequence_number = std::uint16_t(h.sequence_number + i);
            // RTP time for MPEG runs at 90 kHz, which is 9 ticks in 100000 ns: 20 ms adds 1800.
            // The casts let the timestamp and the sequence number wrap as they do on the wire.
            h.timestamp = std::uint32_t(h.timestamp + std::uint64_t(floor_div((time - f.first_time_ns) * 9, 100000)));
            payload = rtp_datagram(h, packets);
        }
        capture_record c;
        c.time_ns = time;
        c.frame = link_frame(f.link, ip_udp_packet(f.udp, payload), f.link_header);
        c.interface = f.interface;
        records.push_back(std::move(c));
    }
    return records;
}

std::vector<capture_record> feed_records(const std::string &ts, const feed_fields &f)
{
    return feed_records(byte_vector(ts.begin(), ts.end()), f);
}

bool write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even after a short write, and the result of closing counts too, since
    // buffered bytes may fail to reach the disk only then.
    return std::fclose(file) == 0 && written;
}
