// Seed maker for fuzz_tscheck (tests, above the input layer): small pcap
// and pcapng captures of UDP and RTP feeds, built by net_build from named
// fields, of every link type that tscheck reads and with the damage that
// captures carry; and packets of 192, 204 and 208 bytes. The TS inside is a
// thinned stream (every packet with a PCR, one in EVERY of the packets that
// start a section or PES on each PID), so that a few datagrams span
// seconds of stream time, and the datagrams are spaced so that they span
// seconds of arrival time too.
//
// usage: capture_seeds STREAM.ts OUT_PREFIX
// Writes OUT_PREFIX<name> for each seed; every one fits in SEED_MAX bytes.
#include "net_build.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using byte_vector = std::vector<unsigned char>;

constexpr std::size_t PACKET = 188;
constexpr unsigned EVERY = 8;
constexpr std::size_t SEED_MAX = 24 * PACKET;  // the -max_len of the Makefile
constexpr std::int64_t MS = 1000000;

// ---- The TS inside.

bool has_pcr(const unsigned char *p) { return (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10); }

byte_vector thinned(const byte_vector &stream)
{
    byte_vector kept;
    std::vector<unsigned> starts(8192, 0);
    for (std::size_t at = 0; at + PACKET <= stream.size(); at += PACKET) {
        const unsigned char *p = stream.data() + at;
        if (p[0] != 0x47)
            continue;
        unsigned pid = unsigned(p[1] & 0x1F) << 8 | p[2];
        bool keep = has_pcr(p);
        if (!keep && (p[1] & 0x40))
            keep = starts[pid]++ % EVERY == 0;
        if (keep)
            kept.insert(kept.end(), p, p + PACKET);
    }
    return kept;
}

byte_vector first_packets(const byte_vector &ts, std::size_t count)
{
    std::size_t n = count * PACKET < ts.size() ? count * PACKET : ts.size() / PACKET * PACKET;
    return byte_vector(ts.begin(), ts.begin() + std::ptrdiff_t(n));
}

// ---- Seeds.

struct seed {
    std::string name;
    byte_vector bytes;
};

std::vector<seed> seeds;

void add(const std::string &name, const byte_vector &bytes) { seeds.push_back(seed{name, bytes}); }

void add_pcap(const std::string &name, const std::vector<capture_record> &records, const pcap_options &o = {})
{
    add(name, pcap_file(o, records));
}

// A feed of so many TS packets, with the link type of its frames in the file.
void add_feed(const std::string &name, const byte_vector &ts, const feed_fields &f, pcap_options o = {})
{
    o.link_type = link_type_number(f.link);
    add_pcap(name, feed_records(ts, f), o);
}

feed_fields spaced(unsigned per_datagram, bool rtp, std::int64_t interval_ns)
{
    feed_fields f;
    f.packets_per_datagram = per_datagram;
    f.rtp = rtp;
    f.first_time_ns = std::int64_t(1700000000) * 1000 * MS;  // 2023, in ns since 1970
    f.interval_ns = interval_ns;
    return f;
}

// Every link type, raw UDP and RTP.
void link_seeds(const byte_vector &ts)
{
    struct link_case {
        const char *name;
        link_kind link;
        const char *destination;
    };
    const link_case links[] = {
        {"null-le", link_kind::null_le, "239.1.1.1:1234"},
        {"null-be", link_kind::null_be, "239.1.1.1:1234"},
        {"ethernet", link_kind::ethernet, "239.1.1.1:1234"},
        {"ethernet-ipv6", link_kind::ethernet, "[ff3e::1234]:5000"},
        {"raw", link_kind::raw, "10.1.2.3:5000"},
        {"loop", link_kind::loop, "239.1.1.1:1234"},
        {"loop-ipv6", link_kind::loop, "[ff3e::1234]:5000"},
        {"linux-sll", link_kind::linux_sll, "239.1.1.1:1234"},
        {"linux-sll2", link_kind::linux_sll2, "239.1.1.1:1234"},
        {"ipv4", link_kind::ipv4, "239.1.1.1:1234"},
        {"ipv6", link_kind::ipv6, "[ff3e::1234]:5000"},
    };
    for (const link_case &c : links) {
        for (bool rtp : {false, true}) {
            feed_fields f = spaced(1, rtp, 150 * MS);
            f.link = c.link;
            f.udp.destination = c.destination;
            add_feed(std::string("link-") + c.name + (rtp ? "-rtp" : "-udp"), first_packets(ts, 13), f);
        }
    }
    // 802.1Q and 802.1ad tags before the IP header.
    struct tagged_case {
        const char *name;
        link_kind link;
        std::vector<vlan_tag> tags;
    };
    const tagged_case tagged[] = {
        {"ethernet-vlan", link_kind::ethernet, {vlan_tag{}}},
        {"ethernet-qinq", link_kind::ethernet, {vlan_tag{.tpid = 0x88A8, .vid = 100}, vlan_tag{.vid = 5}}},
        {"linux-sll-vlan", link_kind::linux_sll, {vlan_tag{.vid = 7}}},
        {"linux-sll2-vlan", link_kind::linux_sll2, {vlan_tag{.tpid = 0x9100, .vid = 9}}},
    };
    for (const tagged_case &c : tagged) {
        feed_fields f = spaced(2, true, 100 * MS);
        f.link = c.link;
        f.link_header.vlan_tags = c.tags;
        add_feed(std::string("link-") + c.name, first_packets(ts, 14), f);
    }
}

