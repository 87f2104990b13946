// The probe's own pages on the --metrics endpoint, on loopback: the routes
// with their status and content type, HEAD, the tiles of a fleet worst
// first (a silent feed, a damaged one, a clean one), a service named with
// markup shown as text, the detail page with its report, and the page of
// a single stream. Every page is checked well formed and free of anything
// from outside the probe. Every wait is bounded.
#include "http_exchange.h"
#include "run_program.h"
#include "synthetic_stream.h"
#include "ts_build.h"
#include "udp_send.h"
#include "xml_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint16_t SDT_PID = 0x0011;
constexpr char MARKUP_NAME[] = "<script>alert(1)</script>";
constexpr char MARKUP_ESCAPED[] = "&lt;script&gt;alert(1)&lt;/script&gt;";

// Whether a TCP listener could be bound to 127.0.0.1:port now.
bool tcp_port_free(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

// Ports for this process's probes, none bound when it starts, for UDP
// (the feeds) or TCP (the endpoints).
std::uint16_t first_port()
{
    static const std::uint16_t first = [] {
        for (int k = 0; k < 400; ++k) {
            std::uint16_t base = std::uint16_t(46000 + ((getpid() + k) % 300) * 16);
            bool free = true;
            for (int i = 0; i < 16 && free; ++i)
                free = !udp_port_bound(std::uint16_t(base + i)) && tcp_port_free(std::uint16_t(base + i));
            if (free)
                return base;
        }
        return std::uint16_t(46000);
    }();
    return first;
}

std::uint16_t port(int i) { return std::uint16_t(first_port() + i); }

// A clean stream of 2 s; with markup, its null packets carry an SDT every
// 400 ms naming one service MARKUP_NAME.
bytes clean_stream(bool markup)
{
    synthetic_options o;
    o.seconds = 2;
    section_fields f;
    f.table_id = 0x42;
    f.table_id_extension = 7;
    sdt_service v;
    v.descriptors = service_descriptor(0x01, "Provider & Co", MARKUP_NAME);
    f.body = sdt_body(0x2001, {v});
    const bytes sdt = long_section(f);
    std::uint8_t cc = 0;
    o.edit = [&](synthetic_packet &p) {
        if (markup && p.pid == 0x1FFF && p.tick % 10 == 3) {
            bytes packet = section_packets(SDT_PID, {sdt}, cc++);
            p.packet.assign(packet.begin(), packet.begin() + 188);
        }
        return true;
    };
    return synthetic_stream(o);
}

// The clean stream with video packets left out: Continuity_count_error.
bytes damaged_stream()
{
    synthetic_options o;
    o.seconds = 2;
    o.edit = [](synthetic_packet &p) { return !(p.pid == SYNTHETIC_VIDEO_PID && p.tick % 7 == 3); };
    return synthetic_stream(o);
}

void send_stream(std::uint16_t to, const bytes &ts)
{
    std::vector<datagram> datagrams;
    for (std::size_t at = 0; at < ts.size(); at += 7 * 188) {
        std::size_t n = std::min<std::size_t>(7 * 188, ts.size() - at);
        datagrams.emplace_back(ts.begin() + long(at), ts.begin() + long(at + n));
    }
    udp_sender sender;
    ASSERT_TRUE(udp_sender_open(sender, endpoint_of("127.0.0.1", to)));
    udp_send_list(sender, datagrams, 20000);
    udp_sender_close(sender);
}

struct response {
    int status = 0;
    std::string head, body;
    std::string field(const std::string &name) const
    {
        std::size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

std::string unchunked(const std::string &body)
{
    std::string out;
    for (std::size_t at = 0;;) {
        std::size_t line = body.find("\r\n", at);
        if (line == std::string::npos)
            return "(broken chunks)";
        std::size_t n = std::stoul(body.substr(at, line - at), nullptr, 16);
        if (n == 0)
            return out;
        out += body.substr(line + 2, n);
        at = line + 2 + n + 2;
    }
}

// One request on loopback, at most 5 s.
response fetch(std::uint16_t to, const std::string &target, const std::string &method = "GET")
{
    std::string text = http_exchange(to, method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    response r;
    std::size_t end = text.find("\r\n\r\n");
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = std::atoi(text.c_str() + 9);
    r.head = text.substr(0, end + 2);
    r.body = text.substr(end + 4);
    if (r.field("Transfer-Encoding") == "chunked")
        r.body = unchunked(r.body);
    return r;
}

// Waits at most 5 s for the endpoint to answer.
void wait_serving(std::uint16_t to)
{
    for (int i = 0; i < 500 && fetch(to, "/metrics").status != 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits at most 10 s for the probe to have analysed every packet sent, as
// its metrics count them: "{feed=\"NAME\"} " of a feed, or "" of one stream.
void wait_analysed(std::uint16_t to, const std::string &labels, const bytes &sent)
{
    const std::string sample = "\ntscheck_input_packets_total" + labels + std::to_string(sent.size() / 188) + "\n";
    for (int i = 0; i < 200 && fetch(to, "/metrics").body.find(sample) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The probe told to stop, and its end.
background_end stop(background_run &probe)
{
    kill(probe.pid, SIGTERM);
    return wait_for_end(probe, 10);
}

std::size_t occurrences(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every src and href of a page is the probe's own (a path, or a query of
// the page), and there is no script.
void expect_own_page(const std::string &page)
{
    EXPECT_EQ(xml_problem(page, "html"), "");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\"/>"), std::string::npos);
    for (const char *attribute : {" src=\"", " href=\""}) {
        for (std::size_t at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
            char first = page[at + std::strlen(attribute)];
            EXPECT_TRUE(first == '/' || first == '?') << page.substr(at, 60);
        }
    }
}

// The tile of a feed in the index, from its start to its end.
std::string tile_of(const std::string &index, const std::string &name)
{
    std::size_t at = index.find("href=\"/feed/" + name + "\"");
    if (at == std::string::npos)
        return "";
    return index.substr(at, index.find("</a>", at) - at);
}

constexpr char HTML[] = "text/html; charset=utf-8";
constexpr char SVG[] = "image/svg+xml";
constexpr char TEXT[] = "text/plain; charset=utf-8";

struct route_case {
    const char *method, *target;
    int status;
    const char *content_type;
};

void expect_routes(std::uint16_t to, const std::vector<route_case> &cases)
{
    for (const route_case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        response r = fetch(to, c.target, c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.field("Content-Type"), c.content_type);
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(r.body, "");
        }
    }
}

class pages : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        metrics = port(0);
        char path[] = "/tmp/tscheck-pages-XXXXXX";
        int fd = mkstemp(path);
        std::string text = "# the pages' test\nclean 127.0.0.1:" + std::to_string(port(1)) +
                           "\ndamaged 127.0.0.1:" + std::to_string(port(2)) + "\nquiet 127.0.0.1:" +
                           std::to_string(port(3)) + "\nmarkup 127.0.0.1:" + std::to_string(port(4)) + "\n";
        [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
        close(fd);
        feeds_path = path;
        // Long enough for a loaded machine; stopped when the tests are done.
        probe = start_in_background({"--feeds", feeds_path, "--for", "60", "--metrics",
                                     "127.0.0.1:" + std::to_string(metrics)});
        // It answers once every feed has joined.
        wait_serving(metrics);
        if (fetch(metrics, "/metrics").status != 200)
            ADD_FAILURE() << "the probe does not serve on port " << metrics;
        const bytes streams[] = {clean_stream(false), damaged_stream(), clean_stream(true)};
        const char *names[] = {"clean", "damaged", "markup"};
        const int ports[] = {1, 2, 4};
        for (int i = 0; i < 3; ++i)
            send_stream(port(ports[i]), streams[i]);
        for (int i = 0; i < 3; ++i)
            wait_analysed(metrics, std::string("{feed=\"") + names[i] + "\"} ", streams[i]);
    }
    static void TearDownTestSuite()
    {
        stop(probe);
        unlink(feeds_path.c_str());
    }
    static std::uint16_t metrics;
    static std::string feeds_path;
    static background_run probe;
};

std::uint16_t pages::metrics = 0;
std::string pages::feeds_path;
background_run pages::probe;

TEST_F(pages, routes_answer_with_their_status_and_type)
{
    expect_routes(metrics, {
                               {"GET", "/", 200, HTML},
                               {"HEAD", "/", 200, HTML},
                               {"GET", "/?refresh=1", 200, HTML},
                               {"GET", "/feed/damaged", 200, HTML},
                               {"HEAD", "/feed/damaged", 200, HTML},
                               {"GET", "/feed/damaged/", 200, HTML},
                               {"GET", "/feed/damaged?minutes=5", 200, HTML},
                               {"GET", "/feed/damaged?minutes=0", 400, TEXT},
                               {"GET", "/feed/damaged.svg", 200, SVG},
                               {"GET", "/feed/quiet.svg?minutes=1", 200, SVG},
                               {"HEAD", "/feed/clean.svg?minutes=60", 200, SVG},
                               {"GET", "/feed/nope", 404, TEXT},
                               {"GET", "/feed/nope.svg", 404, TEXT},
                               {"HEAD", "/feed/nope", 404, TEXT},
                               {"GET", "/feed/damaged.svg?minutes=0", 400, TEXT},
                               {"GET", "/feed/damaged.svg?minutes=61", 400, TEXT},
                               {"GET", "/feed/damaged.svg?minutes=ten", 400, TEXT},
                               {"GET", "/stream.svg", 404, TEXT},  // a fleet has no one stream
                               {"GET", "/index.html", 404, TEXT},
                               {"POST", "/", 405, TEXT},
                               {"DELETE", "/feed/damaged", 405, TEXT},
                               {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
                           });
    // HEAD tells the length GET sends, and a page is never kept by a cache.
    response get = fetch(metrics, "/feed/quiet"), head = fetch(metrics, "/feed/quiet", "HEAD");
    EXPECT_EQ(head.field("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(get.field("Cache-Control"), "no-store");
    EXPECT_EQ(get.field("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'");
}

TEST_F(pages, the_index_has_a_tile_per_feed_worst_first)
{
    std::string index = fetch(metrics, "/").body;
    expect_own_page(index);
    EXPECT_EQ(occurrences(index, "<a class=\"tile "), 4u);
    // Silent first, then the damaged feed, the clean one last.
    std::size_t quiet = index.find("href=\"/feed/quiet\""), damaged = index.find("href=\"/feed/damaged\""),
                markup = index.find("href=\"/feed/markup\""), clean = index.find("href=\"/feed/clean\"");
    ASSERT_NE(clean, std::string::npos);
    EXPECT_LT(quiet, damaged);
    EXPECT_LT(damaged, markup);
    EXPECT_LT(damaged, clean);
    // Said in words, not by colour alone.
    std::string q = tile_of(index, "quiet"), d = tile_of(index, "damaged"), c = tile_of(index, "clean");
    EXPECT_NE(q.find(">SILENT<"), std::string::npos) << q;
    EXPECT_NE(q.find("silent since "), std::string::npos) << q;
    EXPECT_NE(q.find("nothing received"), std::string::npos) << q;
    EXPECT_NE(d.find(">FAULTS<"), std::string::npos) << d;
    EXPECT_NE(d.find(" Continuity_count_error "), std::string::npos) << d;
    EXPECT_NE(d.find("up since "), std::string::npos) << d;
    EXPECT_NE(d.find("Mbit/s"), std::string::npos) << d;
    EXPECT_NE(c.find(">OK<"), std::string::npos) << c;
    EXPECT_NE(c.find("no events"), std::string::npos) << c;
    EXPECT_NE(c.find("127.0.0.1:" + std::to_string(port(1))), std::string::npos) << c;
}

TEST_F(pages, a_service_named_with_markup_shows_as_text)
{
    for (const char *target : {"/", "/feed/markup"}) {
        SCOPED_TRACE(target);
        std::string page = fetch(metrics, target).body;
        expect_own_page(page);
        EXPECT_NE(page.find(MARKUP_ESCAPED), std::string::npos);
        EXPECT_EQ(page.find(MARKUP_NAME), std::string::npos);
    }
    // The report on the page, with its provider, escaped the same way.
    EXPECT_NE(fetch(metrics, "/feed/markup").body.find("Provider &amp; Co"), std::string::npos);
}

TEST_F(pages, a_feed_page_has_its_tile_picture_and_report)
{
    std::string page = fetch(metrics, "/feed/damaged").body;
    expect_own_page(page);
    EXPECT_NE(page.find("<a href=\"/\">all feeds</a>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"tile faults\"><b class=\"st\">FAULTS</b>"), std::string::npos);
    EXPECT_NE(page.find("<img src=\"/feed/damaged.svg?minutes=60\""), std::string::npos);
    EXPECT_NE(page.find("<a href=\"?minutes=15\">15</a>"), std::string::npos);
    EXPECT_NE(fetch(metrics, "/feed/damaged?minutes=15").body.find("<img src=\"/feed/damaged.svg?minutes=15\""),
              std::string::npos);
    std::size_t pre = page.find("<pre>feed       damaged\ninput      ");
    ASSERT_NE(pre, std::string::npos);
    EXPECT_NE(page.find("Continuity_count_error", pre), std::string::npos);
    EXPECT_EQ(xml_problem(fetch(metrics, "/feed/damaged.svg?minutes=5").body), "");
}

// The heap allocations of a probe of two feeds that serves its pages
// `rounds` times over, counted by a preloaded library.
unsigned long allocations_serving(int rounds)
{
    const std::uint16_t metrics = port(10);
    const std::string log = testing::TempDir() + "tscheck-pages-allocs-" + std::to_string(getpid());
    char path[] = "/tmp/tscheck-pages-XXXXXX";
    int fd = mkstemp(path);
    std::string text = "one 127.0.0.1:" + std::to_string(port(11)) + "\ntwo 127.0.0.1:" + std::to_string(port(12)) + "\n";
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    setenv("LD_PRELOAD", TSPEEK_ALLOC_COUNT, 1);
    setenv("TSPEEK_ALLOC_LOG", log.c_str(), 1);
    background_run probe =
        start_in_background({"--feeds", path, "--for", "60", "--metrics", "127.0.0.1:" + std::to_string(metrics)});
    unsetenv("LD_PRELOAD");
    unsetenv("TSPEEK_ALLOC_LOG");
    wait_serving(metrics);
    const bytes damaged = damaged_stream();
    send_stream(port(11), damaged);
    wait_analysed(metrics, "{feed=\"one\"} ", damaged);
    for (int r = 0; r < rounds; ++r)
        for (const char *target : {"/", "/feed/one", "/feed/two?minutes=5", "/feed/one.svg?minutes=1", "/feed/two.svg",
                                   "/feed/three", "/metrics"})
            EXPECT_EQ(fetch(metrics, target).status, std::string(target) == "/feed/three" ? 404 : 200) << target;
    stop(probe);
    unlink(path);
    std::string count = read_file(log);
    unlink(log.c_str());
    return std::strtoul(count.c_str(), nullptr, 10);
}

TEST(pages_of_feeds, nothing_is_allocated_per_request)
{
#ifdef TSPEEK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime must come first: the allocation counter cannot be preloaded";
#endif
    unsigned long once = allocations_serving(1), many = allocations_serving(20);
    EXPECT_GT(once, 0u);
    EXPECT_EQ(many, once);
    std::printf("  heap allocations of the probe: %lu serving the pages once, %lu twenty times\n", once, many);
}

TEST(pages_of_one_stream, the_root_is_its_page)
{
    const std::uint16_t metrics = port(8), udp = port(9);
    background_run probe = start_in_background({"--udp", "127.0.0.1:" + std::to_string(udp), "--for", "60",
                                                "--metrics", "127.0.0.1:" + std::to_string(metrics)});
    wait_serving(metrics);
    const bytes damaged = damaged_stream();
    send_stream(udp, damaged);
    wait_analysed(metrics, " ", damaged);
    std::string page = fetch(metrics, "/").body;
    expect_routes(metrics, {
                               {"GET", "/stream.svg", 200, SVG},
                               {"GET", "/stream.svg?minutes=2", 200, SVG},
                               {"GET", "/stream.svg?minutes=90", 400, TEXT},
                               {"GET", "/feed/stream", 404, TEXT},
                               {"GET", "/feed/stream.svg", 404, TEXT},
                           });
    background_end end = stop(probe);
    EXPECT_TRUE(end.ended_by_itself);
    EXPECT_EQ(end.status, 1);  // events, as a report of the stream says
    expect_own_page(page);
    EXPECT_EQ(page.find("all feeds"), std::string::npos);
    EXPECT_NE(page.find("<b class=\"st\">FAULTS</b> <strong>the stream</strong>"), std::string::npos);
    EXPECT_NE(page.find("<img src=\"/stream.svg?minutes=60\""), std::string::npos);
    EXPECT_NE(page.find("<pre>input      "), std::string::npos);
}

}  // namespace
