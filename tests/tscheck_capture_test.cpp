// tscheck on what engineers capture: pcap and pcapng of UDP and RTP feeds,
// and packets of 192, 204 and 208 bytes. The TS inside must give the checks
// and figures of the same TS as a plain file; the capture adds the network
// figures, which are checked against feeds built and damaged by name.
#include "json_counts.h"
#include "net_build.h"
#include "run_program.h"
#include "ts_build.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

const std::string SOURCE = TSPEEK_SOURCE_DIR;
const bytes SAMPLE = read_file(SOURCE + "/samples/sample.ts");
const bytes AUDIO_ONLY = read_file(SOURCE + "/tests/streams/audio-only.ts");
const bytes TWO_PROGRAMS = read_file(SOURCE + "/tests/streams/two-programs.ts");

constexpr std::size_t PACKET = 188;
// Ethernet, IPv4, UDP and RTP headers before the TS packets of a datagram
// that feed_records builds.
constexpr std::size_t RTP_FRAME_HEADERS = 14 + 20 + 8 + 12;

bytes as_bytes(const std::vector<unsigned char> &v) { return bytes(v.begin(), v.end()); }

// The report of the TS inside, as a plain file would give it: without what
// says how it came (input, network, arrival, the frame of each event) and,
// for framings whose offsets differ from the plain file's, without offsets.
std::string ts_figures(const std::string &json, bool keep_offsets)
{
    std::string out;
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"input\"", 0) == 0 || line.rfind(" \"network\"", 0) == 0 ||
            line.rfind(" \"arrival\"", 0) == 0)
            continue;
        out += line + "\n";
    }
    out = std::regex_replace(out, std::regex(", \"arrival\": (null|\\{[^{}]*(\\{[^{}]*\\}[^{}]*)?\\})"), "");
    out = std::regex_replace(out, std::regex(", \"frame\": [0-9a-z]+, \"arrival_s\": [0-9.a-z]+"), "");
    if (!keep_offsets)
        out = std::regex_replace(out, std::regex("\"(since_)?offset\": [0-9]+"), "\"$1offset\": _");
    return out;
}

// The whole TS packets of the datagrams of an RTP feed, in the order of
// the file.
bytes ts_of_records(const std::vector<capture_record> &records)
{
    bytes ts;
    for (const capture_record &r : records) {
        if (r.frame.size() < RTP_FRAME_HEADERS)
            continue;
        std::size_t whole = (r.frame.size() - RTP_FRAME_HEADERS) / PACKET * PACKET;
        ts.append(r.frame.begin() + RTP_FRAME_HEADERS, r.frame.begin() + RTP_FRAME_HEADERS + whole);
    }
    return ts;
}

std::string value(const std::string &json, const std::string &key)
{
    return json_value(json, key).value_or("(none)");
}

// ---- The TS inside a capture is the TS of a plain file.

struct same_ts_case {
    const char *name;
    bytes capture;
    bytes plain;
    std::vector<std::string> arguments;
    const char *format;
    bool same_offsets;
};

// Packets of other sizes, made from a plain stream: a prefix of 4 bytes
// before each packet (M2TS), or parity after it.
bytes sized(const bytes &ts, std::size_t prefix, std::size_t parity)
{
    bytes out;
    for (std::size_t at = 0; at + PACKET <= ts.size(); at += PACKET) {
        out += bytes(prefix, '\x01');
        out += ts.substr(at, PACKET);
        out += bytes(parity, '\x5A');
    }
    return out;
}

// sample.m2ts without its prefixes.
bytes m2ts_payload(const bytes &m2ts)
{
    bytes out;
    for (std::size_t at = 0; at + 192 <= m2ts.size(); at += 192)
        out += m2ts.substr(at + 4, PACKET);
    return out;
}

