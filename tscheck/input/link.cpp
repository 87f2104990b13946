// Input layer: frame decoding from the link header down to the UDP
// payload. Every read is checked against the captured length first: a
// record may be cut by the snap length anywhere, and the fuzz target hands
// in arbitrary bytes.
#include "link.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t NULL_HEADER = 4;
constexpr std::size_t ETHERNET_HEADER = 14;
constexpr std::size_t VLAN_TAG = 4;
constexpr std::size_t SLL_HEADER = 16;
constexpr std::size_t SLL_PROTOCOL = 14;
constexpr std::size_t SLL2_HEADER = 20;

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;      // 802.1Q
constexpr std::uint16_t ETHERTYPE_QINQ = 0x88A8;      // 802.1ad
constexpr std::uint16_t ETHERTYPE_QINQ_OLD = 0x9100;  // before 802.1ad had a number

// Address families a NULL or LOOP header carries: IPv6 has a different
// number on every system that writes these.
constexpr std::uint32_t FAMILY_INET = 2;
constexpr std::uint32_t FAMILY_INET6_LINUX = 10;
constexpr std::uint32_t FAMILY_INET6_BSD = 24;      // NetBSD, OpenBSD
constexpr std::uint32_t FAMILY_INET6_FREEBSD = 28;
constexpr std::uint32_t FAMILY_INET6_DARWIN = 30;

constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::size_t UDP_HEADER = 8;
constexpr std::uint16_t IPV4_FRAGMENT_BITS = 0x3FFF;  // MF and the fragment offset

constexpr std::uint8_t PROTOCOL_HOP_BY_HOP = 0;
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::uint8_t PROTOCOL_ROUTING = 43;
constexpr std::uint8_t PROTOCOL_FRAGMENT = 44;
constexpr std::uint8_t PROTOCOL_AUTHENTICATION = 51;
constexpr std::uint8_t PROTOCOL_DESTINATION_OPTIONS = 60;

