// Frame decoding down to UDP payloads over every link type, transport
// packets found in UDP payloads, endpoint text, and the capture files the
// test helper writes, read back with libpcap (loaded as tscheck loads it:
// without it, those are skipped).
#include "link.h"
#include "net_build.h"
#include "pcap_library.h"
#include "ts_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

using byte_vector = std::vector<unsigned char>;

// Distinct bytes, so that a payload taken from the wrong offset shows.
byte_vector counting_bytes(std::size_t n)
{
    // Byte i is i * 7 + 3 cut to 8 bits: 3, 10, 17 and so on. As 7 is odd, no value returns within
    // 256 bytes. The first byte, 3, is neither the sync byte 0x47 nor the start of an RTP version
    // 2 header, so these bytes also serve as a payload that is not TS.
    byte_vector b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// Lets the tests compare endpoints as text, which makes a failure readable. ENDPOINT_TEXT_SIZE
// holds the longest endpoint, as FormatInSmallBuffers checks.
std::string text_of(const ip_endpoint &e)
{
    char text[ENDPOINT_TEXT_SIZE];
    format_endpoint(e, text, sizeof text);
    return text;
}

// The first n bytes of a frame in a buffer of exactly n bytes, so that
// AddressSanitizer sees any read past them.
struct exact_copy {
    // Owns the copy. Pointers in a decoded udp_datagram or ts_payload lead into this block, so the
    // exact_copy must live as long as they are used.
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
};

// n may be smaller than the frame, to cut it, but not larger, as n bytes are read from it.
exact_copy copy_of(const byte_vector &frame, std::size_t n)
{
    exact_copy c{std::make_unique<unsigned char[]>(n), n};
    // An empty vector may give a null data pointer, which memcpy does not allow even for 0 bytes.
    if (n > 0)
        std::memcpy(c.bytes.get(), frame.data(), n);
    return c;
}

// A 12-byte RTP header and 7 packets of 188 bytes, 1328 bytes in all. It stands before the tables
// because their initializers use it.
const byte_vector RTP_PAYLOAD = rtp_datagram({}, null_ts_packets(7));
// 100 bytes that are not TS, for cases that are about headers and lengths alone.
const byte_vector PAYLOAD = counting_bytes(100);

// ---------------------------------------------------------------- link types

struct link_case {
    const char *name;
    // Chooses the header that link_frame writes. It is kept apart from link_type because several
    // numbers can share one layout: raw IP is tried as 101, 12 and 14.
    link_kind kind;
    int link_type;  // as handed to decode_frame
    int ip_version;
    link_fields fields;
    // Bytes in front of the IP header, VLAN tags included. EveryLinkType works out from it where
    // the UDP payload must start.
    std::size_t link_header_size;
};

// The three tags have different VLAN identifiers and tag types, so the cases can stack them in
// several orders.
const vlan_tag Q{.tpid = 0x8100, .vid = 100};
const vlan_tag AD{.tpid = 0x88A8, .vid = 200};
const vlan_tag OLD_QINQ{.tpid = 0x9100, .vid = 300};

// Each VLAN tag adds 4 bytes to the link header: Ethernet grows from 14 to 18, 22 and 26, SLL from
// 16 to 20, and SLL2 from 20 to 28 with two tags. The NULL type holds its address family in the
// byte order of the capturing machine, so both orders are tried, along with the several numbers
// that systems use for IPv6.
const link_case LINK_CASES[] = {
    {"NULL little-endian IPv4", link_kind::null_le, 0, 4, {}, 4},
    {"NULL little-endian IPv6 family 30", link_kind::null_le, 0, 6, {}, 4},
    {"NULL little-endian IPv6 family 24", link_kind::null_le, 0, 6, {.address_family = 24}, 4},
    {"NULL little-endian IPv6 family 28", link_kind::null_le, 0, 6, {.address_family = 28}, 4},
    {"NULL little-endian IPv6 family 10", link_kind::null_le, 0, 6, {.address_family = 10}, 4},
    {"NULL big-endian IPv4", link_kind::null_be, 0, 4, {}, 4},
    {"NULL big-endian IPv6 family 30", link_kind::null_be, 0, 6, {}, 4},
    {"NULL big-endian IPv6 family 10", link_kind::null_be, 0, 6, {.address_family = 10}, 4},
    {"LOOP IPv4", link_kind::loop, 108, 4, {}, 4},
    {"LOOP IPv6", link_kind::loop, 108, 6, {}, 4},
    {"Ethernet IPv4", link_kind::ethernet, 1, 4, {}, 14},
    {"Ethernet IPv6", link_kind::ethernet, 1, 6, {}, 14},
    {"Ethernet 802.1Q IPv4", link_kind::ethernet, 1, 4, {.vlan_tags = {Q}}, 18},
    {"Ethernet 802.1Q IPv6", link_kind::ethernet, 1, 6, {.vlan_tags = {Q}}, 18},
    {"Ethernet 802.1ad + 802.1Q IPv4", link_kind::ethernet, 1, 4, {.vlan_tags = {AD, Q}}, 22},
    {"Ethernet 802.1ad + 802.1Q IPv6", link_kind::ethernet, 1, 6, {.vlan_tags = {AD, Q}}, 22},
    {"Ethernet 0x9100 + 802.1Q IPv4", link_kind::ethernet, 1, 4, {.vlan_tags = {OLD_QINQ, Q}}, 22},
    {"Ethernet 3 tags IPv6", link_kind::ethernet, 1, 6, {.vlan_tags = {AD, OLD_QINQ, Q}}, 26},
    {"raw 101 IPv4", link_kind::raw, 101, 4, {}, 0},
    {"raw 101 IPv6", link_kind::raw, 101, 6, {}, 0},
    {"raw 12 IPv4", link_kind::raw, 12, 4, {}, 0},
    {"raw 12 IPv6", link_kind::raw, 12, 6, {}, 0},
    {"raw 14 IPv4", link_kind::raw, 14, 4, {}, 0},
    {"IPv4 228", link_kind::ipv4, 228, 4, {}, 0},
    {"IPv6 229", link_kind::ipv6, 229, 6, {}, 0},
    {"SLL IPv4", link_kind::linux_sll, 113, 4, {}, 16},
    {"SLL IPv6", link_kind::linux_sll, 113, 6, {}, 16},
    {"SLL 802.1Q IPv4", link_kind::linux_sll, 113, 4, {.vlan_tags = {Q}}, 20},
    {"SLL2 IPv4", link_kind::linux_sll2, 276, 4, {}, 20},
    {"SLL2 IPv6", link_kind::linux_sll2, 276, 6, {}, 20},
    {"SLL2 802.1ad + 802.1Q IPv6", link_kind::linux_sll2, 276, 6, {.vlan_tags = {AD, Q}}, 28},
};

// Source and destination differ in address and port, so a decoder that swaps them or reads one
// twice is noticed.
udp_fields flow_of(int ip_version)
{
    if (ip_version == 6)
        return {.source = "[2001:db8::7]:4001", .destination = "[ff3e::1234]:5000"};
    return {.source = "10.1.2.3:4001", .destination = "239.1.1.1:1234"};
}

// The UDP payload ends the frame, which cut_cases relies on to find its offset from the frame
// size.
byte_vector frame_of(const link_case &c)
{
    return link_frame(c.kind, ip_udp_packet(flow_of(c.ip_version), RTP_PAYLOAD), c.fields);
}

TEST(DecodeFrame, EveryLinkType)
{
    for (const link_case &c : LINK_CASES) {
        SCOPED_TRACE(c.name);
        byte_vector frame = frame_of(c);
        exact_copy copy = copy_of(frame, frame.size());
        udp_datagram d = decode_frame(c.link_type, copy.bytes.get(), copy.size);
        ASSERT_EQ(d.kind, FRAME_UDP);
        udp_fields flow = flow_of(c.ip_version);
        EXPECT_EQ(text_of(d.source), flow.source);
        EXPECT_EQ(text_of(d.destination), flow.destination);
        // An IPv4 header without options takes 20 bytes, a plain IPv6 header 40, and UDP 8.
        // Untagged Ethernet with IPv4 gives 14 + 20 + 8 = 42.
        std::size_t udp_payload_offset = c.link_header_size + (c.ip_version == 4 ? 20 : 40) + 8;
        // The payload is a pointer into the frame handed in, not a copy, so the frame has to
        // outlive the datagram.
        EXPECT_EQ(d.payload, copy.bytes.get() + udp_payload_offset);
        // An ASSERT, because the memcmp below reads d.payload_size bytes from both sides.
        ASSERT_EQ(d.payload_size, RTP_PAYLOAD.size());
        EXPECT_EQ(0, std::memcmp(d.payload, RTP_PAYLOAD.data(), d.payload_size));
        EXPECT_FALSE(d.truncated);
        EXPECT_TRUE(link_type_supported(c.link_type));
    }
}

// ------------------------------------------------------ what is not plain UDP

struct frame_case {
    const char *name;
    int link_type;
    byte_vector frame;
    frame_kind kind;
    std::size_t payload_size;  // for FRAME_UDP: the first bytes of PAYLOAD
    // True when the UDP length promises more bytes than the frame holds. Like payload_size, it is
    // compared only for FRAME_UDP.
    bool truncated;
};

// The extra fields let a case put in VLAN tags or a wrong ethertype while the IP packet inside
// stays valid.
byte_vector ethernet(const byte_vector &ip, const link_fields &f = {})
{
    return link_frame(link_kind::ethernet, ip, f);
}

byte_vector udp_v4(const ip_fields &ip, const std::vector<unsigned char> &payload = PAYLOAD)
{
    return ip_udp_packet({.ip = ip}, payload);
}

// The IPv6 destination is what sets these packets apart from those of udp_v4.
byte_vector udp_v6(const ip_fields &ip, const std::vector<unsigned char> &payload = PAYLOAD)
{
    return ip_udp_packet({.destination = "[ff3e::1]:5000", .ip = ip}, payload);
}

// n must not exceed the size of b, as the end iterator is worked out without a check.
byte_vector prefix(const byte_vector &b, std::size_t n)
{
    return byte_vector(b.begin(), b.begin() + std::ptrdiff_t(n));
}

// A total length of 27 leaves 7 bytes behind the IPv4 header, one too few for UDP, so the frame is
// FRAME_OTHER. A UDP length beyond the IP length is refused as well. When both lengths agree on
// 150 payload bytes and the frame holds 100, the result is those 100, marked truncated. If only
// the IP length is too large, the UDP length decides and nothing is truncated. Any IPv6 fragment
// header gives FRAME_FRAGMENT, even with offset 0 and no more fragments to come.
const frame_case FRAME_CASES[] = {
    {"IPv4 with options", 1, ethernet(udp_v4({.ipv4_option_words = 3})), FRAME_UDP, 100, false},
    {"IPv4 MF", 1, ethernet(udp_v4({.more_fragments = true})), FRAME_FRAGMENT, 0, false},
    {"IPv4 fragment offset", 1, ethernet(udp_v4({.fragment_offset = 185})), FRAME_FRAGMENT, 0, false},
    {"IPv4 fragment of TCP", 1, ethernet(ip_packet("10.0.0.1", "10.0.0.2", 6, PAYLOAD, {.more_fragments = true})),
     FRAME_FRAGMENT, 0, false},
    {"IPv4 TCP", 1, ethernet(ip_packet("10.0.0.1", "10.0.0.2", 6, PAYLOAD)), FRAME_OTHER, 0, false},
    {"IPv4 ICMP", 12, ip_packet("10.0.0.1", "10.0.0.2", 1, PAYLOAD), FRAME_OTHER, 0, false},
    {"IPv6 hop-by-hop", 1, ethernet(udp_v6({.ipv6_extension_headers = {0}})), FRAME_UDP, 100, false},
    {"IPv6 routing", 1, ethernet(udp_v6({.ipv6_extension_headers = {43}})), FRAME_UDP, 100, false},
    {"IPv6 destination options", 1, ethernet(udp_v6({.ipv6_extension_headers = {60}})), FRAME_UDP, 100, false},
    {"IPv6 0, 43, 60", 1, ethernet(udp_v6({.ipv6_extension_headers = {0, 43, 60}})), FRAME_UDP, 100, false},
    {"IPv6 authentication header", 1, ethernet(udp_v6({.ipv6_extension_headers = {0, 51, 60}})), FRAME_UDP, 100,
     false},
    {"IPv6 fragment header", 1, ethernet(udp_v6({.more_fragments = true, .ipv6_extension_headers = {44}})),
     FRAME_FRAGMENT, 0, false},
    {"IPv6 fragment header after hop-by-hop", 1,
     ethernet(udp_v6({.fragment_offset = 100, .ipv6_extension_headers = {0, 44}})), FRAME_FRAGMENT, 0, false},
    {"IPv6 atomic fragment", 1, ethernet(udp_v6({.ipv6_extension_headers = {44}})), FRAME_FRAGMENT, 0, false},
    {"IPv6 ESP", 1, ethernet(udp_v6({.ipv6_extension_headers = {50}})), FRAME_OTHER, 0, false},
    {"IPv6 no next header", 1, ethernet(udp_v6({.ipv6_extension_headers = {59}})), FRAME_OTHER, 0, false},
    {"IPv6 mobility header", 1, ethernet(udp_v6({.ipv6_extension_headers = {0, 135}})), FRAME_OTHER, 0, false},
    {"ICMPv6", 229, ip_packet("fe80::1", "ff02::1", 58, PAYLOAD), FRAME_OTHER, 0, false},
    {"IPv4 version 5", 1, ethernet(udp_v4({.version = 5})), FRAME_OTHER, 0, false},
    {"raw IP version 5", 101, udp_v4({.version = 5}), FRAME_OTHER, 0, false},
    {"IPv6 packet in a 0x0800 frame", 1, ethernet(udp_v6({}), {.ethertype = 0x0800}), FRAME_OTHER, 0, false},
    {"IPv4 packet as link type 229", 229, udp_v4({}), FRAME_OTHER, 0, false},
    // Read 4 bytes early, the source port 100 would pass for a UDP length.
    {"IPv4 IHL 4", 1, ethernet(ip_udp_packet({.source = "10.0.0.1:100", .ip = {.ihl = 4}}, PAYLOAD)), FRAME_OTHER, 0,
     false},
    {"IPv4 IHL past the capture", 101, prefix(udp_v4({.ihl = 15}), 40), FRAME_OTHER, 0, false},
    {"IPv4 total length below its header", 1, ethernet(udp_v4({.length = 19})), FRAME_OTHER, 0, false},
    {"IPv4 total length cuts the UDP header", 1, ethernet(udp_v4({.length = 27})), FRAME_OTHER, 0, false},
    {"IPv6 payload length cuts an extension", 1, ethernet(udp_v6({.ipv6_extension_headers = {0}, .length = 4})),
     FRAME_OTHER, 0, false},
    {"IPv6 payload length ends before a fragment header", 1,
     ethernet(udp_v6({.ipv6_extension_headers = {0, 44}, .length = 4})), FRAME_OTHER, 0, false},
    {"UDP length 7", 1, ethernet(ip_udp_packet({.udp_length = 7}, PAYLOAD)), FRAME_OTHER, 0, false},
    {"UDP length 0", 1, ethernet(ip_udp_packet({.udp_length = 0}, PAYLOAD)), FRAME_OTHER, 0, false},
    {"UDP length past IPv4", 1, ethernet(ip_udp_packet({.udp_length = 8 + 101}, PAYLOAD)), FRAME_OTHER, 0, false},
    {"UDP length past IPv6", 1,
     ethernet(ip_udp_packet({.destination = "[ff3e::1]:5000", .udp_length = 8 + 101}, PAYLOAD)), FRAME_OTHER, 0,
     false},
    {"UDP length within IPv4", 1, ethernet(ip_udp_packet({.udp_length = 8 + 50}, PAYLOAD)), FRAME_UDP, 50, false},
    {"UDP length within IPv6", 1,
     ethernet(ip_udp_packet({.destination = "[ff3e::1]:5000", .udp_length = 8 + 50}, PAYLOAD)), FRAME_UDP, 50,
     false},
    {"empty UDP payload", 1, ethernet(udp_v4({}, {})), FRAME_UDP, 0, false},
    {"Ethernet padding after a short datagram", 1, ethernet(udp_v4({}, counting_bytes(4))), FRAME_UDP, 4, false},
    {"cut by the snap length", 1, prefix(ethernet(udp_v4({})), 14 + 20 + 8 + 60), FRAME_UDP, 60, true},
    {"IPv4 total length past the capture", 101, udp_v4({.length = 20 + 8 + 100 + 50}), FRAME_UDP, 100, false},
    {"UDP length past the capture", 101,
     ip_udp_packet({.ip = {.length = 20 + 8 + 150}, .udp_length = 8 + 150}, PAYLOAD), FRAME_UDP, 100, true},
    {"ARP", 1, ethernet(udp_v4({}), {.ethertype = 0x0806}), FRAME_OTHER, 0, false},
    {"802.3 length field", 1, ethernet(udp_v4({}), {.ethertype = 100}), FRAME_OTHER, 0, false},
    {"NULL unknown family", 0, link_frame(link_kind::null_le, udp_v4({}), {.address_family = 7}), FRAME_OTHER, 0,
     false},
    {"LOOP little-endian family", 108, link_frame(link_kind::null_le, udp_v4({})), FRAME_OTHER, 0, false},
    {"802.11 link type", 105, ethernet(udp_v4({})), FRAME_OTHER, 0, false},
    {"link type -1", -1, ethernet(udp_v4({})), FRAME_OTHER, 0, false},
};

TEST(DecodeFrame, KindsAndBounds)
{
    for (const frame_case &c : FRAME_CASES) {
        SCOPED_TRACE(c.name);
        exact_copy copy = copy_of(c.frame, c.frame.size());
        udp_datagram d = decode_frame(c.link_type, copy.bytes.get(), copy.size);
        EXPECT_EQ(d.kind, c.kind);
        // Other kinds carry no payload to compare; their expected sizes in the table are fillers.
        if (d.kind != FRAME_UDP)
            continue;
        ASSERT_EQ(d.payload_size, c.payload_size);
        // The payload must be the first bytes of PAYLOAD, so a shorter result is accepted only as
        // a correct beginning, never as bytes from another offset.
        EXPECT_EQ(0, std::memcmp(d.payload, PAYLOAD.data(), d.payload_size));
        EXPECT_EQ(d.truncated, c.truncated);
    }
}

TEST(DecodeFrame, FragmentsNameTheirAddresses)
{
    // Fragments are reported with their addresses but port 0, because a fragment other than the
    // first has no UDP header to take ports from.
    byte_vector frame = ethernet(udp_v4({.more_fragments = true}));
    udp_datagram v4 = decode_frame(1, frame.data(), frame.size());
    ASSERT_EQ(v4.kind, FRAME_FRAGMENT);
    EXPECT_EQ(text_of(v4.source), "10.0.0.1:0");
    EXPECT_EQ(text_of(v4.destination), "239.1.1.1:0");
    // The fragment header comes second, behind hop-by-hop options, so the addresses must be kept
    // while the chain of extension headers is walked.
    frame = ethernet(udp_v6({.ipv6_extension_headers = {0, 44}}));
    udp_datagram v6 = decode_frame(1, frame.data(), frame.size());
    ASSERT_EQ(v6.kind, FRAME_FRAGMENT);
    EXPECT_EQ(text_of(v6.destination), "[ff3e::1]:0");
}

// ------------------------------------------------------ cut at every length

// A frame whose UDP payload of payload_size bytes starts at payload_offset.
struct cut_case {
    const char *name;
    int link_type;
    byte_vector frame;
    // Cuts before this offset must give FRAME_OTHER, and cuts from it onwards FRAME_UDP.
    std::size_t payload_offset;
    // May be less than what is left in the frame, since Ethernet padding can follow the datagram.
    std::size_t payload_size;
};

std::vector<cut_case> cut_cases()
{
    std::vector<cut_case> cases;
    for (const link_case &c : LINK_CASES) {
        byte_vector frame = frame_of(c);
        // Works because these frames end with the UDP payload: 1328 bytes are far above the size
        // at which Ethernet needs padding.
        cases.push_back({c.name, c.link_type, frame, frame.size() - RTP_PAYLOAD.size(), RTP_PAYLOAD.size()});
    }
    // Walks four extension headers in a row. The sum below is Ethernet 14, IPv6 40, hop-by-hop 8,
    // routing 8, authentication 24, destination options 8 and UDP 8, so the payload starts at 110.
    byte_vector v6 = ethernet(udp_v6({.ipv6_extension_headers = {0, 43, 51, 60}}));
    cases.push_back({"IPv6 0, 43, 51, 60", 1, v6, 14 + 40 + 8 + 8 + 24 + 8 + 8, 100});
    // Ten option words are 40 bytes, which brings the IPv4 header to 60, the largest its length
    // field can express. With 16 bytes of SLL and 8 of UDP the payload starts at 84.
    byte_vector options = link_frame(link_kind::linux_sll, udp_v4({.ipv4_option_words = 10}));
    cases.push_back({"IPv4 options", 113, options, 16 + 60 + 8, 100});
    // The offset is written out here instead of being taken from the frame size, because padding
    // may follow the 4 payload bytes.
    byte_vector padded = ethernet(udp_v4({}, counting_bytes(4)));
    cases.push_back({"Ethernet padding", 1, padded, 14 + 20 + 8, 4});
    return cases;
}

TEST(DecodeFrame, CutAtEveryLength)
{
    for (const cut_case &c : cut_cases()) {
        SCOPED_TRACE(c.name);
        // Includes 0, an empty frame, and the full size, where nothing is cut.
        for (std::size_t n = 0; n <= c.frame.size(); ++n) {
            SCOPED_TRACE(n);
            exact_copy copy = copy_of(c.frame, n);
            udp_datagram d = decode_frame(c.link_type, copy.bytes.get(), n);
            // A cut inside any header, the UDP header included, leaves nothing to report. A cut
            // exactly at the offset is already FRAME_UDP with an empty, truncated payload.
            if (n < c.payload_offset) {
                ASSERT_EQ(d.kind, FRAME_OTHER);
                continue;
            }
            ASSERT_EQ(d.kind, FRAME_UDP);
            ASSERT_EQ(d.payload, copy.bytes.get() + c.payload_offset);
            // With 4 payload bytes at offset 42, a cut at 44 holds 2 and is truncated. From 46 on
            // all 4 are held, and a cut that falls in the padding no longer counts as truncation.
            std::size_t held = std::min(n - c.payload_offset, c.payload_size);
            ASSERT_EQ(d.payload_size, held);
            ASSERT_EQ(d.truncated, held < c.payload_size);
            ts_payload t = ts_payload_of(d.payload, d.payload_size, d.truncated);
            if (t.is_ts) {
                // The packets found must end within the payload, whatever the cut left of the last
                // one.
                ASSERT_LE(t.packets + t.packet_count * 188, d.payload + d.payload_size);
            }
        }
    }
}

// Valid frames with random header bytes changed and cut anywhere: whatever
// comes out must lie within the bytes handed in.
TEST(DecodeFrame, DamagedHeadersStayInBounds)
{
    // A fixed seed: std::mt19937 gives the same numbers everywhere, so a failing round can be run
    // again.
    std::mt19937 random(290);
    for (const cut_case &c : cut_cases()) {
        SCOPED_TRACE(c.name);
        // Each round starts from the undamaged frame, so changes do not pile up.
        for (int round = 0; round < 2000; ++round) {
            byte_vector frame = c.frame;
            // One to four bytes are changed, picked from the headers and the 16 bytes behind them.
            // In the RTP cases these cover the 12-byte RTP header and the start of the first
            // packet, so ts_payload_of meets damage as well.
            int changes = 1 + int(random() % 4);
            for (int i = 0; i < changes; ++i)
                frame[random() % std::min<std::size_t>(frame.size(), c.payload_offset + 16)] =
                    static_cast<unsigned char>(random());
            // The remainder is taken of size + 1 so that the whole frame can come up too.
            std::size_t n = random() % (frame.size() + 1);
            exact_copy copy = copy_of(frame, n);
            udp_datagram d = decode_frame(c.link_type, copy.bytes.get(), n);
            // Any kind is acceptable for a damaged frame; the bounds matter only where a payload
            // is handed out.
            if (d.kind != FRAME_UDP)
                continue;
            ASSERT_GE(d.payload, copy.bytes.get());
            // Together with the check above this keeps the payload between the first byte of the
            // copy and its end, where an empty payload may also point.
            ASSERT_LE(d.payload + d.payload_size, copy.bytes.get() + n);
            ts_payload t = ts_payload_of(d.payload, d.payload_size, d.truncated);
            if (t.is_ts) {
                ASSERT_LE(t.packets + t.packet_count * 188, d.payload + d.payload_size);
            }
        }
    }
}

// -------------------------------------------------------------- TS payloads

const rtp_fields RTP{.sequence_number = 0xBEEF, .timestamp = 0x89ABCDEF, .ssrc = 0x01020304};

// RTP with the sequence number, timestamp and SSRC checked in every case.
rtp_fields rtp_with(rtp_fields f)
{
    // Overwrites whatever f holds in these three fields, so a case can set all other fields and
    // RawAndRtp can still compare with RTP.
    f.sequence_number = RTP.sequence_number;
    f.timestamp = RTP.timestamp;
    f.ssrc = RTP.ssrc;
    return f;
}

struct ts_case {
    const char *name;
    byte_vector payload;
    // Handed to ts_payload_of, not expected from it: says that the capture cut the payload, so an
    // incomplete last packet is tolerated.
    bool truncated;
    bool is_ts;
    // This and the two fields below are compared only when is_ts is true.
    bool rtp;
    std::size_t first_packet;  // offset
    std::size_t packet_count;
};

// Adds zero bytes, so that the payload is no longer a whole number of packets.
byte_vector plus(byte_vector b, std::size_t extra)
{
    b.resize(b.size() + extra, 0);
    return b;
}

// Packets that would be whole if a padding count of 0 meant no padding.
byte_vector last_byte_zero(byte_vector b)
{
    // The last byte of an RTP packet with padding is the padding count, so this sets the count to
    // 0. b must not be empty.
    b.back() = 0;
    return b;
}

// With 15 CSRCs and 3 extension words the packets start at 12 + 60 + 16 = 88, the extension having
// 4 bytes of its own header. A padding count of 193 is refused, as only 188 + 4 = 192 bytes follow
// the RTP header; a count of 3 for 4 padding bytes leaves one byte over. An uncut payload must
// hold whole packets exactly. When truncated, the started packet is dropped: 3 * 188 + 50 bytes
// give 3, and at least one whole packet is needed.
const ts_case TS_CASES[] = {
    {"raw 7 packets", null_ts_packets(7), false, true, false, 0, 7},
    {"raw 1 packet", null_ts_packets(1), false, true, false, 0, 1},
    {"raw a byte short", prefix(null_ts_packets(7), 7 * 188 - 1), false, false, false, 0, 0},
    {"raw a byte over", plus(null_ts_packets(7), 1), false, false, false, 0, 0},
    {"raw cut by the capture", prefix(null_ts_packets(7), 3 * 188 + 50), true, true, false, 0, 3},
    {"raw cut inside the first packet", prefix(null_ts_packets(7), 187), true, false, false, 0, 0},
    {"empty", {}, false, false, false, 0, 0},
    {"not TS", counting_bytes(188), false, false, false, 0, 0},
    {"RTP", rtp_datagram(RTP, null_ts_packets(7)), false, true, true, 12, 7},
    {"RTP with 3 CSRCs", rtp_datagram(rtp_with({.csrc_count = 3}), null_ts_packets(7)), false, true, true, 24, 7},
    {"RTP with 15 CSRCs, extension, padding",
     rtp_datagram(rtp_with({.csrc_count = 15, .extension_words = 3, .padding = 9}), null_ts_packets(2)), false, true,
     true, 12 + 60 + 16, 2},
    {"RTP extension of 2 words", rtp_datagram(rtp_with({.extension_words = 2}), null_ts_packets(7)), false, true,
     true, 24, 7},
    {"RTP extension of 300 words", rtp_datagram(rtp_with({.extension_words = 300}), null_ts_packets(1)), false, true,
     true, 16 + 1200, 1},
    {"RTP extension without data", rtp_datagram(rtp_with({.extension_words = 0}), null_ts_packets(1)), false, true,
     true, 16, 1},
    {"RTP padding 4", rtp_datagram(rtp_with({.padding = 4}), null_ts_packets(7)), false, true, true, 12, 7},
    {"RTP padding 1", rtp_datagram(rtp_with({.padding = 1}), null_ts_packets(7)), false, true, true, 12, 7},
    {"RTP padding 255", rtp_datagram(rtp_with({.padding = 255}), null_ts_packets(7)), false, true, true, 12, 7},
    {"RTP marker, dynamic payload type", rtp_datagram(rtp_with({.payload_type = 96, .marker = true}),
                                                      null_ts_packets(7)), false, true, true, 12, 7},
    {"RTP padding count 0", rtp_datagram(rtp_with({.padding_flag = true}), last_byte_zero(null_ts_packets(7))), false,
     false, false, 0, 0},
    {"RTP padding count past the header",
     rtp_datagram(rtp_with({.padding = 4, .padding_count = 193}), null_ts_packets(1)), false, false, false, 0, 0},
    {"RTP padding count a byte short", rtp_datagram(rtp_with({.padding = 4, .padding_count = 3}), null_ts_packets(7)),
     false, false, false, 0, 0},
    {"RTP version 1", rtp_datagram(rtp_with({.version = 1}), null_ts_packets(7)), false, false, false, 0, 0},
    {"RTP version 3", rtp_datagram(rtp_with({.version = 3}), null_ts_packets(7)), false, false, false, 0, 0},
    {"RTP header only", rtp_datagram(RTP, {}), false, false, false, 0, 0},
    {"RTP header cut", prefix(rtp_datagram(RTP, {}), 11), false, false, false, 0, 0},
    {"RTP 5 bytes over", plus(rtp_datagram(RTP, null_ts_packets(7)), 5), false, false, false, 0, 0},
    {"RTP of something else", rtp_datagram(RTP, counting_bytes(188)), false, false, false, 0, 0},
    {"RTP CSRCs past the end", prefix(rtp_datagram(rtp_with({.csrc_count = 15}), null_ts_packets(1)), 40), false,
     false, false, 0, 0},
    {"RTP extension header past the end", prefix(rtp_datagram(rtp_with({.extension_words = 2}), {}), 14), false,
     false, false, 0, 0},
    {"RTP extension past the end", prefix(rtp_datagram(rtp_with({.extension_words = 2}), null_ts_packets(1)), 20),
     false, false, false, 0, 0},
    {"RTP cut by the capture", prefix(rtp_datagram(RTP, null_ts_packets(7)), 12 + 2 * 188 + 100), true, true, true,
     12, 2},
    {"RTP with padding cut by the capture",
     prefix(rtp_datagram(rtp_with({.padding = 200}), null_ts_packets(7)), 12 + 7 * 188 + 3), true, true, true, 12, 7},
    {"RTP cut inside the first packet", prefix(rtp_datagram(RTP, null_ts_packets(7)), 12 + 187), true, false, false,
     0, 0},
    {"RTP cut inside its header", prefix(rtp_datagram(RTP, null_ts_packets(7)), 10), true, false, false, 0, 0},
};

TEST(TsPayload, RawAndRtp)
{
    for (const ts_case &c : TS_CASES) {
        SCOPED_TRACE(c.name);
        exact_copy copy = copy_of(c.payload, c.payload.size());
        ts_payload t = ts_payload_of(copy.bytes.get(), copy.size, c.truncated);
        // Ends the test on a mismatch, since the packets pointer and the RTP fields are of use
        // only for a payload taken as TS.
        ASSERT_EQ(t.is_ts, c.is_ts);
        if (!t.is_ts)
            continue;
        EXPECT_EQ(t.rtp, c.rtp);
        // Packets are pointed to inside the payload, behind the RTP header with its CSRCs and
        // extension.
        EXPECT_EQ(t.packets, copy.bytes.get() + c.first_packet);
        EXPECT_EQ(t.packet_count, c.packet_count);
        if (t.rtp) {
            // These values use every byte of their fields and differ from one another, so a wrong
            // byte order or offset shows.
            EXPECT_EQ(t.rtp_sequence_number, RTP.sequence_number);
            EXPECT_EQ(t.rtp_timestamp, RTP.timestamp);
            EXPECT_EQ(t.rtp_ssrc, RTP.ssrc);
        }
    }
}

// ---------------------------------------------------------------- endpoints

TEST(Endpoint, ParseAndFormat)
{
    // The text coming back is the canonical form: lower case, no leading zeros in the port, and
    // the longest run of zero groups shortened. Of two equal runs the first is taken, so
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. IPv4-mapped addresses keep their dotted end.
    const struct {
        const char *text;
        const char *formatted;
    } cases[] = {
        {"239.1.1.1:1234", "239.1.1.1:1234"},
        {"10.0.0.1:1", "10.0.0.1:1"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"0.0.0.0:00080", "0.0.0.0:80"},
        {"[ff3e::1234]:5000", "[ff3e::1234]:5000"},
        {"[FF3E:0:0:0:0:0:0:1234]:5000", "[ff3e::1234]:5000"},
        {"[2001:db8:0:0:1:0:0:1]:9", "[2001:db8::1:0:0:1]:9"},
        {"[::1]:5000", "[::1]:5000"},
        {"[::]:1", "[::]:1"},
        {"[::ffff:192.0.2.1]:5004", "[::ffff:192.0.2.1]:5004"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ip_endpoint e{};
        ASSERT_TRUE(parse_endpoint(c.text, e));
        char text[ENDPOINT_TEXT_SIZE];
        // The result is the number of characters without the closing NUL, hence strlen.
        EXPECT_EQ(format_endpoint(e, text, sizeof text), std::strlen(c.formatted));
        EXPECT_STREQ(text, c.formatted);
        // Reading the formatted text again must give the same endpoint, so text can stand for an
        // endpoint without loss.
        ip_endpoint again{};
        ASSERT_TRUE(parse_endpoint(text, again));
        EXPECT_TRUE(same_endpoint(e, again));
    }
    ip_endpoint e{};
    ASSERT_TRUE(parse_endpoint("239.1.2.3:1234", e));
    // The family is the IP version number, 4 here, and the port is a plain number, 1234. The
    // address keeps the order of the wire, with 239, 0xEF, in front.
    EXPECT_EQ(e.family, 4);
    EXPECT_EQ(e.port, 1234);
    EXPECT_EQ(0, std::memcmp(e.address, "\xEF\x01\x02\x03", 4));
}

TEST(Endpoint, Rejects)
{
    // Port 0 and ports above 65535 are refused, as are signs, spaces and host names. Brackets are
    // required around IPv6 and not allowed around IPv4, and a zone such as %lo is not accepted.
    const char *rejected[] = {
        "239.1.1.1:0", "239.1.1.1:65536", "239.1.1.1:99999999999", "239.1.1.1", "239.1.1.1:", ":1234",
        "239.1.1:1234", "239.1.1.1.1:1234", "239.1.1.256:1234", "239.1.1.1:12a", "239.1.1.1:-1", "239.1.1.1:+80",
        "239.1.1.1: 80", " 239.1.1.1:80", "host:80", "ff3e::1:5000", "[ff3e::1]5000", "[ff3e::1]:", "[ff3e::1",
        "ff3e::1]:5000", "[]:5000", "[239.1.1.1]:80", "[ff3e::1%lo]:5000", "[ff3e::g]:5000", "", "garbage",
    };
    for (const char *text : rejected) {
        SCOPED_TRACE(text);
        // Filled with values no valid endpoint text here would give, to show that a failed parse
        // leaves the family and port as they were.
        ip_endpoint e{.family = 9, .address = {}, .port = 7};
        EXPECT_FALSE(parse_endpoint(text, e));
        EXPECT_EQ(e.family, 9);
        EXPECT_EQ(e.port, 7);
    }
    // A null text is refused like a malformed one.
    ip_endpoint e{};
    EXPECT_FALSE(parse_endpoint(nullptr, e));
}

TEST(Endpoint, Same)
{
    const struct {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"239.1.1.1:1234", "239.1.1.1:1234", true},
        {"239.1.1.1:1234", "239.1.1.1:1235", false},
        {"239.1.1.1:1234", "239.1.1.2:1234", false},
        {"239.1.1.1:1234", "[::ffff:239.1.1.1]:1234", false},
        {"239.1.1.1:1234", "[ef01:101::]:1234", false},  // the same first 4 bytes
        {"[ff3e::1]:5000", "[ff3e::1]:5000", true},
        {"[ff3e::1]:5000", "[ff3e::2]:5000", false},
        {"[ff3e::1]:5000", "[ff3e::1]:5001", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        ip_endpoint a{}, b{};
        ASSERT_TRUE(parse_endpoint(c.a, a));
        ASSERT_TRUE(parse_endpoint(c.b, b));
        EXPECT_EQ(same_endpoint(a, b), c.same);
        // Asked in both directions, since the answer must not depend on the order.
        EXPECT_EQ(same_endpoint(b, a), c.same);
    }
}

TEST(Endpoint, FormatInSmallBuffers)
{
    ip_endpoint e{};
    ASSERT_TRUE(parse_endpoint("239.1.1.1:1234", e));
    char text[16];
    // Filled with x so that the closing NUL has to be written by format_endpoint and is not there
    // by chance.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(format_endpoint(e, text, 15), 14u);  // 14 characters and the NUL
    EXPECT_STREQ(text, "239.1.1.1:1234");
    std::memset(text, 'x', sizeof text);
    // One byte too few for 14 characters and the NUL: the result is 0 and an empty string, not a
    // shortened endpoint that could be taken for another.
    EXPECT_EQ(format_endpoint(e, text, 14), 0u);
    EXPECT_STREQ(text, "");
    // With size 0 there is no room even for a NUL, so the result is 0.
    EXPECT_EQ(format_endpoint(e, text, 0), 0u);
    // A zeroed endpoint has no known family and is shown as a dash, which counts as 1 character.
    ip_endpoint unknown{};
    EXPECT_EQ(format_endpoint(unknown, text, sizeof text), 1u);
    EXPECT_STREQ(text, "-");
    // The longest text fits.
    ASSERT_TRUE(parse_endpoint("[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535", e));
    char longest[ENDPOINT_TEXT_SIZE];
    // Eight groups of 4 digits with 7 colons make 39; two brackets, a colon and 5 port digits
    // bring it to 47. The dotted end is written as hex groups, as this address is not an
    // IPv4-mapped one.
    EXPECT_EQ(format_endpoint(e, longest, sizeof longest), 47u);
    EXPECT_STREQ(longest, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535");
}

TEST(LinkType, Unsupported)
{
    // Unknown numbers, -1 included, must give a printable name rather than a null pointer.
    for (int t : {-1, 2, 9, 105, 127, 147, 220, 65535}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(link_type_supported(t));
        EXPECT_STREQ(link_type_name(t), "unknown");
    }
    EXPECT_STREQ(link_type_name(113), "Linux cooked (SLL)");
}

// ------------------------------------------------------------ feeds, damage

// What a record says once decoded: its RTP sequence number (or -1 when it
// is not TS in RTP), packet count and time in microseconds.
struct seen {
    // An int, so that -1 stays apart from the sequence numbers 0 to 65535.
    int sequence_number;
    std::size_t packet_count;
    // Capture times are kept in nanoseconds; the division in seen_in drops what is below a
    // microsecond.
    std::int64_t time_us;
    bool operator==(const seen &) const = default;
};

std::vector<seen> seen_in(const std::vector<capture_record> &records, int link_type = 1)
{
    std::vector<seen> s;
    for (const capture_record &r : records) {
        udp_datagram d = decode_frame(link_type, r.frame.data(), r.frame.size());
        // A record that is not UDP gets an empty ts_payload, so it still takes its place in the
        // list, with -1 and 0 packets.
        ts_payload t = d.kind == FRAME_UDP ? ts_payload_of(d.payload, d.payload_size, d.truncated) : ts_payload{};
        s.push_back({t.rtp ? int(t.rtp_sequence_number) : -1, t.packet_count, r.time_ns / 1000});
    }
    return s;
}

TEST(NetBuild, Feeds)
{
    // 10 packets, 3 to a datagram; times given for the first two, then 1 ms on.
    feed_fields f{.packets_per_datagram = 3, .times_ns = {0, 5000000}, .rtp_header = {.sequence_number = 65534}};
    // Ten packets at 3 to a datagram give 3, 3, 3 and 1. The sequence number starts at 65534 to
    // pass the 16-bit wrap: 65534, 65535, 0, 1. After the given times of 0 and 5 ms the records go
    // on at 6 and 7 ms.
    std::vector<capture_record> r = feed_records(null_ts_packets(10), f);
    EXPECT_EQ(seen_in(r), (std::vector<seen>{{65534, 3, 0}, {65535, 3, 5000}, {0, 3, 6000}, {1, 1, 7000}}));
    std::vector<std::uint32_t> timestamps;
    for (const capture_record &c : r) {
        udp_datagram d = decode_frame(1, c.frame.data(), c.frame.size());
        timestamps.push_back(ts_payload_of(d.payload, d.payload_size, d.truncated).rtp_timestamp);
    }
    // RTP timestamps follow the capture times: 5 ms at 90 kHz are 450 ticks, and every further
    // millisecond adds 90.
    EXPECT_EQ(timestamps, (std::vector<std::uint32_t>{0, 450, 540, 630}));  // 90 kHz

    // Without RTP the same packets come at the same times but have no sequence number, so -1 is
    // expected.
    f.rtp = false;
    f.link = link_kind::linux_sll2;
    r = feed_records(null_ts_packets(10), f);
    EXPECT_EQ(seen_in(r, 276), (std::vector<seen>{{-1, 3, 0}, {-1, 3, 5000}, {-1, 3, 6000}, {-1, 1, 7000}}));
}

TEST(NetBuild, Damage)
{
    // Seven packets to a datagram by default, with sequence numbers 0 to 4, so the expected lists
    // name records by their original place.
    const std::vector<capture_record> feed = feed_records(null_ts_packets(35), {});  // 5 datagrams, 1 ms apart
    const struct {
        const char *name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*damage)(std::vector<capture_record> &);
        // Swapping exchanges the datagrams but leaves the times in place. A duplicate follows 1
        // microsecond later. A delayed record moves to where its new time belongs, and behind a
        // record of the same time: record 1 delayed by 2 ms comes after record 3. The truncated
        // record keeps 3 whole packets and 5 bytes, so it counts 3.
        std::vector<seen> expected;
    } cases[] = {
        {"drop", [](std::vector<capture_record> &r) { drop_record(r, 1); },
         {{0, 7, 0}, {2, 7, 2000}, {3, 7, 3000}, {4, 7, 4000}}},
        {"swap", [](std::vector<capture_record> &r) { swap_records(r, 1, 3); },
         {{0, 7, 0}, {3, 7, 1000}, {2, 7, 2000}, {1, 7, 3000}, {4, 7, 4000}}},
        {"duplicate", [](std::vector<capture_record> &r) { duplicate_record(r, 2); },
         {{0, 7, 0}, {1, 7, 1000}, {2, 7, 2000}, {2, 7, 2001}, {3, 7, 3000}, {4, 7, 4000}}},
        {"delay", [](std::vector<capture_record> &r) { delay_record(r, 1, 2.5); },
         {{0, 7, 0}, {2, 7, 2000}, {3, 7, 3000}, {1, 7, 3500}, {4, 7, 4000}}},
        {"delay to the time of another", [](std::vector<capture_record> &r) { delay_record(r, 1, 2); },
         {{0, 7, 0}, {2, 7, 2000}, {3, 7, 3000}, {1, 7, 3000}, {4, 7, 4000}}},
        {"delay past the end", [](std::vector<capture_record> &r) { delay_record(r, 0, 10); },
         {{1, 7, 1000}, {2, 7, 2000}, {3, 7, 3000}, {4, 7, 4000}, {0, 7, 10000}}},
        {"truncate", [](std::vector<capture_record> &r) { truncate_record(r, 4, 14 + 20 + 8 + 12 + 3 * 188 + 5); },
         {{0, 7, 0}, {1, 7, 1000}, {2, 7, 2000}, {3, 7, 3000}, {4, 3, 4000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every case, because the damage functions change the list in place.
        std::vector<capture_record> r = feed;
        c.damage(r);
        EXPECT_EQ(seen_in(r), c.expected);
    }
    std::vector<capture_record> r = feed;
    truncate_record(r, 0, 20);
    // The second cut must not take the already shortened 20 bytes for the original length; that
    // stays the size of the undamaged frame.
    truncate_record(r, 0, 10);
    EXPECT_EQ(r[0].frame.size(), 10u);
    EXPECT_EQ(r[0].original_length, feed[0].frame.size());
}

// -------------------------------------------------- capture files, read back

pcap_library libpcap;
// Receives the reason when loading fails, which SetUp prints for the skipped tests.
char libpcap_missing[200];
// Loaded once, before main. It has to follow libpcap and the message buffer, since objects of one
// file are initialized in order.
const bool libpcap_loaded = pcap_library_load(libpcap, libpcap_missing, sizeof libpcap_missing);

constexpr int PCAP_NEXT_ERROR = -1;  // PCAP_NEXT_ERROR from pcap_next_ex

// The tests of files read back by libpcap itself.
struct CaptureFile : testing::Test {
    // GTEST_SKIP in SetUp keeps the test body from running, so the bodies can call through libpcap
    // without asking whether it is there.
    void SetUp() override
    {
        if (!libpcap_loaded)
            GTEST_SKIP() << libpcap_missing;
    }
};

struct pcap_closer {
    // unique_ptr does not call this for a null pointer, so a capture that failed to open needs no
    // special care.
    void operator()(pcap_handle *p) const { libpcap.close(p); }
};
using capture_handle = std::unique_ptr<pcap_handle, pcap_closer>;

// Opens bytes in memory as libpcap opens a file, times in nanoseconds.
capture_handle open_capture(const byte_vector &file, std::string &error)
{
    // The const_cast is needed because fmemopen takes a plain void pointer; the stream is opened
    // for reading only.
    std::FILE *f = fmemopen(const_cast<unsigned char *>(file.data()), file.size(), "rb");
    if (f == nullptr) {
        error = "fmemopen";
        return nullptr;
    }
    // Starts as an empty string, so it is valid text whatever the library writes.
    char message[PCAP_ERROR_TEXT] = "";
    // With nanosecond precision asked for, libpcap gives nanoseconds in tv_usec for every file and
    // scales up the times of microsecond files.
    pcap_handle *p = libpcap.fopen_offline(f, PCAP_PRECISION_NANO, message);
    if (p == nullptr) {
        // libpcap takes over the stream only when the open succeeds, and then closes it with the
        // handle. After a failure it must be closed here.
        std::fclose(f);
        error = message;
    }
    return capture_handle(p);
}

struct read_record {
    std::int64_t time_ns;
    byte_vector frame;
    // The length on the wire, which is more than frame.size() for a record that was cut.
    std::uint32_t original_length;
    bool operator==(const read_record &) const = default;
};

// The records read, and what pcap_next_ex returned last.
struct read_capture {
    std::vector<read_record> records;
    // 1 would mean another record, so after read_all this is one of the values that end the loop:
    // PCAP_NEXT_END at the end of the file or PCAP_NEXT_ERROR in a damaged one.
    int last;
};

read_capture read_all(pcap_handle *p)
{
    read_capture r{};
    pcap_record_header *header;
    const unsigned char *data;
    // The frame is copied at once, because the header and data pointers are good only until the
    // next call of next_ex.
    while ((r.last = libpcap.next_ex(p, &header, &data)) == 1)
        r.records.push_back({std::int64_t(header->ts.tv_sec) * 1000000000 + header->ts.tv_usec,
                             byte_vector(data, data + header->caplen), header->len});
    return r;
}

std::vector<read_record> expected_records(const std::vector<capture_record> &records, bool nanosecond)
{
    // A microsecond file loses the last three digits of the time: a time ending in 123456789 comes
    // back as 123456000. An original_length of 0 marks a record that was not cut, for which the
    // file gives the frame size.
    std::vector<read_record> r;
    for (const capture_record &c : records)
        r.push_back({nanosecond ? c.time_ns : c.time_ns / 1000 * 1000, c.frame,
                     c.original_length ? c.original_length : std::uint32_t(c.frame.size())});
    return r;
}

// The last three digits are not zero, so a time that went through microseconds differs from one
// kept in nanoseconds.
constexpr std::int64_t SOME_TIME_NS = 1700000000123456789;

TEST_F(CaptureFile, PcapReadBack)
{
    // Covers both byte orders and both time units with Ethernet, then the other link types. Raw IP
    // is expected as 12, a number decode_frame has to take as well as 101.
    const struct {
        link_kind link;
        bool nanosecond;
        bool big_endian;
        int datalink;  // as libpcap gives it
    } cases[] = {
        {link_kind::ethernet, true, false, 1},   {link_kind::ethernet, false, false, 1},
        {link_kind::ethernet, true, true, 1},    {link_kind::ethernet, false, true, 1},
        {link_kind::null_le, true, false, 0},    {link_kind::null_be, true, true, 0},
        {link_kind::loop, true, false, 108},     {link_kind::raw, true, false, 12},
        {link_kind::ipv4, true, false, 228},     {link_kind::ipv6, true, false, 229},
        {link_kind::linux_sll, false, false, 113}, {link_kind::linux_sll2, true, false, 276},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(link_type_number(c.link));
        SCOPED_TRACE(c.nanosecond ? "ns" : "us");
        SCOPED_TRACE(c.big_endian ? "big-endian" : "little-endian");
        // Link type 229 carries IPv6 only, so its feed needs IPv6 addresses.
        udp_fields flow = c.link == link_kind::ipv6 ? flow_of(6) : flow_of(4);
        // 28 packets make 4 records. The interval of 1000001 ns changes the last digit from record
        // to record, so lost nanoseconds show in each of them.
        std::vector<capture_record> records = feed_records(
            null_ts_packets(28), {.first_time_ns = SOME_TIME_NS, .interval_ns = 1000001, .udp = flow, .link = c.link});
        // Taking 300 of the 1316 packet bytes leaves 1016, which is 5 whole packets and a rest.
        // This is the 5 in the list expected at the end.
        truncate_record(records, 2, records[2].frame.size() - 300);
        byte_vector file = pcap_file({.link_type = link_type_number(c.link), .nanosecond = c.nanosecond,
                                      .big_endian = c.big_endian},
                                     records);
        std::string error;
        capture_handle p = open_capture(file, error);
        ASSERT_TRUE(p) << error;
        EXPECT_EQ(libpcap.datalink(p.get()), c.datalink);
        EXPECT_TRUE(link_type_supported(libpcap.datalink(p.get())));
        read_capture r = read_all(p.get());
        EXPECT_EQ(r.last, PCAP_NEXT_END);  // the end of the file
        // An ASSERT, as decoding below would say little about records that did not come back as
        // written.
        ASSERT_EQ(r.records, expected_records(records, c.nanosecond));
        std::vector<seen> s;
        for (const read_record &rr : r.records) {
            udp_datagram d = decode_frame(libpcap.datalink(p.get()), rr.frame.data(), rr.frame.size());
            ts_payload t = ts_payload_of(d.payload, d.payload_size, d.truncated);
            // The time is set to 0 because the comparison above has already covered it.
            s.push_back({t.rtp_sequence_number, t.packet_count, 0});
        }
        EXPECT_EQ(s, (std::vector<seen>{{0, 7, 0}, {1, 7, 0}, {2, 5, 0}, {3, 7, 0}}));
    }
}

TEST_F(CaptureFile, PcapngReadBack)
{
    std::vector<capture_record> records = feed_records(null_ts_packets(14), {.first_time_ns = SOME_TIME_NS});
    // A second feed on interface 1, 7 ns after the first record, so its place between the two
    // others depends on nanosecond times.
    std::vector<capture_record> other = feed_records(
        null_ts_packets(7), {.first_time_ns = SOME_TIME_NS + 7, .udp = {.destination = "239.1.1.2:1234"},
                             .interface = 1});
    records.insert(records.begin() + 1, other.front());
    // After the insertion, index 2 is the second datagram of the first feed. It keeps 14 bytes of
    // Ethernet and 10 of the IP header, too few to decode.
    truncate_record(records, 2, 14 + 10);  // inside the IP header
    // Two interfaces, both Ethernet, so that the interface index of each record has one to refer
    // to.
    byte_vector file = pcapng_file({1, 1}, records);
    std::string error;
    capture_handle p = open_capture(file, error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(libpcap.datalink(p.get()), 1);
    read_capture r = read_all(p.get());
    EXPECT_EQ(r.last, PCAP_NEXT_END);
    ASSERT_EQ(r.records, expected_records(records, true));
    EXPECT_EQ(decode_frame(1, r.records[2].frame.data(), r.records[2].frame.size()).kind, FRAME_OTHER);
    udp_datagram d = decode_frame(1, r.records[1].frame.data(), r.records[1].frame.size());
    EXPECT_EQ(text_of(d.destination), "239.1.1.2:1234");
}

// Files cut anywhere, as a capture that was still being written: libpcap
// gives the whole records before the cut, then an error or the end.
TEST_F(CaptureFile, CutFiles)
{
    std::vector<capture_record> records = feed_records(null_ts_packets(21), {});  // 3 records
    // All three records have the same size, so the offsets below can be worked out from the first.
    std::size_t frame = records[0].frame.size();
    const byte_vector pcap = pcap_file({}, records);
    const byte_vector pcapng = pcapng_file({1}, records);
    // Fixed sizes in bytes: the pcap file and record headers, then the pcapng section header,
    // interface description and enhanced packet blocks, the last without its frame.
    constexpr std::size_t PCAP_HEADER = 24, PCAP_RECORD = 16, SHB = 28, IDB = 32, EPB = 32;
    // pcapng pads packet data to a multiple of 4: a frame of 1370 bytes takes 1372, and the whole
    // block 1404.
    std::size_t epb = EPB + (frame + 3) / 4 * 4;
    const struct {
        const char *name;
        // A reference, so the rows share the two files instead of copying them; the cut is made by
        // prefix when a row is run.
        const byte_vector &file;
        std::size_t size;
        bool opens;
        // Whole records before the cut. This and last are not looked at when the file does not
        // open.
        std::size_t records;
        // A cut between records looks like a normal end of the file; only a cut inside a record or
        // block is reported as an error.
        int last;
    } cases[] = {
        {"pcap, whole", pcap, pcap.size(), true, 3, PCAP_NEXT_END},
        {"pcap, empty", pcap, 0, false, 0, 0},
        {"pcap, inside the file header", pcap, 10, false, 0, 0},
        {"pcap, file header only", pcap, PCAP_HEADER, true, 0, PCAP_NEXT_END},
        {"pcap, inside a record header", pcap, PCAP_HEADER + PCAP_RECORD + frame + 5, true, 1, PCAP_NEXT_ERROR},
        {"pcap, inside a record", pcap, PCAP_HEADER + 2 * (PCAP_RECORD + frame) + PCAP_RECORD + 100, true, 2,
         PCAP_NEXT_ERROR},
        {"pcap, between records", pcap, PCAP_HEADER + 2 * (PCAP_RECORD + frame), true, 2, PCAP_NEXT_END},
        {"pcapng, whole", pcapng, pcapng.size(), true, 3, PCAP_NEXT_END},
        {"pcapng, inside the section header", pcapng, 20, false, 0, 0},
        {"pcapng, no interface", pcapng, SHB, false, 0, 0},
        {"pcapng, inside a block", pcapng, SHB + IDB + epb + 100, true, 1, PCAP_NEXT_ERROR},
        {"pcapng, between blocks", pcapng, SHB + IDB + 2 * epb, true, 2, PCAP_NEXT_END},
    };
    // Confirms the block sizes before they are used: a cut placed by wrong sums would test another
    // spot than its name says.
    ASSERT_EQ(pcapng.size(), SHB + IDB + 3 * epb);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        capture_handle p = open_capture(prefix(c.file, c.size), error);
        // Stops when the result of opening is not the expected one, and prints why, so a handle
        // that is missing by surprise is not read from.
        ASSERT_EQ(bool(p), c.opens) << error;
        if (!p)
            continue;
        read_capture r = read_all(p.get());
        // Records before the cut must be handed out even when the read ends in an error.
        EXPECT_EQ(r.records.size(), c.records);
        EXPECT_EQ(r.last, c.last);
    }
}

}  // namespace