std::vector<same_ts_case> same_ts_cases()
{
    feed_fields v6;
    v6.udp.destination = "[ff3e::1234]:5000";
    v6.link_header.vlan_tags = {vlan_tag{.tpid = 0x88A8, .vid = 10}, vlan_tag{.tpid = 0x8100, .vid = 20}};
    feed_fields raw_cooked;
    raw_cooked.rtp = false;
    raw_cooked.link = link_kind::linux_sll;
    const bytes m2ts = read_file(SOURCE + "/tests/captures/sample.m2ts");
    return {
        {"udp pcap by tcpdump", read_file(SOURCE + "/tests/captures/sample-udp.pcap"), SAMPLE, {}, "pcap", true},
        {"cooked pcap by tcpdump", read_file(SOURCE + "/tests/captures/sample-linux-sll.pcap"), SAMPLE, {},
         "pcap", true},
        {"second flow of a pcapng", read_file(SOURCE + "/tests/captures/two-flows.pcapng"), SAMPLE,
         {"--flow", "127.0.0.1:61030"}, "pcapng", true},
        {"rtp over ipv6 with two vlan tags", as_bytes(pcap_file({}, feed_records(TWO_PROGRAMS, v6))),
         TWO_PROGRAMS, {}, "pcap", true},
        {"raw udp in linux cooked, pcapng",
         as_bytes(pcapng_file({link_type_number(link_kind::linux_sll)}, feed_records(AUDIO_ONLY, raw_cooked))),
         AUDIO_ONLY, {}, "pcapng", true},
        {"m2ts by ffmpeg", m2ts, m2ts_payload(m2ts), {}, "ts192", false},
        {"204-byte packets", sized(SAMPLE, 0, 16), SAMPLE, {}, "ts204", false},
        {"208-byte packets", sized(TWO_PROGRAMS, 0, 20), TWO_PROGRAMS, {}, "ts208", false},
    };
}

TEST(tscheck_capture, ts_inside_gives_the_report_of_the_plain_file)
{
    for (const same_ts_case &c : same_ts_cases()) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), {"--json", "--events", "1000"});
        run_result captured = tscheck(c.capture, arguments);
        run_result plain = tscheck(c.plain, {"--json", "--events", "1000"});
        EXPECT_EQ(ts_figures(captured.out, c.same_offsets), ts_figures(plain.out, c.same_offsets)) << c.name;
        EXPECT_EQ(value(captured.out, "format"), std::string("\"") + c.format + "\"") << c.name;
        EXPECT_EQ(value(captured.out, "packets"), value(plain.out, "packets")) << c.name;
        EXPECT_EQ(captured.status, plain.status) << c.name;
        EXPECT_EQ(captured.err, "") << c.name;
    }
}

// ---- Feeds damaged by named operations.

struct damage_case {
    const char *name;
    void (*damage)(std::vector<capture_record> &);
    const char *rtp_seq;
    std::uint64_t truncated;
};

const damage_case DAMAGE[] = {
    {"clean", [](std::vector<capture_record> &) {},
     "{\"lost\": 0, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 0, \"jitter_ms_max\": 0.000}", 0},
    {"one dropped", [](std::vector<capture_record> &r) { drop_record(r, 10); },
     "{\"lost\": 1, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 0, \"jitter_ms_max\": 0.000}", 0},
    {"two dropped, apart", [](std::vector<capture_record> &r) { drop_record(r, 10); drop_record(r, 40); },
     "{\"lost\": 2, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 0, \"jitter_ms_max\": 0.000}", 0},
    {"two swapped", [](std::vector<capture_record> &r) { swap_records(r, 20, 21); },
     "{\"lost\": 0, \"duplicates\": 0, \"reordered\": 1, \"restarts\": 0, \"jitter_ms_max\": 9.385}", 0},
    {"one duplicated", [](std::vector<capture_record> &r) { duplicate_record(r, 30); },
     "{\"lost\": 0, \"duplicates\": 1, \"reordered\": 0, \"restarts\": 0, \"jitter_ms_max\": 0.000}", 0},
    // 25 ms late, it still comes before the next; 50 ms late, after it.
    {"one delayed by 25 ms", [](std::vector<capture_record> &r) { delay_record(r, 40, 25.0); },
     "{\"lost\": 0, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 0, \"jitter_ms_max\": 3.027}", 0},
    {"one delayed by 50 ms", [](std::vector<capture_record> &r) { delay_record(r, 40, 50.0); },
     "{\"lost\": 0, \"duplicates\": 0, \"reordered\": 1, \"restarts\": 0, \"jitter_ms_max\": 6.055}", 0},
    {"one cut by the snap length", [](std::vector<capture_record> &r) { truncate_record(r, 50, 100); },
     "{\"lost\": 1, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 0, \"jitter_ms_max\": 0.000}", 1},
};

