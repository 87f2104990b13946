// tscheck --feeds on loopback: twenty feeds in one process (unicast and
// multicast joined on lo with TTL 0, RTP and plain UDP, clean and damaged),
// each counting what a capture of its datagrams counts; a reload that adds
// three, removes two and keeps fifteen untouched while they send; a file
// broken at the reload and at the start; one scrape of every feed. Every
// wait is bounded.
#include "http_exchange.h"
#include "json_counts.h"
#include "net_build.h"
#include "run_program.h"
#include "ts_build.h"
#include "udp_send.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string SOURCE = TSPEEK_SOURCE_DIR;

// Streams of every kind the tests have, damaged ones too.
const char *const STREAMS[] = {"samples/sample.ts",          "tests/streams/audio-only.ts",
                               "tests/streams/cbr-nulls.ts",  "tests/streams/mpeg2-mp2.ts",
                               "tests/streams/two-programs.ts", "tests/streams/damaged-cut.ts",
                               "tests/streams/damaged-deleted.ts", "tests/streams/damaged-false-sync.ts",
                               "tests/streams/damaged-garbage.ts", "tests/streams/wrap-33-bit.ts"};

constexpr std::size_t UDP_FRAME_HEADERS = 14 + 20 + 8;

// 64 ports for the tests of this process, none of them bound when it
// starts: away from those of other tests (and other processes) run at once.
std::uint16_t first_port()
{
    static const std::uint16_t first = [] {
        for (int k = 0; k < 400; ++k) {
            std::uint16_t base = std::uint16_t(33000 + ((getpid() + k) % 400) * 64);
            bool free = true;
            for (int i = 0; i < 64 && free; ++i)
                free = !udp_port_bound(std::uint16_t(base + i));
            if (free)
                return base;
        }
        return std::uint16_t(33000);
    }();
    return first;
}

std::uint16_t port_for(int test, int feed) { return std::uint16_t(first_port() + test * 32 + feed); }

// A feed of the tests: its name, where it listens, what is sent to it.
struct test_feed {
    std::string name;
    std::string address;  // as the file names it
    std::string send_to;
    std::uint16_t port;
    bool multicast;
    std::vector<capture_record> records;
};

test_feed make_feed(int test, int i)
{
    test_feed f;
    f.name = "feed-" + std::to_string(i) + ".tv_x";
    f.port = port_for(test, i);
    f.multicast = i % 4 == 3;
    f.send_to = f.multicast ? "239.255.91." + std::to_string(test * 32 + i + 1) : "127.0.0.1";
    f.address = f.send_to + ":" + std::to_string(f.port) + (f.multicast ? " lo" : "");
    feed_fields fields;
    fields.rtp = i % 2 == 0;
    fields.interval_ns = 1000000;
    fields.udp.destination = "127.0.0.1:5000";
    f.records = feed_records(read_file(SOURCE + "/" + STREAMS[i % std::size(STREAMS)]), fields);
    if (i % 5 == 4) {  // the network damages it too
        drop_record(f.records, 10);
        swap_records(f.records, 20, 21);
        duplicate_record(f.records, 30);
    }
    return f;
}

std::string file_of(const std::vector<test_feed> &feeds)
{
    std::string text = "# the feeds of a test\n\n";
    for (const test_feed &f : feeds)
        text += f.name + "  " + f.address + "   # " + f.name + "\n";
    return text;
}

std::string write_temporary(const std::string &text)
{
    char path[] = "/tmp/tscheck-feeds-XXXXXX";
    int fd = mkstemp(path);
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return path;
}

void rewrite(const std::string &path, const std::string &text)
{
    std::string next = path + ".next";
    write_file(next, std::vector<unsigned char>(text.begin(), text.end()));
    std::rename(next.c_str(), path.c_str());
}

using probe = background_run;