std::uint16_t get16(const unsigned char *p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t get32_big(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t get32_little(const unsigned char *p)
{
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

udp_datagram other_frame() { return udp_datagram{FRAME_OTHER, {}, {}, nullptr, 0, false}; }

// ip holds captured bytes; the UDP header starts at offset and the IP
// datagram ends at end, which may lie past the captured bytes. Offsets stay
// below 2^17, so the sums cannot wrap. Fills in r, whose addresses the IP
// header gave, in place: the callers return r itself, so that the datagram
// is built where it is returned, not copied (a copy read back fields just
// written, and stalled on every datagram).
void decode_udp(const unsigned char *ip, std::size_t offset, std::size_t end, std::size_t captured,
                udp_datagram &r)
{
    if (offset + UDP_HEADER > end || offset + UDP_HEADER > captured) {
        r = other_frame();
        return;
    }
    const unsigned char *udp = ip + offset;
    std::size_t udp_length = get16(udp + 4);
    if (udp_length < UDP_HEADER || udp_length > end - offset) {
        r = other_frame();
        return;
    }
    r.kind = FRAME_UDP;
    r.source.port = get16(udp);
    r.destination.port = get16(udp + 2);
    std::size_t wanted = udp_length - UDP_HEADER;
    std::size_t held = captured - (offset + UDP_HEADER);
    r.payload = udp + UDP_HEADER;
    r.payload_size = held < wanted ? held : wanted;
    r.truncated = held < wanted;
}

udp_datagram decode_ipv4(const unsigned char *ip, std::size_t captured)
{
    udp_datagram r = other_frame();  // the one object every path returns
    if (captured < IPV4_HEADER || ip[0] >> 4 != 4)
        return r;
    std::size_t header_length = std::size_t(ip[0] & 0x0F) * 4;
    std::size_t total_length = get16(ip + 2);
    if (header_length < IPV4_HEADER || header_length > captured || total_length < header_length)
        return r;
    r.source.family = r.destination.family = 4;
    std::memcpy(r.source.address, ip + 12, 4);
    std::memcpy(r.destination.address, ip + 16, 4);
    // Counted whatever they carry: without reassembly no fragment is a
    // whole datagram.
    if (get16(ip + 6) & IPV4_FRAGMENT_BITS) {
        r.kind = FRAME_FRAGMENT;
        return r;
    }
    if (ip[9] != PROTOCOL_UDP)
        r = other_frame();
    else
        decode_udp(ip, header_length, total_length, captured, r);
    return r;
}

udp_datagram decode_ipv6(const unsigned char *ip, std::size_t captured)
{
    udp_datagram r = other_frame();  // the one object every path returns
    if (captured < IPV6_HEADER || ip[0] >> 4 != 6)
        return r;
    std::size_t end = IPV6_HEADER + get16(ip + 4);
    std::size_t limit = end < captured ? end : captured;
    r.source.family = r.destination.family = 6;
    std::memcpy(r.source.address, ip + 8, 16);
    std::memcpy(r.destination.address, ip + 24, 16);
    std::uint8_t next_header = ip[6];
    std::size_t offset = IPV6_HEADER;
    // Each header moves offset on by 8 bytes at least, and it stays within
    // end, so the walk ends.
    for (;;) {
        std::size_t length;
        switch (next_header) {
        case PROTOCOL_UDP:
            decode_udp(ip, offset, end, captured, r);
            return r;
        case PROTOCOL_FRAGMENT:
            r.kind = FRAME_FRAGMENT;
            return r;
        case PROTOCOL_HOP_BY_HOP:
        case PROTOCOL_ROUTING:
        case PROTOCOL_DESTINATION_OPTIONS:
            length = offset + 2 > limit ? 0 : (std::size_t(ip[offset + 1]) + 1) * 8;
            break;
        case PROTOCOL_AUTHENTICATION:
            // Its length counts 4-byte words, less 2.
            length = offset + 2 > limit ? 0 : (std::size_t(ip[offset + 1]) + 2) * 4;
            break;
        default:  // ESP, no next header, anything not UDP
            length = 0;
            break;
        }
        // Cut short, past the datagram, or not UDP: another frame.
        if (length == 0 || offset + length > end) {
            r = other_frame();
            return r;
        }
        next_header = ip[offset];
        offset += length;
    }
}

udp_datagram decode_ip(const unsigned char *ip, std::size_t captured)
{
    if (captured == 0)
        return other_frame();
    switch (ip[0] >> 4) {
    case 4:
        return decode_ipv4(ip, captured);
    case 6:
        return decode_ipv6(ip, captured);
    default:
        return other_frame();
    }
}

// offset is where the ethertype ends: VLAN tags may follow before the
// protocol that the ethertype of the innermost tag names.
udp_datagram decode_ethertype(std::uint16_t ethertype, const unsigned char *data, std::size_t offset,
                              std::size_t captured)
{
    while (ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ || ethertype == ETHERTYPE_QINQ_OLD) {
        if (offset + VLAN_TAG > captured)
            return other_frame();
        ethertype = get16(data + offset + 2);
        offset += VLAN_TAG;
    }
    switch (ethertype) {
    case ETHERTYPE_IPV4:
        return decode_ipv4(data + offset, captured - offset);
    case ETHERTYPE_IPV6:
        return decode_ipv6(data + offset, captured - offset);
    default:
        return other_frame();
    }
}

bool family_inet6(std::uint32_t family)
{
    return family == FAMILY_INET6_LINUX || family == FAMILY_INET6_BSD || family == FAMILY_INET6_FREEBSD ||
           family == FAMILY_INET6_DARWIN;
}

udp_datagram decode_family(std::uint32_t family, const unsigned char *data, std::size_t captured)
{
    if (family == FAMILY_INET)
        return decode_ipv4(data + NULL_HEADER, captured - NULL_HEADER);
    if (family_inet6(family))
        return decode_ipv6(data + NULL_HEADER, captured - NULL_HEADER);
    return other_frame();
}

}  // namespace

bool link_type_supported(int link_type)
{
    switch (link_type) {
    case LINK_NULL:
    case LINK_ETHERNET:
    case LINK_RAW:
    case LINK_RAW_BSD:
    case LINK_RAW_FILE:
    case LINK_LOOP:
    case LINK_LINUX_SLL:
    case LINK_IPV4:
    case LINK_IPV6:
    case LINK_LINUX_SLL2:
        return true;
    default:
        return false;
    }
}

const char *link_type_name(int link_type)
{
    switch (link_type) {
    case LINK_NULL:
        return "BSD loopback (NULL)";
    case LINK_ETHERNET:
        return "Ethernet";
    case LINK_RAW:
    case LINK_RAW_BSD:
    case LINK_RAW_FILE:
        return "raw IP";
    case LINK_LOOP:
        return "loopback (LOOP)";
    case LINK_LINUX_SLL:
        return "Linux cooked (SLL)";
    case LINK_IPV4:
        return "raw IPv4";
    case LINK_IPV6:
        return "raw IPv6";
    case LINK_LINUX_SLL2:
        return "Linux cooked v2 (SLL2)";
    default:
        return "unknown";
    }
}

udp_datagram decode_frame(int link_type, const unsigned char *data, std::size_t captured)
{
    if (data == nullptr)
        return other_frame();
    switch (link_type) {
    case LINK_NULL:
        // Written in the byte order of the capturing host, which the file
        // does not record: a family is small, so only one order fits.
        if (captured < NULL_HEADER)
            return other_frame();
        if (std::uint32_t family = get32_little(data); family <= 0xFFFF)
            return decode_family(family, data, captured);
        return decode_family(get32_big(data), data, captured);
    case LINK_LOOP:
        if (captured < NULL_HEADER)
            return other_frame();
        return decode_family(get32_big(data), data, captured);
    case LINK_ETHERNET:
        if (captured < ETHERNET_HEADER)
            return other_frame();
        // Untagged IPv4, what nearly every capture holds, without the walk
        // over tags.
        if (get16(data + 12) == ETHERTYPE_IPV4)
            return decode_ipv4(data + ETHERNET_HEADER, captured - ETHERNET_HEADER);
        return decode_ethertype(get16(data + 12), data, ETHERNET_HEADER, captured);
    case LINK_LINUX_SLL:
        if (captured < SLL_HEADER)
            return other_frame();
        return decode_ethertype(get16(data + SLL_PROTOCOL), data, SLL_HEADER, captured);
    case LINK_LINUX_SLL2:
        if (captured < SLL2_HEADER)
            return other_frame();
        return decode_ethertype(get16(data), data, SLL2_HEADER, captured);
    case LINK_RAW:
    case LINK_RAW_BSD:
    case LINK_RAW_FILE:
        return decode_ip(data, captured);
    case LINK_IPV4:
        return decode_ipv4(data, captured);
    case LINK_IPV6:
        return decode_ipv6(data, captured);
    default:
        return other_frame();
    }
}