// 73 datagrams of 7 packets of the sample, 40 ms apart.
std::vector<capture_record> sample_feed()
{
    feed_fields f;
    f.interval_ns = 40000000;
    f.udp.destination = "127.0.0.1:5000";
    return feed_records(SAMPLE, f);
}

// The sample's feed with the sender restarted at record 40: numbers 30000
// on before it, after's header and numbers counting on from it after.
std::vector<capture_record> restarted_feed(const rtp_fields &after)
{
    feed_fields f;
    f.interval_ns = 40000000;
    f.udp.destination = "127.0.0.1:5000";
    f.rtp_header.sequence_number = 30000;
    std::vector<capture_record> records = feed_records(SAMPLE, f);
    f.rtp_header = after;
    f.rtp_header.sequence_number = std::uint16_t(after.sequence_number - 40);
    std::vector<capture_record> restarted = feed_records(SAMPLE, f);
    std::copy(restarted.begin() + 40, restarted.end(), records.begin() + 40);
    return records;
}

TEST(tscheck_capture, damaged_feed_gives_the_rtp_figures_and_the_checks_of_its_packets)
{
    for (const damage_case &c : DAMAGE) {
        std::vector<capture_record> records = sample_feed();
        c.damage(records);
        run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
        EXPECT_EQ(value(r.out, "rtp_seq"), c.rtp_seq) << c.name;
        EXPECT_EQ(value(r.out, "truncated"), std::to_string(c.truncated)) << c.name;
        // The checks are those of the packets in the order they came.
        run_result plain = tscheck(ts_of_records(records), {"--json"});
        EXPECT_EQ(check_counts(r.out), check_counts(plain.out)) << c.name;
        EXPECT_EQ(r.status, plain.status) << c.name;
    }
}

TEST(tscheck_capture, constant_rate_feed_has_the_delay_factor_of_one_datagram)
{
    // 25 datagrams a second: the media rate drains one datagram in 40 ms.
    run_result r = tscheck(as_bytes(pcap_file({}, sample_feed())), {"--json"});
    EXPECT_EQ(value(r.out, "iat_ms"), "{\"min\": 40.000, \"mean\": 40.000, \"max\": 40.000}");
    EXPECT_EQ(value(r.out, "df_ms"), "{\"min\": 40.000, \"mean\": 40.000, \"max\": 40.000}");
    EXPECT_EQ(value(r.out, "intervals"), "2");  // 2.88 s of datagrams: the third interval is not whole
    EXPECT_EQ(value(r.out, "mlr_max"), "0");
    EXPECT_EQ(value(r.out, "ts_per_datagram"), "{\"min\": 7, \"max\": 7}");
    EXPECT_EQ(value(r.out, "flow"), "\"127.0.0.1:5000\"");
}

// ---- Stamps the arrival clock breaks at, and sender restarts.

constexpr std::int64_t NS_2023 = 1'700'000'000'000'000'000;

struct bad_stamp_case {
    const char *name;
    std::int64_t stamp_ns;  // of record 36, the others 40 ms apart from 2023 on
};