// Waits at most 5 s for the unicast ports of feeds to be bound.
void wait_bound(const std::vector<test_feed> &feeds)
{
    for (const test_feed &f : feeds)
        for (int i = 0; i < 500 && !f.multicast && !udp_port_bound(f.port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

probe start(const std::vector<std::string> &arguments) { return start_in_background(arguments); }

// Waits at most 15 s for the probe to end, then kills it.
background_end wait_for(probe &p)
{
    background_end f = wait_for_end(p, 15);
    if (!f.ended_by_itself)
        ADD_FAILURE() << "tscheck did not end by itself";
    return f;
}

std::vector<datagram> payloads_of(const std::vector<capture_record> &records, std::size_t from = 0,
                                  std::size_t to = SIZE_MAX)
{
    std::vector<datagram> out;
    for (std::size_t i = from; i < records.size() && i < to; ++i)
        out.emplace_back(records[i].frame.begin() + UDP_FRAME_HEADERS, records[i].frame.end());
    return out;
}

void send(const test_feed &f, std::size_t from = 0, std::size_t to = SIZE_MAX, std::int64_t pause_ns = 20000)
{
    udp_sender sender;
    ASSERT_TRUE(udp_sender_open(sender, endpoint_of(f.send_to.c_str(), f.port))) << std::strerror(errno);
    udp_send_list(sender, payloads_of(f.records, from, to), pause_ns);
    udp_sender_close(sender);
}

// The report of one feed among those of the run: from its "feed" to the
// next one's.
std::string report_of(const std::string &out, const std::string &name)
{
    std::size_t at = out.find("{\"feed\": \"" + name + "\",");
    if (at == std::string::npos)
        return "";
    std::size_t end = out.find("{\"feed\": ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string value(const std::string &json, const std::string &key)
{
    return json_value(json, key).value_or("(none)");
}

// What a capture of the feed's datagrams gives, as a file.
std::string captured(const test_feed &f)
{
    std::vector<unsigned char> file = pcap_file({}, f.records);
    return tscheck(std::string(file.begin(), file.end()), {"--json"}).out;
}

// The feed's report counts what its capture counts, and lost nothing.
void expect_as_captured(const std::string &out, const test_feed &f)
{
    std::string live = report_of(out, f.name);
    ASSERT_NE(live, "") << f.name << " has no report";
    std::string file = captured(f);
    EXPECT_EQ(check_counts(live), check_counts(file)) << f.name;
    EXPECT_EQ(value(live, "packets"), value(file, "packets")) << f.name;
    EXPECT_EQ(value(live, "ts_packets"), value(file, "ts_packets")) << f.name;
    EXPECT_EQ(value(live, "rtp_seq").substr(0, 50), value(file, "rtp_seq").substr(0, 50)) << f.name;
    EXPECT_EQ(value(live, "receive_drops"), "0") << f.name;
}

bool multicast_refused(const background_end &f) { return f.status == 2 && f.err.find("cannot join") != std::string::npos; }

TEST(tscheck_feeds, twenty_feeds_count_as_their_captures)
{
    std::vector<test_feed> feeds;
    for (int i = 0; i < 20; ++i)
        feeds.push_back(make_feed(0, i));
    std::string path = write_temporary(file_of(feeds));
    probe p = start({"--json", "--feeds", path, "--for", "2.5"});
    wait_bound(feeds);
    for (const test_feed &f : feeds)
        send(f);
    background_end run = wait_for(p);
    unlink(path.c_str());
    if (multicast_refused(run))
        GTEST_SKIP() << "multicast refused here: " << run.err;
    EXPECT_EQ(run.err, "");
    for (const test_feed &f : feeds)
        expect_as_captured(run.out, f);
    // The sample and the damaged streams count events: the worst status.
    EXPECT_EQ(run.status, 1);
}

// Fifteen feeds send the whole time; the first reload comes with a broken
// file and changes nothing, the second adds three feeds and removes two.
TEST(tscheck_feeds, a_reload_adds_and_removes_and_the_others_lose_nothing)
{
    std::vector<test_feed> all;
    for (int i = 0; i < 20; ++i)
        all.push_back(make_feed(1, i));
    std::vector<test_feed> kept(all.begin(), all.begin() + 15);
    std::vector<test_feed> removed(all.begin() + 15, all.begin() + 17);
    std::vector<test_feed> added(all.begin() + 17, all.end());
    std::vector<test_feed> before = kept, after = kept;
    before.insert(before.end(), removed.begin(), removed.end());
    after.insert(after.end(), added.begin(), added.end());
    std::string path = write_temporary(file_of(before));
    probe p = start({"--json", "--feeds", path, "--for", "4"});
    wait_bound(before);
    for (const test_feed &f : removed)
        send(f);
    // The kept ones send their datagrams in three parts, the reloads
    // between them.
    auto send_part = [&](int part) {
        for (const test_feed &f : kept) {
            std::size_t third = (f.records.size() + 2) / 3;
            send(f, part * third, (part + 1) * third);
        }
    };
    send_part(0);
    rewrite(path, file_of(before) + "bad/name 127.0.0.1:1\n");
    kill(p.pid, SIGHUP);
    send_part(1);
    rewrite(path, file_of(after));
    kill(p.pid, SIGHUP);
    send_part(2);
    wait_bound(added);
    for (const test_feed &f : added)
        send(f);
    background_end run = wait_for(p);
    unlink(path.c_str());
    if (multicast_refused(run))
        GTEST_SKIP() << "multicast refused here: " << run.err;
    for (const test_feed &f : all)
        expect_as_captured(run.out, f);
    // The removed ones' reports came at the reload, before the others'.
    EXPECT_LT(run.out.find("\"" + removed[0].name + "\""), run.out.find("\"" + kept[0].name + "\""));
    EXPECT_EQ(run.err, "tscheck: SIGHUP: " + path + ": line " + std::to_string(before.size() + 3) +
                           ": bad name (letters, digits, '.', '_', '-', up to 64): bad/name: the 17 feeds running go on\n");
}

struct bad_file {
    const char *what;
    const char *text;
    const char *reason;  // after "FILE: "
};

const bad_file BAD_FILES[] = {
    {"a name of a wrong character", "a 127.0.0.1:1\nb! 127.0.0.1:2\n",
     "line 2: bad name (letters, digits, '.', '_', '-', up to 64): b!"},
    {"a name used twice", "# two\na 127.0.0.1:1\n\na 127.0.0.1:2\n", "line 4: name used twice: a"},
    {"a name too long", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 127.0.0.1:1\n",
     "line 1: bad name (letters, digits, '.', '_', '-', up to 64): "
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"no address", "a\n", "line 1: want NAME [SOURCE@]ADDRESS:PORT [INTERFACE], not 1 words"},
    {"four words", "a 127.0.0.1:1 lo x\n", "line 1: want NAME [SOURCE@]ADDRESS:PORT [INTERFACE], not 4 words"},
    {"a port out of range", "a 127.0.0.1:1\nb 127.0.0.1:70000\n", "line 2: port out of range: 70000"},
    {"only comments", "# nothing\n\n", "no feed in it"},
};

TEST(tscheck_feeds, a_bad_file_at_the_start_names_its_line)
{
    for (const bad_file &c : BAD_FILES) {
        std::string path = write_temporary(c.text);
        run_result r = tscheck("", {"--feeds", path, "--for", "1"});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.err, "tscheck: " + path + ": " + c.reason + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        unlink(path.c_str());
    }
    run_result r = tscheck("", {"--feeds", "/nonexistent/feeds", "--for", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tscheck: /nonexistent/feeds: No such file or directory\n");
}

// The body of one GET /metrics on loopback, at most 5 s: request, the
// request head, as it is sent.
std::string scrape(std::uint16_t port,
                   const std::string &request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
{
    std::string text = http_exchange(port, request);
    return text.substr(text.find("\r\n\r\n") == std::string::npos ? 0 : text.find("\r\n\r\n") + 4);
}

TEST(tscheck_feeds, one_scrape_labels_every_feed)
{
    std::vector<test_feed> feeds = {make_feed(1, 20), make_feed(1, 21)};
    std::string path = write_temporary(file_of(feeds));
    std::uint16_t metrics_port = port_for(1, 30);
    probe p = start({"--feeds", path, "--for", "2", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
    wait_bound(feeds);
    send(feeds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string body = scrape(metrics_port);
    background_end run = wait_for(p);
    unlink(path.c_str());
    const std::string a = "{feed=\"" + feeds[0].name + "\"", b = "{feed=\"" + feeds[1].name + "\"";
    EXPECT_NE(body.find("tscheck_feed_up" + a + "} 1\n"), std::string::npos) << body.substr(0, 2000);
    EXPECT_NE(body.find("tscheck_feed_up" + b + "} 0\n"), std::string::npos);
    EXPECT_NE(body.find("tscheck_input_packets_total" + a + "} 511\n"), std::string::npos);
    EXPECT_NE(body.find("tscheck_input_packets_total" + b + "} 0\n"), std::string::npos);
    EXPECT_NE(body.find("tscheck_check_events_total" + a + ",check=\"PAT_error\"} "), std::string::npos);
    // One family, one header, both feeds under it.
    EXPECT_EQ(occurrences(body, "# TYPE tscheck_input_packets_total counter\n"), 1u);
    // The feed that got nothing says so, and the run's status is 2.
    EXPECT_EQ(run.err, "tscheck: feed " + feeds[1].name + ": no TS datagrams received\n");
    EXPECT_EQ(run.status, 2);
}

// A chunked body unchunked: empty when its framing is broken.
std::string unchunked(const std::string &body)
{
    std::string out;
    for (std::size_t at = 0;;) {
        std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos)
            return "";
        std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        if (size == 0)
            return body.substr(line_end) == "\r\n\r\n" ? out : "";
        if (body.compare(line_end + 2 + size, 2, "\r\n") != 0)
            return "";
        out += body.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
}

// What promtool check metrics says of body, and its status; "skip" when
// promtool is not installed.
std::string promtool_says(const std::string &body)
{
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        return "skip";
    std::string path = write_temporary(body);
    FILE *p = popen(("promtool check metrics < '" + path + "' 2>&1").c_str(), "r");
    std::string said;
    char line[512];
    while (p && std::fgets(line, sizeof line, p))
        said += line;
    int status = p ? pclose(p) : -1;
    unlink(path.c_str());
    return said + "status " + std::to_string(status);
}

// Unicast feeds of plain UDP, each of 600 PIDs of two packets: a scrape
// lists 512 of them and "other" in every PID family, some 180 KB a feed.
std::vector<test_feed> wide_feeds(int count)
{
    bytes ts;
    for (unsigned pid = 0x100; pid < 0x100 + 600; ++pid)
        ts += payload_packet(0, std::uint16_t(pid)) + payload_packet(1, std::uint16_t(pid));
    feed_fields fields;
    fields.rtp = false;
    std::vector<test_feed> feeds;
    for (int i = 0; i < count; ++i) {
        test_feed f = make_feed(0, i);
        f.multicast = false;
        f.send_to = "127.0.0.1";
        f.address = f.send_to + ":" + std::to_string(f.port);
        f.records = feed_records(ts, fields);
        feeds.push_back(f);
    }
    return feeds;
}

// A body many times one piece of the endpoint (256 KiB): twenty feeds of
// 600 PIDs each, every PID family listing 512 of them and "other". It is
// served whole, chunked (HTTP/1.1, OpenMetrics) and to the close (HTTP/1.0),
// each family's head once with every feed's samples under it, and
// promtool accepts it.
TEST(tscheck_feeds, a_scrape_of_many_pieces_is_served_whole)
{
    std::vector<test_feed> feeds = wide_feeds(20);
    std::string path = write_temporary(file_of(feeds));
    std::uint16_t metrics_port = port_for(1, 31);
    probe p = start({"--feeds", path, "--for", "3", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
    wait_bound(feeds);
    for (const test_feed &f : feeds)
        send(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text = scrape(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n");
    std::string open = unchunked(scrape(
        metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: application/openmetrics-text\r\n\r\n"));
    background_end run = wait_for(p);
    unlink(path.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    std::printf("fleet scrape: %zu bytes (text), %zu bytes (OpenMetrics)\n", text.size(), open.size());
    EXPECT_GT(text.size(), 8u * 256 * 1024);
    EXPECT_GT(open.size(), 8u * 256 * 1024);
    for (const char *type : {"# TYPE tscheck_pid_packets_total counter\n", "# TYPE tscheck_pid_info gauge\n",
                                    "# TYPE tscheck_stream_time_seconds gauge\n"})
        EXPECT_EQ(occurrences(text, type), 1u) << type;
    EXPECT_EQ(occurrences(open, "# TYPE tscheck_pid_packets counter\n"), 1u);
    for (const test_feed &f : feeds) {
        const std::string feed = "{feed=\"" + f.name + "\"";
        for (const std::string *body : {&text, &open}) {
            EXPECT_EQ(occurrences(*body, "tscheck_input_packets_total" + feed + "} 1200\n"), 1u) << f.name;
            EXPECT_EQ(occurrences(*body, "tscheck_pid_packets_total" + feed + ",pid=\"0x0100\"} 2\n"), 1u);
            EXPECT_EQ(occurrences(*body, "tscheck_stream_time_seconds" + feed + "} "), 1u) << f.name;
        }
    }
    EXPECT_EQ(occurrences(open, "# EOF\n"), 1u);
    EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");
    std::string said = promtool_says(text);
    if (said != "skip") {
        EXPECT_EQ(said, "status 0");
    }
}

// The lines of body that name the feed.
std::size_t lines_of_feed(const std::string &body, const std::string &name)
{
    return occurrences(body, "{feed=\"" + name + "\"");
}

// The HELP and TYPE lines of body, in order.
std::string heads_of(const std::string &body)
{
    std::string heads;
    for (std::size_t at = body.find("# "); at != std::string::npos; at = body.find("\n# ", at + 1)) {
        at += body[at] == '\n';
        heads += body.substr(at, body.find('\n', at) + 1 - at);
    }
    return heads;
}

// A reload between two pieces of one body: a reader that takes the first
// 64 KiB of a body of some 10 MB (56 feeds of 600 PIDs, far more than the
// sockets hold), then the rest after a reload that removes five feeds,
// adds three and turns the order of the others round. The body has every
// feed that stayed with each of its lines once, as a body of after the
// reload has them; the feeds that left until the reload (in its first
// family, not its last); none that joined; each family's head once.
TEST(tscheck_feeds, a_reload_between_two_pieces_moves_no_feed)
{
    std::vector<test_feed> feeds = wide_feeds(59);
    std::vector<test_feed> before(feeds.begin(), feeds.begin() + 56), removed(feeds.begin(), feeds.begin() + 5),
        kept(feeds.begin() + 5, feeds.begin() + 56), added(feeds.begin() + 56, feeds.end());
    std::vector<test_feed> after(kept.rbegin(), kept.rend());
    after.insert(after.begin() + 20, added.begin(), added.end());
    std::string path = write_temporary(file_of(before));
    const std::uint16_t metrics_port = port_for(1, 28);
    probe p = start({"--feeds", path, "--for", "6", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
    wait_bound(before);
    for (const test_feed &f : before)
        send(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The slow reader: a small receive buffer, so that the body waits in
    // tscheck, not in the sockets.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(metrics_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string text;
    char buf[65536];
    for (ssize_t got; text.size() < 65536 && (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(got));
    rewrite(path, file_of(after));
    kill(p.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(got));
    close(fd);
    const std::string straddled = text.substr(text.find("\r\n\r\n") == std::string::npos ? 0 : text.find("\r\n\r\n") + 4);
    const std::string fresh = scrape(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n");
    background_end run = wait_for(p);
    unlink(path.c_str());
    std::printf("a body of %zu bytes across the reload\n", straddled.size());
    ASSERT_GT(straddled.size(), 8u << 20);
    EXPECT_EQ(heads_of(straddled), heads_of(fresh));
    for (const test_feed &f : kept) {
        EXPECT_EQ(lines_of_feed(straddled, f.name), lines_of_feed(fresh, f.name)) << f.name;
        EXPECT_EQ(occurrences(straddled, "tscheck_input_packets_total{feed=\"" + f.name + "\"} 1200\n"), 1u);
    }
    for (const test_feed &f : removed) {
        EXPECT_EQ(occurrences(straddled, "tscheck_feed_up{feed=\"" + f.name + "\"} 1\n"), 1u) << f.name;
        EXPECT_EQ(occurrences(straddled, "tscheck_stream_time_seconds{feed=\"" + f.name + "\"}"), 0u) << f.name;
        EXPECT_EQ(lines_of_feed(fresh, f.name), 0u) << f.name;
    }
    for (const test_feed &f : added) {
        EXPECT_EQ(lines_of_feed(straddled, f.name), 0u) << f.name;
        EXPECT_NE(lines_of_feed(fresh, f.name), 0u) << f.name;
    }
    std::string said = promtool_says(straddled);
    if (said != "skip") {
        EXPECT_EQ(said, "status 0");
    }
    EXPECT_EQ(run.status, 2);  // the feeds that joined got nothing
}

// The period lines of every feed on standard output, each with its name
// first (text) or its "feed" first (JSON), then a report per feed.
TEST(tscheck_feeds, period_lines_name_their_feed)
{
    for (bool json : {false, true}) {
        std::vector<test_feed> feeds = {make_feed(1, 20), make_feed(1, 30)};  // the sample, twice
        std::string path = write_temporary(file_of(feeds));
        std::vector<std::string> arguments = {"--feeds", path, "--for", "2", "--every", "1"};
        if (json)
            arguments.push_back("--json");
        probe p = start(arguments);
        wait_bound(feeds);
        for (const test_feed &f : feeds)
            send(f);
        background_end run = wait_for(p);
        unlink(path.c_str());
        for (const test_feed &f : feeds) {
            const std::string head = json ? "{\"feed\": \"" + f.name + "\", \"period\": " : f.name + " ";
            // 2.96 s of stream: two whole periods and the last, partial one.
            EXPECT_EQ(occurrences(run.out, "\n" + head) + (run.out.rfind(head, 0) == 0), 3u) << json;
            EXPECT_NE(run.out.find(json ? "{\"feed\": \"" + f.name + "\",\"input\": " : "feed       " + f.name + "\ninput "),
                      std::string::npos) << json;
        }
        EXPECT_EQ(run.err, "") << json;
    }
}

// A feed of more PIDs than its pool: the first ones are checked as ever,
// the rest counted together, and the report says how many.
TEST(tscheck_feeds, pids_beyond_the_pool_are_counted_together)
{
    test_feed f = make_feed(1, 24);
    bytes ts;
    for (unsigned pid = 0x100; pid < 0x100 + 600; ++pid)
        ts += payload_packet(0, std::uint16_t(pid)) + payload_packet(1, std::uint16_t(pid));
    feed_fields fields;
    fields.rtp = false;
    f.records = feed_records(ts, fields);
    std::string path = write_temporary(file_of({f}));
    probe p = start({"--feeds", path, "--for", "1.5"});
    wait_bound({f});
    send(f);
    background_end run = wait_for(p);
    unlink(path.c_str());
    // PAT, CAT and the five SI PIDs (NIT, SDT, EIT, RST, TDT) take seven
    // places of 512 from the start.
    EXPECT_NE(run.out.find("\n95 PIDs beyond the pool of 512: 190 packets counted together, not checked per PID\n"),
              std::string::npos) << run.out.substr(0, 400);
    EXPECT_NE(run.out.find("input      225600 bytes (udp), 1200 packets"), std::string::npos);
    // The shared entry checks no continuity: two packets of 95 PIDs are no
    // error, and neither are the first ones'.
    EXPECT_NE(run.out.find("1.4   Continuity_count_error                   0  -\n"), std::string::npos);
}

struct usage_case {
    std::vector<std::string> arguments;
};

TEST(tscheck_feeds, options_that_do_not_go_with_feeds_are_usage_errors)
{
    const usage_case CASES[] = {
        {{"--feeds", "f", "--udp", "127.0.0.1:1"}}, {{"--feeds", "f", "--svg", "x.svg"}},
        {{"--feeds", "f", "--flow", "127.0.0.1:1"}}, {{"--feeds", "f", "--format", "ts188"}},
        {{"--feeds", "f", "--tick-ms", "0"}},       {{"--udp", "127.0.0.1:1", "--tick-ms", "101"}},
        {{"--tick-ms", "10"}},
    };
    for (const usage_case &c : CASES) {
        run_result r = tscheck("", c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments[2];
        EXPECT_EQ(r.err.rfind("usage: tscheck ", 0), 0u) << c.arguments[2];
    }
}

}  // namespace