// The file forms: microseconds, big-endian, pcapng, and a pcapng whose
// interfaces differ in link type (libpcap stops at the second).
void file_seeds(const byte_vector &ts)
{
    feed_fields f = spaced(2, true, 200 * MS);
    add_feed("file-microseconds", first_packets(ts, 14), f, pcap_options{.nanosecond = false});
    add_feed("file-big-endian", first_packets(ts, 14), f, pcap_options{.big_endian = true});
    // Room for one TS packet of two: libpcap cuts the records to it.
    add_feed("file-snaplen-small", first_packets(ts, 14), f, pcap_options{.snaplen = 14 + 20 + 8 + 12 + 250});
    add("file-pcapng", pcapng_file({1}, feed_records(first_packets(ts, 12), f)));
    std::vector<capture_record> two = feed_records(first_packets(ts, 12), f);
    for (std::size_t i = 0; i < two.size(); i += 2)
        two[i].interface = 1;
    add("file-pcapng-two-interfaces", pcapng_file({1, 1}, two));
    add("file-pcapng-two-link-types", pcapng_file({1, 101}, two));
    feed_fields raw = spaced(2, false, 200 * MS);
    raw.link = link_kind::raw;
    add("file-pcapng-raw", pcapng_file({101}, feed_records(first_packets(ts, 12), raw)));
    // Cut: inside the file header, inside a record header, inside a record.
    byte_vector whole = pcap_file({}, feed_records(first_packets(ts, 12), f));
    for (std::size_t cut : {std::size_t(20), std::size_t(24 + 10), whole.size() - 100})
        add("file-cut-at-" + std::to_string(cut), byte_vector(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
    // Only the header: a capture without records.
    add("file-empty", byte_vector(whole.begin(), whole.begin() + 24));
}

// What a path and a capture do to a feed, on one RTP datagram per packet.
void damage_seeds(const byte_vector &ts)
{
    const byte_vector packets = first_packets(ts, 14);
    const feed_fields f = spaced(1, true, 120 * MS);
    struct damage_case {
        const char *name;
        void (*damage)(std::vector<capture_record> &r);
    };
    const damage_case cases[] = {
        {"drop", [](std::vector<capture_record> &r) { drop_record(r, 3); drop_record(r, 7); }},
        {"swap", [](std::vector<capture_record> &r) { swap_records(r, 4, 5); }},
        {"duplicate", [](std::vector<capture_record> &r) { duplicate_record(r, 6); }},
        {"delay", [](std::vector<capture_record> &r) { delay_record(r, 2, 300); }},
        {"burst", [](std::vector<capture_record> &r) {
             for (std::size_t i = 4; i < 9; ++i)
                 r[i].time_ns = r[3].time_ns + std::int64_t(i);
         }},
        {"time-back", [](std::vector<capture_record> &r) { r[5].time_ns -= 2000 * MS; }},
        {"time-before-first", [](std::vector<capture_record> &r) { r[2].time_ns = r[0].time_ns - 1500 * MS; }},
        {"time-gap", [](std::vector<capture_record> &r) {
             for (std::size_t i = 6; i < r.size(); ++i)
                 r[i].time_ns += 5000 * MS;
         }},
        {"truncate-inside-ts", [](std::vector<capture_record> &r) { truncate_record(r, 4, 14 + 20 + 8 + 12 + 100); }},
        {"truncate-inside-udp", [](std::vector<capture_record> &r) { truncate_record(r, 5, 14 + 20 + 4); }},
        {"truncate-inside-ip", [](std::vector<capture_record> &r) { truncate_record(r, 6, 14 + 10); }},
    };
    for (const damage_case &c : cases) {
        std::vector<capture_record> r = feed_records(packets, f);
        c.damage(r);
        add_pcap(std::string("damage-") + c.name, r);
    }
}

// Frames that are not the stream: other flows, other protocols, fragments,
// a flow whose first datagram is not TS.
void flow_seeds(const byte_vector &ts)
{
    const byte_vector packets = first_packets(ts, 12);
    feed_fields a = spaced(1, true, 100 * MS);
    feed_fields b = a;
    b.udp.destination = "239.1.1.2:1234";
    b.first_time_ns += 50 * MS;
    std::vector<capture_record> two = feed_records(byte_vector(packets.begin(), packets.begin() + 6 * PACKET), a);
    std::vector<capture_record> other = feed_records(byte_vector(packets.begin() + 6 * PACKET, packets.end()), b);
    std::vector<capture_record> merged;
    for (std::size_t i = 0; i < two.size() || i < other.size(); ++i) {
        if (i < two.size())
            merged.push_back(two[i]);
        if (i < other.size())
            merged.push_back(other[i]);
    }
    add_pcap("flows-two", merged);

    // Not TS on the flow first (say RTCP), then the stream; not TS on the
    // flow between its datagrams.
    std::vector<capture_record> r = feed_records(packets, a);
    capture_record junk;
    junk.time_ns = a.first_time_ns - 10 * MS;
    junk.frame = link_frame(link_kind::ethernet, ip_udp_packet(a.udp, byte_vector(40, 0x80)));
    r.insert(r.begin(), junk);
    junk.time_ns = r[4].time_ns + 1;
    r.insert(r.begin() + 5, junk);
    add_pcap("flows-not-ts-first", r);

    // Other protocols and fragments among the datagrams.
    r = feed_records(packets, a);
    auto frame_at = [&](std::size_t i, const byte_vector &ip) {
        capture_record c;
        c.time_ns = r[i].time_ns + 1000;
        c.frame = link_frame(link_kind::ethernet, ip);
        r.insert(r.begin() + std::ptrdiff_t(i) + 1, c);
    };
    frame_at(1, ip_packet("10.0.0.1", "10.0.0.2", 6, byte_vector(20, 0)));  // TCP
    frame_at(3, ip_packet("10.0.0.1", "10.0.0.2", 1, byte_vector(8, 0)));   // ICMP
    frame_at(5, ip_packet("10.0.0.1", "239.1.1.1", 17, byte_vector(16, 0x47), ip_fields{.more_fragments = true}));
    frame_at(7, ip_packet("10.0.0.1", "239.1.1.1", 17, byte_vector(16, 0x47), ip_fields{.fragment_offset = 2}));
    add_pcap("flows-other-frames", r);

    // More flows than the list holds: a short datagram to each.
    std::vector<capture_record> many;
    std::vector<std::string> names;
    for (unsigned i = 0; i < 70; ++i)
        names.push_back("239.2.0." + std::to_string(i + 1) + ":1234");
    for (unsigned i = 0; i < 70; ++i) {
        capture_record c;
        c.time_ns = a.first_time_ns + std::int64_t(i) * MS;
        c.frame = link_frame(link_kind::raw, ip_udp_packet(udp_fields{.destination = names[i].c_str()}, byte_vector(2, 0)));
        many.push_back(c);
    }
    feed_fields raw = spaced(1, false, MS);
    raw.link = link_kind::raw;
    raw.first_time_ns += 20 * MS;
    std::vector<capture_record> stream = feed_records(first_packets(ts, 4), raw);
    many.insert(many.begin() + 20, stream.begin(), stream.end());
    add_pcap("flows-many", many, pcap_options{.link_type = link_type_number(link_kind::raw)});
}

// Headers with unusual or damaged fields, in the first two datagrams and
// the fifth: before the flow is selected and after.
void header_seeds(const byte_vector &ts)
{
    const byte_vector packets = first_packets(ts, 12);
    struct header_case {
        const char *name;
        feed_fields fields;
    };
    auto with = [](auto change) {
        feed_fields f = spaced(2, true, 150 * MS);
        change(f);
        return f;
    };
    const header_case cases[] = {
        {"rtp-padding", with([](feed_fields &f) { f.rtp_header.padding = 4; })},
        {"rtp-padding-count-bad", with([](feed_fields &f) {
             f.rtp_header.padding = 4;
             f.rtp_header.padding_count = 200;
         })},
        {"rtp-extension", with([](feed_fields &f) { f.rtp_header.extension_words = 2; })},
        {"rtp-csrc", with([](feed_fields &f) { f.rtp_header.csrc_count = 3; })},
        {"rtp-version-1", with([](feed_fields &f) { f.rtp_header.version = 1; })},
        {"rtp-payload-type-96", with([](feed_fields &f) { f.rtp_header.payload_type = 96; })},
        {"rtp-sequence-wrap", with([](feed_fields &f) { f.rtp_header.sequence_number = 65533; })},
        {"ipv4-options", with([](feed_fields &f) { f.udp.ip.ipv4_option_words = 3; })},
        {"ipv4-ihl-bad", with([](feed_fields &f) { f.udp.ip.ihl = 4; })},
        {"ipv4-length-short", with([](feed_fields &f) { f.udp.ip.length = 100; })},
        {"ipv4-version-bad", with([](feed_fields &f) { f.udp.ip.version = 5; })},
        {"udp-length-long", with([](feed_fields &f) { f.udp.udp_length = 2000; })},
        {"udp-length-short", with([](feed_fields &f) { f.udp.udp_length = 200; })},
        {"ipv6-extensions", with([](feed_fields &f) {
             f.udp.destination = "[ff3e::1234]:5000";
             f.udp.ip.ipv6_extension_headers = {0, 60, 51};
         })},
        {"ipv6-fragment-header", with([](feed_fields &f) {
             f.udp.destination = "[ff3e::1234]:5000";
             f.udp.ip.ipv6_extension_headers = {44};
         })},
        {"ethertype-other", with([](feed_fields &f) { f.link_header.ethertype = 0x0806; })},
        {"null-family-other", with([](feed_fields &f) {
             f.link = link_kind::null_le;
             f.link_header.address_family = 7;
         })},
    };
    for (const header_case &c : cases) {
        feed_fields plain = spaced(2, true, 150 * MS);
        plain.link = c.fields.link;
        plain.udp.destination = c.fields.udp.destination;
        std::vector<capture_record> r = feed_records(packets, plain);
        std::vector<capture_record> damaged = feed_records(packets, c.fields);
        for (std::size_t i : {0, 1, 4})
            r[i] = damaged[i];
        add_pcap(std::string("header-") + c.name, r, pcap_options{.link_type = link_type_number(c.fields.link)});
    }
    // A last payload that is not whole TS packets, and datagrams of seven.
    byte_vector part(packets.begin(), packets.begin() + 6 * PACKET + 10);
    add_feed("header-part-packet", part, spaced(3, false, 100 * MS));
    add_feed("header-seven-per-datagram", first_packets(ts, 21), spaced(7, false, 300 * MS));
}

// Packets of 192 bytes (a 4-byte arrival stamp before each), 204 and 208
// (parity after each), and one that loses sync on the way.
void sized_seeds(const byte_vector &ts)
{
    struct sized_case {
        const char *name;
        std::size_t prefix, suffix;
        std::uint32_t stamp_step;  // 27 MHz ticks per packet
        std::size_t lose_sync_at;  // packet whose sync byte is damaged, 0 for none
    };
    const sized_case cases[] = {
        {"ts192", 4, 0, 20304, 0},
        {"ts192-stamp-jumps", 4, 0, 0x3000000, 0},
        {"ts192-sync-lost", 4, 0, 20304, 9},
        {"ts204", 0, 16, 0, 0},
        {"ts204-sync-lost", 0, 16, 0, 9},
        {"ts208", 0, 20, 0, 0},
    };
    for (const sized_case &c : cases) {
        std::size_t size = PACKET + c.prefix + c.suffix;
        byte_vector out;
        std::uint32_t stamp = 0x1234;
        for (std::size_t i = 0; i < SEED_MAX / size && (i + 1) * PACKET <= ts.size(); ++i) {
            if (c.prefix) {
                stamp = (stamp + c.stamp_step) & 0x3FFFFFFF;
                for (int shift = 24; shift >= 0; shift -= 8)
                    out.push_back(static_cast<unsigned char>(stamp >> shift));
            }
            std::size_t packet = out.size();
            out.insert(out.end(), ts.begin() + std::ptrdiff_t(i * PACKET), ts.begin() + std::ptrdiff_t((i + 1) * PACKET));
            if (c.lose_sync_at && i == c.lose_sync_at)
                out[packet] = 0x46;
            out.insert(out.end(), c.suffix, 0x00);
        }
        add(std::string("sized-") + c.name, out);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: capture_seeds STREAM.ts OUT_PREFIX\n", stderr);
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    byte_vector stream;
    unsigned char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;)
        stream.insert(stream.end(), block, block + n);
    std::fclose(in);
    byte_vector ts = thinned(stream);
    if (ts.size() < 24 * PACKET) {
        std::fprintf(stderr, "%s: too few packets once thinned\n", argv[1]);
        return 2;
    }
    link_seeds(ts);
    file_seeds(ts);
    damage_seeds(ts);
    flow_seeds(ts);
    header_seeds(ts);
    sized_seeds(ts);
    for (const seed &s : seeds) {
        if (s.bytes.size() > SEED_MAX) {
            std::fprintf(stderr, "seed %s: %zu bytes, more than %zu\n", s.name.c_str(), s.bytes.size(), SEED_MAX);
            return 1;
        }
        if (!write_file(argv[2] + s.name, s.bytes)) {
            std::perror((argv[2] + s.name).c_str());
            return 2;
        }
    }
    return 0;
}