TEST(tscheck_capture, one_bad_stamp_leaves_the_network_figures_of_the_others)
{
    // Record 36 breaks the clock twice, into it and out of it: the steps
    // around it are no inter-arrival times, and the MDI intervals restart
    // after each, so [0, 1 s) and [1.48 s, 2.48 s) are the whole ones.
    const bad_stamp_case cases[] = {
        {"one record stamped 1970", 0},
        {"one record an hour ahead", NS_2023 + 3600'000'000'000},
        {"one record 2 s back", NS_2023 + 36 * 40'000'000 - 2'000'000'000},
    };
    for (const bad_stamp_case &c : cases) {
        feed_fields f;
        f.interval_ns = 40000000;
        f.first_time_ns = NS_2023;
        std::vector<capture_record> records = feed_records(SAMPLE, f);
        records[36].time_ns = c.stamp_ns;
        run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
        EXPECT_EQ(value(r.out, "iat_ms"), "{\"min\": 40.000, \"mean\": 40.000, \"max\": 40.000}") << c.name;
        EXPECT_EQ(value(r.out, "intervals"), "2") << c.name;
        EXPECT_EQ(value(r.out, "df_ms"), "{\"min\": 40.000, \"mean\": 40.000, \"max\": 40.000}") << c.name;
        EXPECT_EQ(value(r.out, "arrival"), "{\"source\": \"capture\", \"breaks\": 2, \"usable\": true}") << c.name;
    }
}

TEST(tscheck_capture, stamps_that_all_step_back_make_arrival_unusable)
{
    // One break per record, however many packets it carries.
    feed_fields f;
    f.interval_ns = 40000000;
    f.first_time_ns = NS_2023;
    std::vector<capture_record> records = feed_records(SAMPLE, f);
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].time_ns = NS_2023 - std::int64_t(i) * 40000000;
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
    EXPECT_EQ(value(r.out, "arrival"), "{\"source\": \"capture\", \"breaks\": " +
                                           std::to_string(records.size() - 1) + ", \"usable\": false}");
    EXPECT_EQ(value(r.out, "iat_ms"), "{\"min\": null, \"mean\": null, \"max\": null}");
    EXPECT_EQ(value(r.out, "mdi"), "null");
}

struct restart_case {
    const char *name;
    rtp_fields after;  // the header of record 40, numbers and timestamps counting on from it
};

TEST(tscheck_capture, a_sender_restart_is_counted_once_and_the_figures_stay_true)
{
    const restart_case cases[] = {
        {"new SSRC, numbers far behind", {.sequence_number = 100, .timestamp = 0x40000000, .ssrc = 0xB0B0}},
        {"new SSRC, numbers far ahead", {.sequence_number = 50000, .timestamp = 0x40000000, .ssrc = 0xB0B0}},
        {"new SSRC, numbers running on", {.sequence_number = 30040, .timestamp = 0x40000000, .ssrc = 0xB0B0}},
        {"same SSRC, numbers far behind", {.sequence_number = 100, .timestamp = 0x40000000}},
    };
    for (const restart_case &c : cases) {
        std::vector<capture_record> records = restarted_feed(c.after);
        run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
        EXPECT_EQ(value(r.out, "rtp_seq"),
                  "{\"lost\": 0, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 1, \"jitter_ms_max\": 0.000}")
            << c.name;
        EXPECT_EQ(value(r.out, "mlr_max"), "0") << c.name;
        // The TS runs on through the restart: the checks of the sample.
        EXPECT_EQ(check_counts(r.out), check_counts(tscheck(SAMPLE, {"--json"}).out)) << c.name;
    }
}

TEST(tscheck_capture, lost_packets_of_a_raw_feed_come_from_the_continuity_counters)
{
    // Without RTP, a dropped datagram shows as the packets that the
    // counters of its PIDs skipped.
    feed_fields f;
    f.rtp = false;
    f.interval_ns = 40000000;
    std::vector<capture_record> records = feed_records(SAMPLE, f);
    drop_record(records, 12);
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
    EXPECT_EQ(value(r.out, "rtp"), "false");
    EXPECT_EQ(value(r.out, "rtp_seq"), "null");
    std::uint64_t lost = std::stoull(value(r.out, "lost_ts_packets"));
    EXPECT_GE(lost, 1u);
    EXPECT_LE(lost, 7u);
    EXPECT_EQ(value(r.out, "mlr_max"), std::to_string(lost));
}

TEST(tscheck_capture, other_flows_are_listed_in_order_up_to_64)
{
    std::vector<capture_record> records;
    for (int port = 0; port < 70; ++port) {
        std::string destination = "127.0.0.2:" + std::to_string(6000 + port);
        std::vector<unsigned char> payload(100, 'x');
        records.push_back({.time_ns = port, .frame = link_frame(link_kind::ethernet,
                                                                ip_udp_packet({.destination = destination.c_str()}, payload))});
    }
    std::vector<capture_record> feed = sample_feed();
    records.insert(records.end(), feed.begin(), feed.begin() + 5);
    records.push_back({.time_ns = 1, .frame = link_frame(link_kind::ethernet,
                                                          ip_packet("10.0.0.1", "10.0.0.2", 6, std::vector<unsigned char>(40)))});
    records.push_back({.time_ns = 2, .frame = link_frame(link_kind::ethernet,
                                                          ip_udp_packet({.ip = {.more_fragments = true}}, std::vector<unsigned char>(40)))});
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
    EXPECT_NE(r.out.find("\"other_flows\": [{\"flow\": \"127.0.0.2:6000\", \"datagrams\": 1}, "
                         "{\"flow\": \"127.0.0.2:6001\", \"datagrams\": 1}"), std::string::npos);
    EXPECT_NE(r.out.find("{\"flow\": \"127.0.0.2:6063\", \"datagrams\": 1}], \"other_flows_not_listed\": 6, "
                         "\"other_frames\": 1, \"fragments\": 1,"), std::string::npos)
        << r.out.substr(0, 3000);
}

TEST(tscheck_capture, events_name_their_frame_and_arrival)
{
    std::vector<capture_record> records = sample_feed();
    drop_record(records, 10);  // frame 11 is the datagram after the gap
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json", "--events", "1000"});
    std::size_t at = r.out.find("\"check\": \"Continuity_count_error\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at, 120).substr(0, r.out.substr(at, 120).find(", \"detail\"")),
              "\"check\": \"Continuity_count_error\", \"offset\": 13160, \"pid\": 256, \"frame\": 11, "
              "\"arrival_s\": 0.440000000");
}

