// tscheck --udp as a probe meets a feed on loopback: unicast and multicast
// joined on lo (TTL 0), RTP and raw UDP, a sender that drops, reorders and
// duplicates, the end by --for and by SIGTERM, period lines while the feed
// runs, drops of a receive buffer too small, and the mistakes that stop it
// before it reads anything. Every wait is bounded.
#include "json_counts.h"
#include "net_build.h"
#include "run_program.h"
#include "udp_send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string SOURCE = TSPEEK_SOURCE_DIR;
const std::string SAMPLE = read_file(SOURCE + "/samples/sample.ts");

// Ethernet, IPv4 and UDP headers before the UDP payload of a frame that
// net_build makes.
constexpr std::size_t UDP_FRAME_HEADERS = 14 + 20 + 8;

// A port for each test, away from those of other tests run at once.
std::uint16_t port_for(int test)
{
    return std::uint16_t(20000 + (getpid() % 2000) * 16 + test);
}

// tscheck running in the background, its output in files.
using probe = background_run;

probe start(const std::vector<std::string> &arguments)
{
    probe p = start_in_background(arguments);
    // Ready once its socket is bound (and, a moment later, joined): at
    // most 5 s, however slow the machine.
    std::uint16_t port = 0;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--udp")
            port = std::uint16_t(std::stoul(arguments[i + 1].substr(arguments[i + 1].rfind(':') + 1)));
    for (int i = 0; i < 500 && port && !udp_port_bound(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return p;
}

// Waits at most 10 s for the probe to end, then kills it.
background_end wait_for(probe &p)
{
    background_end f = wait_for_end(p, 10);
    if (!f.ended_by_itself)
        ADD_FAILURE() << "tscheck did not end by itself";
    return f;
}

// The UDP payloads of the records of a feed.
std::vector<datagram> payloads_of(const std::vector<capture_record> &records)
{
    std::vector<datagram> out;
    for (const capture_record &r : records)
        out.emplace_back(r.frame.begin() + UDP_FRAME_HEADERS, r.frame.end());
    return out;
}

std::vector<capture_record> sample_feed(bool rtp)
{
    feed_fields f;
    f.rtp = rtp;
    f.interval_ns = 1000000;
    f.udp.destination = "127.0.0.1:5000";
    return feed_records(SAMPLE, f);
}

void send(const ip_endpoint &to, const std::vector<datagram> &datagrams, const ip_endpoint *from = nullptr,
          std::int64_t pause_ns = 500000)
{
    udp_sender sender;
    ASSERT_TRUE(udp_sender_open(sender, to, from)) << std::strerror(errno);
    udp_send_list(sender, datagrams, pause_ns);
    udp_sender_close(sender);
}

std::string as_string(const std::vector<unsigned char> &v) { return std::string(v.begin(), v.end()); }

std::string value(const std::string &json, const std::string &key)
{
    return json_value(json, key).value_or("(none)");
}

// ---- The same path as a capture's.

TEST(tscheck_udp, damaged_feed_gives_the_figures_of_a_capture_of_it)
{
    std::vector<capture_record> records = sample_feed(true);
    drop_record(records, 10);
    swap_records(records, 20, 21);
    duplicate_record(records, 30);
    std::uint16_t port = port_for(0);
    std::string where = "127.0.0.1:" + std::to_string(port);
    probe p = start({"--json", "--udp", where, "--for", "1.5"});
    send(endpoint_of("127.0.0.1", port), payloads_of(records));
    background_end live = wait_for(p);
    run_result captured = tscheck(as_string(pcap_file({}, records)), {"--json"});
    EXPECT_EQ(value(live.out, "rtp_seq").substr(0, 50), value(captured.out, "rtp_seq").substr(0, 50));
    EXPECT_EQ(check_counts(live.out), check_counts(captured.out));
    EXPECT_EQ(value(live.out, "ts_packets"), value(captured.out, "ts_packets"));
    EXPECT_EQ(value(live.out, "format"), "\"udp\"");
    EXPECT_EQ(value(live.out, "source"), "\"kernel\"");
    EXPECT_EQ(value(live.out, "receive_drops"), "0");
    EXPECT_EQ(live.status, captured.status);
    EXPECT_EQ(live.err, "");
}

TEST(tscheck_udp, a_sender_restart_is_taken_up_after_two_datagrams)
{
    // The sender restarts at datagram 40 from a socket of its own, with a
    // new SSRC, new timestamps and numbers far behind its last.
    feed_fields f;
    f.interval_ns = 1000000;
    f.rtp_header.sequence_number = 30000;
    std::vector<datagram> before = payloads_of(feed_records(SAMPLE, f));
    f.rtp_header = {.sequence_number = 60, .timestamp = 0x40000000, .ssrc = 0xB0B0};
    std::vector<datagram> after = payloads_of(feed_records(SAMPLE, f));
    before.resize(40);
    after.erase(after.begin(), after.begin() + 40);
    std::uint16_t port = port_for(13);
    probe p = start({"--json", "--udp", "127.0.0.1:" + std::to_string(port), "--for", "1.5"});
    send(endpoint_of("127.0.0.1", port), before);
    send(endpoint_of("127.0.0.1", port), after);
    background_end live = wait_for(p);
    EXPECT_EQ(value(live.out, "rtp_seq").substr(0, 75),
              "{\"lost\": 0, \"duplicates\": 0, \"reordered\": 0, \"restarts\": 1, \"jitter_ms_max\"");
    EXPECT_EQ(value(live.out, "receive_drops"), "0");
    EXPECT_EQ(value(live.out, "Continuity_count_error"), "0");
    EXPECT_EQ(live.err, "");
}

// ---- Where it listens.

struct listen_case {
    const char *name;
    const char *address;        // what --udp names, with the port added
    const char *send_to;
    std::vector<std::string> more;
    bool rtp;
    const char *second_source;  // another source sends to the group too, ignored
};

const listen_case LISTEN[] = {
    {"IPv4 unicast, RTP", "127.0.0.1", "127.0.0.1", {}, true, nullptr},
    {"IPv6 unicast, raw UDP", "[::1]", "::1", {}, false, nullptr},
    {"IPv4 any-source multicast on lo", "239.255.77.1", "239.255.77.1", {"--interface", "lo"}, true, nullptr},
    {"IPv4 source-specific multicast on lo", "127.0.0.1@232.7.7.1", "232.7.7.1", {"--interface", "lo"}, false,
     "127.0.0.2"},
};

TEST(tscheck_udp, listens_where_it_is_told)
{
    int test = 1;
    for (const listen_case &c : LISTEN) {
        std::uint16_t port = port_for(test++);
        std::string where = std::string(c.address) + ":" + std::to_string(port);
        std::vector<std::string> arguments = {"--json", "--udp", where, "--for", "1"};
        arguments.insert(arguments.end(), c.more.begin(), c.more.end());
        probe p = start(arguments);
        ip_endpoint to = endpoint_of(c.send_to, port);
        if (c.second_source) {
            // Another sender on the same group: none of its datagrams count.
            ip_endpoint other = endpoint_of(c.second_source, 0);
            send(to, payloads_of(sample_feed(c.rtp)), &other, 0);
        }
        ip_endpoint from = endpoint_of(c.send_to[0] == ':' ? "::1" : "127.0.0.1", 0);
        send(to, payloads_of(sample_feed(c.rtp)), &from);
        background_end f = wait_for(p);
        if (f.status == 2 && f.err.find("cannot join") != std::string::npos) {
            std::printf("SKIP %s: multicast refused here: %s", c.name, f.err.c_str());
            continue;
        }
        EXPECT_EQ(value(f.out, "datagrams"), "73") << c.name << "\n" << f.err;
        EXPECT_EQ(value(f.out, "packets"), "511") << c.name;
        EXPECT_EQ(value(f.out, "rtp"), c.rtp ? "true" : "false") << c.name;
        EXPECT_EQ(check_counts(f.out)["Continuity_count_error"], 0u) << c.name;
        EXPECT_EQ(f.err, "") << c.name;
    }
}

// ---- How it ends.

TEST(tscheck_udp, sigterm_writes_the_report)
{
    std::uint16_t port = port_for(8);
    probe p = start({"--udp", "127.0.0.1:" + std::to_string(port)});
    send(endpoint_of("127.0.0.1", port), payloads_of(sample_feed(true)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(p.pid, SIGTERM);
    background_end f = wait_for(p);
    // The input is the UDP payloads: TS packets and RTP headers.
    EXPECT_EQ(f.out.substr(0, f.out.find('\n') + 1), "input      96944 bytes (udp), 511 packets, 0 bytes skipped\n");
    EXPECT_NE(f.out.find("\nTR 101 290 check"), std::string::npos);
    EXPECT_EQ(f.status, 1);  // the sample has PCR events of its own
    EXPECT_EQ(f.err, "");
}

// A probe that got nothing of TS says so, with status 2 as a capture
// without a TS flow does; its report still tells what did come.
TEST(tscheck_udp, for_ends_by_itself_and_says_when_no_ts_came)
{
    const struct {
        const char *name;
        int test;  // its port
        std::vector<datagram> datagrams;
        const char *bytes;  // input.bytes: what came
    } cases[] = {
        {"no datagram", 9, {}, "0"},
        {"datagrams that are not TS", 13, {datagram(1316, 0x55), datagram(100, 0x47)}, "1416"},
    };
    for (const auto &c : cases) {
        std::uint16_t port = port_for(c.test);
        probe p = start({"--json", "--udp", "127.0.0.1:" + std::to_string(port), "--for", "0.5"});
        send(endpoint_of("127.0.0.1", port), c.datagrams);
        background_end f = wait_for(p);
        EXPECT_EQ(f.status, 2) << c.name;
        EXPECT_EQ(value(f.out, "datagrams"), "0") << c.name;
        EXPECT_EQ(value(f.out, "bytes"), c.bytes) << c.name;
        EXPECT_EQ(f.err, "tscheck: no TS datagrams received\n") << c.name;
    }
}

TEST(tscheck_udp, an_oversized_datagram_counts_what_arrived)
{
    // 65,507 bytes, the most a UDP datagram over IPv4 carries: more than
    // the socket keeps of one. The bytes count as they came; the datagram
    // counts as truncated, and its TS packets go unread.
    std::uint16_t port = port_for(14);
    probe p = start({"--json", "--udp", "127.0.0.1:" + std::to_string(port), "--for", "1"});
    std::vector<datagram> feed = payloads_of(sample_feed(true));
    std::vector<datagram> big(3, datagram(65507, 0x47));
    feed.insert(feed.end(), big.begin(), big.end());
    std::uint64_t sent = 0;
    for (const datagram &d : feed)
        sent += d.size();
    send(endpoint_of("127.0.0.1", port), feed);
    background_end f = wait_for(p);
    EXPECT_EQ(value(f.out, "bytes"), std::to_string(sent));
    EXPECT_EQ(value(f.out, "truncated"), "3");
    EXPECT_EQ(value(f.out, "packets"), "511");
}

TEST(tscheck_udp, period_lines_come_while_the_feed_runs)
{
    // The sample at its own pace: 73 datagrams 40 ms apart, 2.9 s.
    std::uint16_t port = port_for(10);
    probe p = start({"--every", "1", "--udp", "127.0.0.1:" + std::to_string(port), "--for", "4"});
    std::vector<datagram> feed = payloads_of(sample_feed(true));
    udp_sender sender;
    ASSERT_TRUE(udp_sender_open(sender, endpoint_of("127.0.0.1", port)));
    std::string seen_while_sending;
    for (std::size_t i = 0; i < feed.size(); ++i) {
        udp_send_list(sender, {feed[i]});
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (i == 60)  // 2.4 s in: two periods have closed
            seen_while_sending = read_file(p.out_path);
    }
    udp_sender_close(sender);
    background_end f = wait_for(p);
    EXPECT_EQ(seen_while_sending.substr(0, 6), "start-");
    EXPECT_NE(seen_while_sending.find("\n0:00:01.000-0:00:02.000 "), std::string::npos) << seen_while_sending;
    EXPECT_EQ(f.out.substr(0, seen_while_sending.size()), seen_while_sending);
}

TEST(tscheck_udp, a_receive_buffer_too_small_counts_the_drops_of_the_probe)
{
    std::uint16_t port = port_for(11);
    probe p = start({"--json", "--udp", "127.0.0.1:" + std::to_string(port), "--for", "1.5",
                     "--receive-buffer", "1"});
    std::vector<datagram> burst;
    for (int k = 0; k < 40; ++k)
        for (const datagram &d : payloads_of(sample_feed(true)))
            burst.push_back(d);
    send(endpoint_of("127.0.0.1", port), burst, nullptr, 0);
    background_end f = wait_for(p);
    std::uint64_t drops = std::stoull(value(f.out, "receive_drops"));
    EXPECT_GT(drops, 0u) << "40 bursts of 73 datagrams into a buffer of one";
    EXPECT_EQ(std::stoull(value(f.out, "datagrams")) + drops, burst.size());
}

// ---- Mistakes: one line, status 2, nothing read.

struct mistake_case {
    const char *name;
    std::vector<std::string> arguments;
    std::string error;
};

TEST(tscheck_udp, mistakes_stop_it_before_it_reads)
{
    std::uint16_t taken = port_for(12);
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string taken_text = "127.0.0.1:" + std::to_string(taken);
    const mistake_case mistakes[] = {
        {"an address that does not parse", {"--udp", "239.1.1:5000"},
         "tscheck: --udp 239.1.1:5000: not a numeric IPv4 address: 239.1.1\n"},
        {"a port out of range", {"--udp", "127.0.0.1:70000"}, "tscheck: --udp 127.0.0.1:70000: port out of range: 70000\n"},
        {"an interface that does not exist", {"--udp", "239.255.1.1:5000", "--interface", "nosuch0"},
         "tscheck: --udp 239.255.1.1:5000: interface nosuch0: no such device\n"},
        {"a group that cannot be joined without an interface", {"--udp", "[ff12::42]:5000"},
         "tscheck: --udp [ff12::42]:5000: [ff12::42]:5000: a link-local address needs --interface\n"},
        {"a port already taken", {"--udp", taken_text},
         "tscheck: --udp " + taken_text + ": " + taken_text + ": address already in use\n"},
    };
    for (const mistake_case &c : mistakes) {
        run_options o;
        o.arguments = c.arguments;
        run_result r = run_program(TSCHECK, "", o);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    close(holder);
    for (const std::vector<std::string> &usage : std::vector<std::vector<std::string>>{
             {"--udp", "127.0.0.1:5000", "--format", "ts188"},
             {"--udp", "127.0.0.1:5000", "--flow", "127.0.0.1:5000"},
             {"--for", "2"},
             {"--interface", "lo"}}) {
        run_options o;
        o.arguments = usage;
        run_result r = run_program(TSCHECK, "", o);
        EXPECT_EQ(r.status, 2) << usage[0] << " " << usage.size();
        EXPECT_EQ(r.err.rfind("usage: tscheck ", 0), 0u);
    }
}

}  // namespace
