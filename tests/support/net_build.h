// Test helper: builds UDP/RTP datagrams, IP packets, link frames and
// pcap/pcapng capture files from named fields, and damages a feed by named
// operations, so that every crafted byte says what it is. Written apart
// from tscheck/input, so that a fault there is not copied here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// So many 188-byte null packets (PID 0x1FFF), continuity counters 0, 1, ...
std::vector<unsigned char> null_ts_packets(unsigned count);

struct rtp_fields {
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0x12345678;
    std::uint8_t payload_type = 33;  // MP2T
    bool marker = false;
    unsigned csrc_count = 0;  // CSRCs 0x0C000001, 0x0C000002, ...
    // A header extension of so many words; 0 is one without data.
    std::optional<unsigned> extension_words = {};
    unsigned padding = 0;  // padding bytes, the count byte included (0..255)
    // Damage: written instead of the right values.
    std::uint8_t version = 2;
    std::optional<bool> padding_flag = {};           // P, whatever padding says
    std::optional<std::uint8_t> padding_count = {};  // the last byte, when padding > 0
};
std::vector<unsigned char> rtp_datagram(const rtp_fields &f, const std::vector<unsigned char> &ts_packets);

struct ip_fields {
    std::uint8_t ttl = 16;              // the hop limit for IPv6
    bool more_fragments = false;        // IPv4 MF; M of an IPv6 fragment header
    std::uint16_t fragment_offset = 0;  // in 8-byte units, IPv4 or an IPv6 fragment header
    // Next-header codes of IPv6 extension headers, in order: 0, 43, 60 take
    // 8 bytes, 44 is a fragment header (fields above), 51 an authentication
    // header of 24 bytes; any other code gets 8 bytes of zeros.
    std::vector<std::uint8_t> ipv6_extension_headers = {};
    unsigned ipv4_option_words = 0;     // 4-byte words of NOP options
    // Damage: written instead of the right values.
    std::optional<std::uint8_t> version = {};
    std::optional<std::uint8_t> ihl = {};      // IPv4 header length in words
    std::optional<std::uint16_t> length = {};  // IPv4 total length, IPv6 payload length
};

struct udp_fields {
    // "ADDRESS:PORT", IPv6 in brackets. By default 10.0.0.1:4000, or
    // [2001:db8::1]:4000 when the destination is IPv6.
    const char *source = nullptr;
    const char *destination = "239.1.1.1:1234";
    ip_fields ip = {};
    std::optional<std::uint16_t> udp_length = {};  // damage: instead of 8 + payload size
};

// IPv4 or IPv6 by the address form; checksums filled in.
std::vector<unsigned char> ip_udp_packet(const udp_fields &f, const std::vector<unsigned char> &payload);
// Addresses without a port; e.g. protocol 6 (TCP), 1 or 58 (ICMP) for
// "other". The payload is written as given.
std::vector<unsigned char> ip_packet(const char *source_ip, const char *destination_ip, std::uint8_t protocol,
                                     const std::vector<unsigned char> &payload, const ip_fields &f = {});

// Not "link": that is a POSIX function, and would hide the type.
enum class link_kind { null_le, null_be, ethernet, raw, loop, linux_sll, linux_sll2, ipv4, ipv6 };

struct vlan_tag {
    std::uint16_t tpid = 0x8100;  // 0x8100 802.1Q, 0x88A8 802.1ad, 0x9100
    std::uint16_t vid = 1;
    std::uint8_t priority = 0;
};

struct link_fields {
    std::vector<vlan_tag> vlan_tags = {};  // outermost first; Ethernet, SLL and SLL2
    // NULL and LOOP: by default 2, or for IPv6 30 (NULL) and 24 (LOOP).
    std::optional<std::uint32_t> address_family = {};
    // Ethernet, SLL, SLL2: by default 0x0800 or 0x86DD by the IP version.
    std::optional<std::uint16_t> ethertype = {};
    bool ethernet_padding = true;  // to the 60-byte minimum frame
};
std::vector<unsigned char> link_frame(link_kind l, const std::vector<unsigned char> &ip, const link_fields &f = {});
// The number a capture file carries (LINKTYPE_*): NULL 0, ETHERNET 1, RAW
// 101, LOOP 108, LINUX_SLL 113, IPV4 228, IPV6 229, LINUX_SLL2 276.
int link_type_number(link_kind l);

struct capture_record {
    std::int64_t time_ns = 0;
    std::vector<unsigned char> frame = {};
    std::uint32_t original_length = 0;  // 0: frame.size()
    std::uint32_t interface = 0;        // pcapng interface
};

// Damage by named operations on a list of records (the datagrams of a feed).
void drop_record(std::vector<capture_record> &r, std::size_t index);
void swap_records(std::vector<capture_record> &r, std::size_t a, std::size_t b);  // their places, not their times
void duplicate_record(std::vector<capture_record> &r, std::size_t index);  // a copy right after it, 1 us later
// Moves its time later, and moves it in file order to where that time falls
// (after the records of the same time).
void delay_record(std::vector<capture_record> &r, std::size_t index, double ms);
// As a snap length does: the original length stays.
void truncate_record(std::vector<capture_record> &r, std::size_t index, std::size_t captured_bytes);

struct pcap_options {
    int link_type = 1;
    bool nanosecond = true;  // else microseconds, the times rounded down
    bool big_endian = false;
    std::uint32_t snaplen = 262144;
};
std::vector<unsigned char> pcap_file(const pcap_options &o, const std::vector<capture_record> &records);
// One section header, one interface description block per link type
// (if_tsresol 9: nanoseconds), an enhanced packet block per record, on the
// record's interface. libpcap reads only files whose interfaces share one
// link type.
std::vector<unsigned char> pcapng_file(const std::vector<int> &link_types, const std::vector<capture_record> &records);

// A feed: the TS packets of a stream cut into datagrams of so many
// packets (the last takes what is left), RTP or raw, at a constant rate or
// at given times.
struct feed_fields {
    unsigned packets_per_datagram = 7;
    bool rtp = true;
    std::int64_t first_time_ns = 0;
    std::int64_t interval_ns = 1000000;
    // When not empty, the time of datagram i; after the last, the interval
    // carries on.
    std::vector<std::int64_t> times_ns = {};
    // Of the first datagram: sequence numbers count up from it, the
    // timestamp follows the time at 90 kHz.
    rtp_fields rtp_header = {};
    udp_fields udp = {};
    link_kind link = link_kind::ethernet;
    link_fields link_header = {};
    std::uint32_t interface = 0;
};
std::vector<capture_record> feed_records(const std::vector<unsigned char> &ts, const feed_fields &f = {});
std::vector<capture_record> feed_records(const std::string &ts, const feed_fields &f = {});

// Writes bytes to path; false on error.
bool write_file(const std::string &path, const std::vector<unsigned char> &bytes);