// ---- What cannot be read.

struct bad_capture_case {
    const char *name;
    bytes input;
    std::vector<std::string> arguments;
    int status;
    const char *error;    // the stderr line
    bool report;          // a report of what was read is written first
    std::size_t input_bytes = 0;  // of its report: up to the end of the last record read
};

// The file header and the first count records of a capture of records.
std::size_t pcap_bytes_of(const std::vector<capture_record> &records, std::size_t count)
{
    return pcap_file({}, std::vector<capture_record>(records.begin(), records.begin() + long(count))).size();
}

// The sample's records three times over: 300 KB, more than stdio reads
// ahead.
std::vector<capture_record> long_feed()
{
    std::vector<capture_record> records = sample_feed();
    const std::vector<capture_record> once = records;
    for (int k = 0; k < 2; ++k)
        records.insert(records.end(), once.begin(), once.end());
    return records;
}

// A record header that libpcap refuses, inside the long feed: the record
// before it ends at about 200 KB.
bytes with_bad_record_inside()
{
    const std::vector<capture_record> records = long_feed();
    bytes file = as_bytes(pcap_file({}, records));
    const std::size_t at = pcap_bytes_of(records, 150);
    file[at + 8] = file[at + 9] = file[at + 10] = char(0xFF);  // caplen, little-endian: far past the snap length
    return file;
}

std::vector<bad_capture_case> bad_capture_cases()
{
    bytes whole = as_bytes(pcap_file({}, sample_feed()));
    std::vector<capture_record> tcp = {{.time_ns = 0, .frame = link_frame(link_kind::ethernet,
                                                                      ip_packet("10.0.0.1", "10.0.0.2", 6, std::vector<unsigned char>(40)))}};
    std::vector<capture_record> two_links = sample_feed();
    two_links[20].interface = 1;
    const std::size_t first_block_bytes = pcapng_file({link_type_number(link_kind::ethernet)}, {}).size();
    return {
        {"cut inside a record", whole.substr(0, whole.size() - 500), {"--json"}, 2,
         "tscheck: capture read up to frame 72: truncated dump file; tried to read 1370 captured bytes, only got 870\n",
         true, pcap_bytes_of(sample_feed(), 72)},
        {"a record that libpcap refuses, inside", with_bad_record_inside(), {"--json"}, 2,
         "tscheck: capture read up to frame 150: invalid packet capture length 16777215, bigger than snaplen of 262144\n",
         true, pcap_bytes_of(long_feed(), 150)},
        {"a link type not read", as_bytes(pcap_file({.link_type = 147}, sample_feed())), {"--json"}, 2,
         "tscheck: link type 147 of the capture is not one that can be read (Ethernet, Linux cooked, raw IP, BSD loopback)\n",
         false},
        {"no UDP at all", as_bytes(pcap_file({}, tcp)), {"--json"}, 2,
         "tscheck: no UDP flow of TS packets in the capture\n", false},
        {"a flow that is not there", whole, {"--json", "--flow", "127.0.0.1:5001"}, 2,
         "tscheck: no UDP datagram of TS packets to 127.0.0.1:5001 in the capture\n", false},
        {"pcapng interfaces of two link types",
         as_bytes(pcapng_file({link_type_number(link_kind::ethernet), link_type_number(link_kind::raw)}, two_links)),
         {"--json"}, 2,
         "tscheck: capture read up to frame 0: an interface has a type 101 different from the type of the first interface\n",
         true, first_block_bytes},
        {"a ts file forced to be a capture", SAMPLE, {"--json", "--format", "pcap"}, 2,
         "tscheck: not a capture that can be read: unknown file format\n", false},
    };
}

TEST(tscheck_capture, what_cannot_be_read_is_one_line_and_status_2)
{
    for (const bad_capture_case &c : bad_capture_cases()) {
        run_result r = tscheck(c.input, c.arguments);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
        EXPECT_EQ(r.out.rfind("{\"input\": {\"format\": \"pcap", 0) == 0, c.report) << c.name << ": " << r.out;
        if (c.report) {
            EXPECT_EQ(value(r.out, "bytes"), std::to_string(c.input_bytes)) << c.name << " of " << c.input.size();
        }
    }
}

TEST(tscheck_capture, snap_length_cuts_datagrams_to_what_was_captured)
{
    // 300 bytes captured of each frame: one whole TS packet after the
    // headers; the cut tail is dropped, the datagram counted as truncated.
    std::vector<capture_record> records = sample_feed();
    for (std::size_t i = 0; i < records.size(); ++i)
        truncate_record(records, i, 300);
    run_result r = tscheck(as_bytes(pcap_file({.snaplen = 300}, records)), {"--json"});
    EXPECT_EQ(value(r.out, "truncated"), std::to_string(records.size()));
    EXPECT_EQ(value(r.out, "ts_packets"), std::to_string(records.size()));
    EXPECT_EQ(value(r.out, "ts_per_datagram"), "{\"min\": 1, \"max\": 1}");
    EXPECT_EQ(r.err, "");
}

// ---- Packets of 192, 204 and 208 bytes.

struct sized_case {
    const char *name;
    bytes input;
    std::vector<std::string> arguments;
    const char *input_figures;
    std::uint64_t sync_losses;
};

std::vector<sized_case> sized_cases()
{
    bytes eight = SAMPLE.substr(0, 8 * PACKET);
    bytes m2ts = sized(eight, 4, 0);
    bytes with_garbage = m2ts.substr(0, 5 * 192) + "garbage!!" + m2ts.substr(5 * 192);
    bytes dvb = sized(eight, 0, 16);
    return {
        {"m2ts", m2ts, {}, "{\"format\": \"ts192\", \"bytes\": 1536, \"packets\": 8, \"skipped_bytes\": 0, \"ended_inside_packet\": false}", 0},
        // The expected sync byte falls on the fifth garbage byte: the hunt
        // skips from there up to the prefix of the next packet.
        {"m2ts with garbage between packets", with_garbage, {},
         "{\"format\": \"ts192\", \"bytes\": 1545, \"packets\": 8, \"skipped_bytes\": 5, \"ended_inside_packet\": false}", 1},
        // Sync is acquired at the first of five sync bytes: what is before
        // the first packet's prefix is lost, the packets before it too.
        {"m2ts after garbage", "xyz" + m2ts, {},
         "{\"format\": \"ts192\", \"bytes\": 1539, \"packets\": 8, \"skipped_bytes\": 3, \"ended_inside_packet\": false}", 1},
        // No five sync bytes a size apart: read as 188, the prefixes lost.
        {"m2ts too damaged to acquire sync", with_garbage.substr(0, 4 * 192) + "x" + with_garbage.substr(4 * 192), {},
         "{\"format\": \"ts188\", \"bytes\": 1546, \"packets\": 8, \"skipped_bytes\": 42, \"ended_inside_packet\": false}", 8},
        {"m2ts cut inside its last packet", m2ts.substr(0, m2ts.size() - 100), {},
         "{\"format\": \"ts192\", \"bytes\": 1436, \"packets\": 7, \"skipped_bytes\": 0, \"ended_inside_packet\": true}", 0},
        {"204 with its last parity cut", dvb.substr(0, dvb.size() - 10), {},
         "{\"format\": \"ts204\", \"bytes\": 1622, \"packets\": 8, \"skipped_bytes\": 0, \"ended_inside_packet\": false}", 0},
        // Four packets are too few to acquire sync by their size: forced.
        {"four 204-byte packets, forced", dvb.substr(0, 4 * 204), {"--format", "ts204"},
         "{\"format\": \"ts204\", \"bytes\": 816, \"packets\": 4, \"skipped_bytes\": 0, \"ended_inside_packet\": false}", 0},
        {"four 204-byte packets, told", dvb.substr(0, 4 * 204), {},
         "{\"format\": \"ts188\", \"bytes\": 816, \"packets\": 4, \"skipped_bytes\": 64, \"ended_inside_packet\": false}", 4},
        {"208-byte packets", sized(eight, 0, 20), {},
         "{\"format\": \"ts208\", \"bytes\": 1664, \"packets\": 8, \"skipped_bytes\": 0, \"ended_inside_packet\": false}", 0},
    };
}

TEST(tscheck_capture, packets_of_other_sizes_are_framed_by_their_size)
{
    for (const sized_case &c : sized_cases()) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), "--json");
        run_result r = tscheck(c.input, arguments);
        EXPECT_EQ(value(r.out, "input"), c.input_figures) << c.name;
        EXPECT_EQ(check_counts(r.out)["TS_sync_loss"], c.sync_losses) << c.name;
    }
}

TEST(tscheck_capture, input_line_names_the_format_and_the_network_block_follows)
{
    run_result r = tscheck(read_file(SOURCE + "/tests/captures/sample-rtp-lossy.pcap"), {});
    std::string head = r.out.substr(0, r.out.find("duration"));
    EXPECT_EQ(head,
              "input      94358 bytes (pcap), 476 packets, 0 bytes skipped\n"
              "network    flow 127.0.0.1:61020, RTP, 68 datagrams of 7 to 7 TS packets\n"
              "  other    flows 1, other frames 0, fragments 0, truncated 0\n"
              "    flow 127.0.0.1:61021, 1 datagram\n"
              "  IAT      inter-arrival ms min 0.006 mean 41.673 max 360.296\n"
              "  RTP      2 lost, 0 duplicates, 1 reordered, 0 restarts, jitter ms max 111.822\n"
              "  MDI      2 intervals of 1 s, DF ms min 371.795 mean 378.125 max 384.455, MLR max 14, 21 TS packets lost\n"
              "arrival    the capturing host's clock, 0 breaks\n"
              "  a host clock adjusted (by NTP, say) while the stream came shows as drift\n");
}

}  // namespace

namespace {

// ---- Faults that fuzzing found, mended.

TEST(tscheck_capture, a_frame_stamped_before_the_first_has_a_negative_arrival)
{
    // The first frame, of another protocol, is stamped 1 s after the feed's
    // start: the event after the dropped datagram came 0.56 s before it.
    std::vector<capture_record> records = sample_feed();
    drop_record(records, 10);
    records.insert(records.begin(), {.time_ns = 1000000000,
                                     .frame = link_frame(link_kind::ethernet,
                                                         ip_packet("10.0.0.1", "10.0.0.2", 6, std::vector<unsigned char>(40)))});
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json", "--events", "1000"});
    EXPECT_NE(r.out.find("\"offset\": 13160, \"pid\": 256, \"frame\": 12, \"arrival_s\": -0.560000000, "),
              std::string::npos) << r.out.substr(0, 2000);
}

TEST(tscheck_capture, the_flow_that_is_the_stream_is_not_among_the_others)
{
    // A datagram without TS to the flow before its first of TS packets.
    std::vector<capture_record> records = sample_feed();
    records.insert(records.begin(), {.time_ns = 0,
                                     .frame = link_frame(link_kind::ethernet,
                                                         ip_udp_packet({.destination = "127.0.0.1:5000"},
                                                                       std::vector<unsigned char>(100, 'x')))});
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
    EXPECT_NE(r.out.find("\"other_flows\": [], \"other_flows_not_listed\": 0, \"other_frames\": 1,"),
              std::string::npos) << r.out.substr(0, 1500);
}

TEST(tscheck_capture, the_last_period_of_a_capture_ends_at_an_offset_into_its_packets)
{
    run_result r = tscheck(as_bytes(pcap_file({}, sample_feed())), {"--json", "--every", "1"});
    std::size_t last = r.out.rfind("{\"period\": ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(r.out.find("\"offset_to\": 96068}", last), std::string::npos) << r.out.substr(last, 200);
}

TEST(tscheck_capture, clocks_that_swing_across_the_years_give_figures)
{
    // Stamps of 1901 and of 2038 in turn, as libpcap reads a pcap's seconds
    // 0x80000000 and 0x7FFFFFFF: differences and sums of them stay within
    // their types (a sanitized build checks it).
    std::vector<capture_record> records = sample_feed();
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].time_ns = std::int64_t(i % 2 ? 0x7FFFFFFF : 0x80000000) * 1000000000;
    run_result r = tscheck(as_bytes(pcap_file({}, records)), {"--json"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(value(r.out, "datagrams"), "73");
    EXPECT_EQ(value(r.out, "breaks"), "72");
}

TEST(tscheck_capture, stamps_of_192_byte_packets_do_not_depend_on_how_reads_cut_them)
{
    // Two stray bytes before a packet: the hunt finds its sync byte within
    // the 4 bytes of its prefix.
    bytes m2ts = sized(SAMPLE.substr(0, 40 * PACKET), 4, 0);
    bytes damaged = m2ts.substr(0, 10 * 192) + "ab" + m2ts.substr(10 * 192);
    run_result whole = tscheck(damaged, {"--json"});
    for (std::size_t piece : {1, 3, 7, 190, 193}) {
        run_options o;
        o.chunk_size = piece;
        run_result r = tscheck(damaged, {"--json"}, o);
        EXPECT_EQ(value(r.out, "arrival"), value(whole.out, "arrival")) << "pieces of " << piece;
        EXPECT_EQ(r.out, whole.out) << "pieces of " << piece;
    }
}

}  // namespace
