// The HTTP endpoint of tscheck --metrics, in one process on loopback: the
// test drives metrics_serve in loops bounded by real time, and its clients
// are non-blocking sockets. The server's clock is the caller's, so a test
// moves it forward to see a client's time run out without waiting for it.
#include "metrics_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::int64_t clock_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

constexpr char TEXT_BODY[] = "up_text 1\n";
constexpr char OPENMETRICS_BODY[] = "up_om 1\n# EOF\n";

constexpr char TEXT_200[] = "HTTP/1.1 200 OK\r\n"
                            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                            "Content-Length: 10\r\n"
                            "Connection: close\r\n"
                            "\r\n"
                            "up_text 1\n";
constexpr char TEXT_200_HEAD[] = "HTTP/1.1 200 OK\r\n"
                                 "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                 "Content-Length: 10\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";
constexpr char OPENMETRICS_200[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"
    "Content-Length: 14\r\n"
    "Connection: close\r\n"
    "\r\n"
    "up_om 1\n# EOF\n";
constexpr char OPENMETRICS_200_HEAD[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"
    "Content-Length: 14\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr char BAD_REQUEST_400[] = "HTTP/1.1 400 Bad Request\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: 12\r\n"
                                   "Connection: close\r\n"
                                   "\r\n"
                                   "bad request\n";
constexpr char VERSION_505[] = "HTTP/1.1 505 HTTP Version Not Supported\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 27\r\n"
                               "Connection: close\r\n"
                               "\r\n"
                               "HTTP version not supported\n";
constexpr char BAD_REQUEST_400_HEAD[] = "HTTP/1.1 400 Bad Request\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n"
                                        "Content-Length: 12\r\n"
                                        "Connection: close\r\n"
                                        "\r\n";
constexpr char NOT_FOUND_404[] = "HTTP/1.1 404 Not Found\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: 10\r\n"
                                 "Connection: close\r\n"
                                 "\r\n"
                                 "not found\n";
constexpr char NOT_FOUND_404_HEAD[] = "HTTP/1.1 404 Not Found\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 10\r\n"
                                      "Connection: close\r\n"
                                      "\r\n";
constexpr char METHOD_NOT_ALLOWED_405[] = "HTTP/1.1 405 Method Not Allowed\r\n"
                                          "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Content-Length: 19\r\n"
                                          "Allow: GET, HEAD\r\n"
                                          "Connection: close\r\n"
                                          "\r\n"
                                          "method not allowed\n";
constexpr char TOO_LARGE_431[] = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: 32\r\n"
                                 "Connection: close\r\n"
                                 "\r\n"
                                 "request header fields too large\n";
constexpr char OVERFLOW_500[] = "HTTP/1.1 500 Internal Server Error\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 31\r\n"
                                "Connection: close\r\n"
                                "\r\n"
                                "metrics exceed the body buffer\n";

// The figures: fixed short bodies, or `fill` bytes that start with the
// number of the render, so that a client can tell which render it got, or
// `parts` parts of `part_size` bytes each, as many as fit a piece, each
// naming its number and the render that wrote it.
struct render_state {
    std::uint64_t calls = 0;
    std::size_t fill = 0;
    bool fail = false;
    unsigned parts = 0;
    std::size_t part_size = 0;
    unsigned fail_at_part = ~0u;  // this part does not fit any buffer
    bool pages = false;           // pages are served too (render_page_test)
    std::uint64_t page_calls = 0;
};

std::string part_text(unsigned part, std::uint64_t render, std::size_t size)
{
    std::string s = "part " + std::to_string(part) + " render " + std::to_string(render) + " ";
    s.resize(size - 1, 'p');
    return s + "\n";
}

std::size_t render_parts(render_state &r, metrics_cursor &cursor, char *buf, std::size_t capacity)
{
    std::size_t n = 0;
    while (cursor.part < r.parts && n + r.part_size <= capacity && cursor.part != r.fail_at_part) {
        std::string text = part_text(cursor.part, r.calls, r.part_size);
        std::memcpy(buf + n, text.data(), text.size());
        n += text.size();
        ++cursor.part;
    }
    cursor.done = cursor.part == r.parts;
    return n == 0 && !cursor.done ? METRICS_RENDER_FAILED : n;
}

std::size_t render_test(void *context, exposition_format format, metrics_cursor &cursor, char *buf,
                        std::size_t capacity)
{
    auto &r = *static_cast<render_state *>(context);
    ++r.calls;
    if (r.fail)
        return METRICS_RENDER_FAILED;
    if (r.parts)
        return render_parts(r, cursor, buf, capacity);
    cursor.done = true;
    if (r.fill) {
        std::size_t n = r.fill < capacity ? r.fill : capacity;
        std::memset(buf, 'x', n);
        std::string mark = "render " + std::to_string(r.calls) + "\n";
        std::memcpy(buf, mark.data(), mark.size());
        return n;
    }
    const char *body = format == FORMAT_OPENMETRICS ? OPENMETRICS_BODY : TEXT_BODY;
    std::size_t n = std::strlen(body);
    if (n > capacity)
        return METRICS_RENDER_FAILED;
    std::memcpy(buf, body, n);
    return n;
}

// A page: "page ROUTE NAME MINUTES", or no feed of the name "nope".
std::size_t render_page_test(void *context, const page_request &page, metrics_cursor &cursor, char *buf,
                             std::size_t capacity)
{
    auto &r = *static_cast<render_state *>(context);
    ++r.page_calls;
    if (std::string(page.name) == "nope")
        return PAGE_NOT_FOUND;
    std::string text = "page " + std::to_string(page.route) + " " + page.name + " " + std::to_string(page.minutes) + "\n";
    cursor.done = true;
    if (text.size() > capacity)
        return METRICS_RENDER_FAILED;
    std::memcpy(buf, text.data(), text.size());
    return text.size();
}

struct request_fields {
    std::string before = "";        // bytes ahead of the request line
    std::string request_line = "";  // as it is, instead of method, target and version
    std::string method = "GET";
    std::string target = "/metrics";
    std::string version = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1"}};
    std::vector<std::string> raw_lines = {};  // header lines as they are, after headers
    std::string line_end = "\r\n";
};

std::string http_request(const request_fields &f)
{
    std::string s = f.before;
    s += f.request_line.empty() ? f.method + " " + f.target + " " + f.version : f.request_line;
    s += f.line_end;
    for (const auto &h : f.headers)
        s += h.first + ": " + h.second + f.line_end;
    for (const auto &line : f.raw_lines)
        s += line + f.line_end;
    return s + f.line_end;
}

constexpr char PROMETHEUS_ACCEPT[] =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

struct client {
    int fd = -1;
    std::string out;  // to send
    std::size_t sent = 0;
    std::string in;   // received
    bool eof = false; // the server closed, or reset the connection
    int error = 0;    // of a failed recv or send
    bool reading = true;
};

// source: 127.0.0.1 by default, or another address of 127/8, so that one
// test process is many peers.
int connect_to(int family, std::uint16_t port, int receive_buffer = 0, std::uint32_t source = 0)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_storage addr{};
    socklen_t length;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        length = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), length) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

void client_step(client &c)
{
    while (c.sent < c.out.size() && !c.error) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += std::size_t(n);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINTR)
            c.error = errno;
        break;
    }
    while (c.reading && !c.eof) {
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (n < 0 && errno == ENOTCONN)  // still connecting
            break;
        if (n < 0)
            c.error = errno;
        c.eof = true;
        // Closing at once lets the server's draining end now, not at its linger.
        close(c.fd);
        c.fd = -1;
    }
}

// One poll of the server's descriptors and the clients', then one
// metrics_serve (given every entry, the clients' too, as a caller's loop
// would) and one step of each client.
void round_trip(metrics_server &m, render_state &r, const std::vector<client *> &clients,
                std::int64_t clock_offset = 0, int wait_ms = 20)
{
    std::vector<pollfd> fds(METRICS_POLLFDS_MAX);
    unsigned n = metrics_pollfds(m, fds.data(), METRICS_POLLFDS_MAX);
    fds.resize(n);
    for (client *c : clients)
        if (c->fd >= 0)
            fds.push_back({c->fd, short((c->reading ? POLLIN : 0) |
                                        (c->sent < c->out.size() ? POLLOUT : 0)),
                           0});
    std::int64_t now = clock_ms() + clock_offset;
    int t = metrics_timeout_ms(m, now);
    if (t < 0 || t > wait_ms)
        t = wait_ms;
    poll(fds.data(), fds.size(), t);
    metrics_serve(m, fds.data(), unsigned(fds.size()), clock_ms() + clock_offset, render_test, &r,
                  r.pages ? render_page_test : nullptr);
    for (client *c : clients)
        if (c->fd >= 0)
            client_step(*c);
}

// Rounds until every client has seen the server close, or budget_ms of real
// time are gone; returns whether every client did.
bool pump(metrics_server &m, render_state &r, const std::vector<client *> &clients,
          int budget_ms = 5000, std::int64_t clock_offset = 0,
          const std::function<void()> &each_round = {})
{
    std::int64_t end = clock_ms() + budget_ms;
    for (;;) {
        bool all = true;
        for (client *c : clients)
            all &= c->eof;
        if (all)
            return true;
        if (clock_ms() >= end)
            return false;
        round_trip(m, r, clients, clock_offset);
        if (each_round)
            each_round();
    }
}

// Waits until the connection is up and its request is in the server's
// socket, so that what the server does next does not depend on timing.
bool send_now(client &c)
{
    pollfd p{c.fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) != 1)
        return false;
    client_step(c);
    return c.sent == c.out.size();
}

long status_kib(const char *field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    std::size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stol(line.substr(n + 1));
    return -1;
}

class metrics_http : public testing::Test {
  public:
    void SetUp() override
    {
        // A send without MSG_NOSIGNAL to a closed peer kills the test.
        std::signal(SIGPIPE, SIG_DFL);
        open("127.0.0.1:0", 65536);
    }
    void TearDown() override
    {
        for (auto &c : clients)
            if (c.fd >= 0)
                close(c.fd);
        metrics_close(*m);
    }
    void open(const char *address, std::size_t body_capacity)
    {
        char why[256] = "";
        ASSERT_TRUE(metrics_open(*m, address, body_capacity, why, sizeof why)) << why;
        ASSERT_NE(m->port, 0);
    }
    client &add_client(const std::string &request, int family = AF_INET, int receive_buffer = 0,
                       std::uint32_t source = 0)
    {
        clients.emplace_back();
        client &c = clients.back();
        c.fd = connect_to(family, m->port, receive_buffer, source);
        EXPECT_GE(c.fd, 0) << std::strerror(errno);
        c.out = request;
        return c;
    }
    // What the client got once the server closed.
    std::string exchange(const std::string &request, int family = AF_INET)
    {
        client &c = add_client(request, family);
        EXPECT_TRUE(pump(*m, r, {&c})) << "no answer in time";
        return c.in;
    }
    const metrics_connection *waiting_connection() const
    {
        for (const auto &c : m->connections)
            if (c.phase == PHASE_WAITING)
                return &c;
        return nullptr;
    }

    std::unique_ptr<metrics_server> m = std::make_unique<metrics_server>();
    render_state r;
    std::deque<client> clients;
};

TEST_F(metrics_http, responses)
{
    struct response_case {
        const char *what;
        request_fields request;
        const char *expected;
    };
    const response_case cases[] = {
        {"GET", {}, TEXT_200},
        {"query ignored, HTTP/1.0",
         {.target = "/metrics?debug=1", .version = "HTTP/1.0", .headers = {}},
         TEXT_200},
        {"bare LF line ends", {.line_end = "\n"}, TEXT_200},
        {"empty line ahead", {.before = "\r\n"}, TEXT_200},
        {"absolute form", {.target = "http://127.0.0.1:9310/metrics?x"}, TEXT_200},
        {"Prometheus' Accept", {.headers = {{"Accept", PROMETHEUS_ACCEPT}}}, OPENMETRICS_200},
        {"Accept name in capitals",
         {.headers = {{"ACCEPT", "application/openmetrics-text"}}},
         OPENMETRICS_200},
        {"OpenMetrics weighed below text",
         {.headers = {{"Accept", "application/openmetrics-text;q=0.5, text/plain"}}},
         TEXT_200},
        {"OpenMetrics of another version",
         {.headers = {{"Accept", "application/openmetrics-text; version=2.0.0"}}},
         TEXT_200},
        {"OpenMetrics refused",
         {.headers = {{"Accept", "application/openmetrics-text;q=0"}}},
         TEXT_200},
        {"text refused by its most specific range",
         {.headers = {{"Accept", "text/plain;q=0, */*, application/openmetrics-text;q=0.1"}}},
         OPENMETRICS_200},
        {"quoted parameters",
         {.headers = {{"Accept", "application/openmetrics-text;version=\"1.0.0\";x=\"a,b\""}}},
         OPENMETRICS_200},
        {"malformed weight ignored",
         {.headers = {{"Accept", "application/openmetrics-text;q=2"}}},
         TEXT_200},
        {"two Accept fields",
         {.headers = {{"Accept", "text/plain;q=0.2"}, {"Accept", "application/openmetrics-text"}}},
         OPENMETRICS_200},
        {"HEAD", {.method = "HEAD"}, TEXT_200_HEAD},
        {"HEAD, OpenMetrics",
         {.method = "HEAD", .headers = {{"Accept", PROMETHEUS_ACCEPT}}},
         OPENMETRICS_200_HEAD},
        {"other path", {.target = "/"}, NOT_FOUND_404},
        {"longer path", {.target = "/metrics/x"}, NOT_FOUND_404},
        {"HEAD of another path", {.method = "HEAD", .target = "/nope"}, NOT_FOUND_404_HEAD},
        {"POST", {.method = "POST"}, METHOD_NOT_ALLOWED_405},
        {"methods are case-sensitive", {.method = "get"}, METHOD_NOT_ALLOWED_405},
        {"no request line", {.request_line = "HELLO"}, BAD_REQUEST_400},
        {"two spaces", {.request_line = "GET  /metrics HTTP/1.1"}, BAD_REQUEST_400},
        {"HTTP/1.2", {.version = "HTTP/1.2"}, VERSION_505},
        {"HTTP/2.0", {.version = "HTTP/2.0"}, VERSION_505},
        {"malformed version", {.version = "HTTP/1"}, BAD_REQUEST_400},
        {"NUL in a header value", {.raw_lines = {std::string("X-A: a\0b", 8)}}, BAD_REQUEST_400},
        {"HTTP/0.9 line", {.request_line = "GET /metrics"}, BAD_REQUEST_400},
        {"header without colon", {.raw_lines = {"Accept text/plain"}}, BAD_REQUEST_400},
        {"space before colon", {.raw_lines = {"Accept : text/plain"}}, BAD_REQUEST_400},
        {"folded header", {.raw_lines = {"X-A: 1", " folded"}}, BAD_REQUEST_400},
        {"HEAD, bad header", {.method = "HEAD", .raw_lines = {"Bad header"}}, BAD_REQUEST_400_HEAD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange(http_request(c.request)), c.expected);
    }
    EXPECT_EQ(m->responses, sizeof cases / sizeof cases[0]);
}

// The limit holds the whole head, its final empty line included.
TEST_F(metrics_http, request_head_limit)
{
    struct limit_case {
        std::size_t size;
        const char *expected;
    };
    const limit_case cases[] = {
        {METRICS_REQUEST_MAX, TEXT_200},
        {METRICS_REQUEST_MAX + 1, TOO_LARGE_431},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        request_fields f;
        f.headers.push_back({"X-Pad", ""});
        std::size_t bare = http_request(f).size();
        f.headers.back().second.assign(c.size - bare, 'p');
        std::string request = http_request(f);
        ASSERT_EQ(request.size(), c.size);
        EXPECT_EQ(exchange(request), c.expected);
    }
}

// A request line of 1 MB: refused with 431 once the buffer is full, the
// rest read and thrown away so that the answer reaches the client; the
// process's memory stays as it was.
TEST_F(metrics_http, megabyte_request_line_refused_in_fixed_memory)
{
    ASSERT_EQ(exchange(http_request({})), TEXT_200);  // every page of the server in use once
    request_fields f;
    f.request_line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1";
    std::string request = http_request(f);
    client &c = add_client(request);
    long rss_before = status_kib("VmRSS"), peak_before = status_kib("VmHWM");
    ASSERT_GT(rss_before, 0);
    ASSERT_TRUE(pump(*m, r, {&c}));
    long rss_after = status_kib("VmRSS"), peak_after = status_kib("VmHWM");
    EXPECT_EQ(c.in, TOO_LARGE_431);
    EXPECT_EQ(c.error, 0) << std::strerror(c.error);
    EXPECT_EQ(c.sent, request.size());  // all of it taken, none of it kept
    // Slack for the test's own allocations; keeping the request would be 1024.
    EXPECT_LT(rss_after - rss_before, 256) << "VmRSS " << rss_before << " -> " << rss_after;
    EXPECT_LT(peak_after - peak_before, 256) << "VmHWM " << peak_before << " -> " << peak_after;
}

TEST_F(metrics_http, render_that_overflows_answers500)
{
    r.fail = true;
    EXPECT_EQ(exchange(http_request({})), OVERFLOW_500);
    r.fail = false;
    EXPECT_EQ(exchange(http_request({})), TEXT_200);
}

// A client that sends nothing is not even taken in (the system holds it
// back for its first seconds, TCP_DEFER_ACCEPT); one that stops halfway
// holds a slot until its time is up, closed unanswered then. Others are
// served meanwhile.
TEST_F(metrics_http, silent_clients_time_out)
{
    client &silent = add_client("");
    client &halfway = add_client("GET /metr");
    ASSERT_TRUE(send_now(halfway));
    client &other = add_client(http_request({}));
    ASSERT_TRUE(pump(*m, r, {&other}));
    EXPECT_EQ(other.in, TEXT_200);
    for (int i = 0; i < 10; ++i)  // the server sees the other's close
        round_trip(*m, r, {}, 0, 5);
    EXPECT_EQ(m->accepts, 2u);
    EXPECT_EQ(m->open_connections, 1u);
    int timeout = metrics_timeout_ms(*m, clock_ms());
    EXPECT_GT(timeout, METRICS_CLIENT_TIMEOUT_MS - 1000);
    EXPECT_LE(timeout, METRICS_CLIENT_TIMEOUT_MS);
    EXPECT_FALSE(halfway.eof);

    ASSERT_TRUE(pump(*m, r, {&halfway}, 2000, METRICS_CLIENT_TIMEOUT_MS));
    EXPECT_EQ(halfway.in, "");
    EXPECT_EQ(m->open_connections, 0u);
    EXPECT_EQ(metrics_timeout_ms(*m, clock_ms()), -1);
    client_step(silent);
    EXPECT_FALSE(silent.eof);
    EXPECT_EQ(m->accepts, 2u);
}

// 100 clients whose requests are all in before the server runs: every one
// gets the whole answer, and the figures are rendered once for them all.
TEST_F(metrics_http, hundred_clients_at_once)
{
    std::vector<client *> all;
    for (int i = 0; i < 100; ++i) {
        client &c = add_client(http_request({}));
        ASSERT_TRUE(send_now(c));
        all.push_back(&c);
    }
    ASSERT_TRUE(pump(*m, r, all));
    for (const client *c : all)
        EXPECT_EQ(c->in, TEXT_200);
    EXPECT_EQ(r.calls, 1u);
}

// Connects a client from source that sends the first byte of a request
// and no more (a client that sends nothing the system would not even hand
// over), and runs the server until it has accepted it, so that the order
// of the accepts is the order of the calls.
client &hold(metrics_http &f, std::uint32_t source)
{
    client &c = f.add_client("G", AF_INET, 0, source);
    EXPECT_TRUE(send_now(c));
    std::uint64_t accepts = f.m->accepts;
    std::int64_t end = clock_ms() + 2000;
    while (f.m->accepts == accepts && clock_ms() < end)
        round_trip(*f.m, f.r, {}, 0, 5);
    EXPECT_EQ(f.m->accepts, accepts + 1);
    return c;
}

// Whether the server closed c: its next read sees the end.
bool closed_by_server(client &c)
{
    client_step(c);
    return c.eof;
}

constexpr std::uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1; 127.0.0.N is LOOPBACK + N - 1

// Every slot taken by a connection without a whole request (one byte of
// it): the listener
// stays in the poll set, a scraper from a new address takes the slot of the
// oldest, one from an address that holds 16 takes its own oldest, and so
// does a 17th idle connection of that address, sparing the others' older
// ones; an address that holds fewer takes the oldest of all. The idle ones
// are closed unanswered; the scrapers are answered (and their slots, once
// they go, filled again from addresses of their own).
TEST_F(metrics_http, full_table_gives_the_oldest_incomplete_slot)
{
    std::vector<client *> idle;  // in the order of their accepts
    for (std::uint32_t peer = 2; peer <= 8; ++peer)
        for (unsigned i = 0; i < METRICS_PEER_SLOTS; ++i)
            idle.push_back(&hold(*this, LOOPBACK + peer - 1));
    for (unsigned i = 0; i < METRICS_PEER_SLOTS; ++i)
        idle.push_back(&hold(*this, LOOPBACK));
    ASSERT_EQ(m->open_connections, METRICS_CONNECTIONS_MAX);
    const std::size_t first_own = idle.size() - METRICS_PEER_SLOTS;  // the first of 127.0.0.1
    pollfd fds[METRICS_POLLFDS_MAX];
    unsigned n = metrics_pollfds(*m, fds, METRICS_POLLFDS_MAX);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(fds[0].fd, m->listen_fd);

    struct step {
        const char *what;
        std::uint32_t source;
        bool scrapes;        // sends a whole request at once, or holds its slot idle
        std::size_t closes;  // the idle connection whose slot it takes
    };
    const step steps[] = {
        {"a scraper from a new address", LOOPBACK + 8, true, 0},
        {"a 17th idle connection from 127.0.0.1", LOOPBACK, false, first_own},
        {"a scraper from 127.0.0.1", LOOPBACK, true, first_own + 1},
        {"a connection from 127.0.0.2, which holds 15", LOOPBACK + 1, false, 1},
    };
    std::vector<std::size_t> closed;
    std::uint32_t filler = LOOPBACK + 9;
    for (const step &t : steps) {
        SCOPED_TRACE(t.what);
        if (t.scrapes) {
            client &c = add_client(http_request({}), AF_INET, 0, t.source);
            ASSERT_TRUE(send_now(c));
            ASSERT_TRUE(pump(*m, r, {&c}));
            EXPECT_EQ(c.in, TEXT_200);
            std::int64_t end = clock_ms() + 2000;
            while (m->open_connections == METRICS_CONNECTIONS_MAX && clock_ms() < end)
                round_trip(*m, r, {}, 0, 5);
            idle.push_back(&hold(*this, filler++));
        } else {
            idle.push_back(&hold(*this, t.source));
        }
        closed.push_back(t.closes);
        EXPECT_EQ(m->taken_over, closed.size());
        EXPECT_EQ(m->open_connections, METRICS_CONNECTIONS_MAX);
        for (std::size_t i = 0; i < idle.size(); ++i) {
            bool expected = std::find(closed.begin(), closed.end(), i) != closed.end();
            ASSERT_EQ(closed_by_server(*idle[i]), expected) << "idle connection " << i;
            EXPECT_EQ(idle[i]->in, "");
        }
    }
    EXPECT_EQ(m->refused, 0u);
}

// The request of the oldest connection becomes whole after the poll that
// woke the server for a new connection: the last look before taking its
// slot reads it, so it is answered, and the next oldest goes instead.
TEST_F(metrics_http, request_whole_since_the_poll_keeps_its_slot)
{
    std::vector<client *> idle;
    for (std::uint32_t peer = 2; peer <= 9; ++peer)
        for (unsigned i = 0; i < METRICS_PEER_SLOTS; ++i)
            idle.push_back(&hold(*this, LOOPBACK + peer - 1));
    ASSERT_EQ(m->open_connections, METRICS_CONNECTIONS_MAX);
    idle[0]->out += http_request({}).substr(1);
    ASSERT_TRUE(send_now(*idle[0]));
    client &late = add_client(http_request({}), AF_INET, 0, LOOPBACK + 9);
    ASSERT_TRUE(send_now(late));
    // What a poll that ran before those bytes came would have said.
    pollfd listener{m->listen_fd, POLLIN, 0};
    ASSERT_EQ(poll(&listener, 1, 2000), 1);
    metrics_serve(*m, &listener, 1, clock_ms(), render_test, &r);
    EXPECT_EQ(m->taken_over, 1u);
    ASSERT_TRUE(pump(*m, r, {idle[0], &late}));
    EXPECT_EQ(idle[0]->in, TEXT_200);
    EXPECT_EQ(late.in, TEXT_200);
    EXPECT_TRUE(closed_by_server(*idle[1]));
    EXPECT_FALSE(closed_by_server(*idle[2]));
}

// Connections whose request is whole are never taken over: with every slot
// given to a reader that reads nothing of its large answer, a newcomer is
// closed at once and unanswered.
TEST_F(metrics_http, whole_requests_keep_their_slots)
{
    constexpr std::size_t BIG = 8 << 20;  // more than the sockets between hold
    open("127.0.0.1:0", BIG);
    r.fill = BIG;
    for (unsigned i = 0; i < METRICS_CONNECTIONS_MAX; ++i) {
        client &c = add_client(http_request({}), AF_INET, 4096);
        c.reading = false;
        ASSERT_TRUE(send_now(c));
    }
    auto all_whole = [&] {
        for (const auto &c : m->connections)
            if (c.phase == PHASE_FREE || c.phase == PHASE_READING)
                return false;
        return true;
    };
    std::int64_t end = clock_ms() + 5000;
    while (!all_whole() && clock_ms() < end)
        round_trip(*m, r, {}, 0, 5);
    ASSERT_TRUE(all_whole());
    client &late = add_client(http_request({}), AF_INET, 0, LOOPBACK + 1);
    ASSERT_TRUE(send_now(late));
    ASSERT_TRUE(pump(*m, r, {&late}));
    EXPECT_EQ(late.in, "");
    EXPECT_EQ(m->refused, 1u);
    EXPECT_EQ(m->taken_over, 0u);
    EXPECT_TRUE(all_whole());
}

// Slow readers hold bodies; never more than METRICS_PIECES exist. The fifth
// request waits out of the poll set's read and write events, is answered
// with a render of its own once a body frees, and readers that read
// nothing are closed at their time, their bodies freed.
TEST_F(metrics_http, bodies_are_bounded_and_waiters_wait)
{
    constexpr std::size_t BIG = 8 << 20;  // more than the sockets between hold
    open("127.0.0.1:0", BIG);
    r.fill = BIG;
    std::vector<client *> slow;
    for (unsigned i = 0; i < METRICS_PIECES + 1; ++i) {
        client &c = add_client(http_request({}), AF_INET, 4096);
        c.reading = false;
        ASSERT_TRUE(send_now(c));
        // One request per round: each needs its own render.
        std::int64_t end = clock_ms() + 2000;
        while (m->renders + (waiting_connection() ? 1 : 0) < i + 1 && clock_ms() < end)
            round_trip(*m, r, {}, 0, 5);
        slow.push_back(&c);
    }
    EXPECT_EQ(r.calls, METRICS_PIECES);
    for (const auto &b : m->pieces)
        EXPECT_EQ(b.users, 1u);
    const metrics_connection *w = waiting_connection();
    ASSERT_NE(w, nullptr);
    pollfd fds[METRICS_POLLFDS_MAX];
    unsigned n = metrics_pollfds(*m, fds, METRICS_POLLFDS_MAX);
    bool found = false;
    for (unsigned i = 0; i < n; ++i)
        if (fds[i].fd == w->fd) {
            found = true;
            EXPECT_EQ(fds[i].events, 0);
        }
    EXPECT_TRUE(found);

    const std::string head = "HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                             "Content-Length: 8388608\r\n"
                             "Connection: close\r\n"
                             "\r\n";
    slow[0]->reading = true;
    ASSERT_TRUE(pump(*m, r, {slow[0]}, 10000));
    EXPECT_EQ(slow[0]->in.size(), head.size() + BIG);
    EXPECT_EQ(slow[0]->in.substr(0, head.size() + 9), head + "render 1\n");
    slow[4]->reading = true;
    ASSERT_TRUE(pump(*m, r, {slow[4]}, 10000));
    EXPECT_EQ(slow[4]->in.size(), head.size() + BIG);
    EXPECT_EQ(slow[4]->in.substr(0, head.size() + 9), head + "render 5\n");

    // The other three read nothing: their time runs out.
    for (int i = 0; i < 10; ++i)
        round_trip(*m, r, {}, METRICS_CLIENT_TIMEOUT_MS, 5);
    EXPECT_EQ(m->open_connections, 0u);
    for (const auto &b : m->pieces)
        EXPECT_EQ(b.users, 0u);
    EXPECT_EQ(m->responses, 2u);
}

// A client that goes while its large answer is being written: the send
// fails, the connection goes, the process lives on, and the next client is
// served. Closed with unread bytes, the client resets the connection: the
// next send fails with ECONNRESET; shut first, then closed, the server's
// side is in CLOSE_WAIT when the reset comes, and the send fails with EPIPE,
// which would raise SIGPIPE without MSG_NOSIGNAL and end the test.
TEST_F(metrics_http, client_gone_mid_answer)
{
    struct gone_case {
        const char *what;
        bool shut_first;
    };
    const gone_case cases[] = {{"reset", false}, {"shut, then reset", true}};
    constexpr std::size_t BIG = 8 << 20;
    open("127.0.0.1:0", BIG);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        r.fill = BIG;
        std::uint64_t renders = m->renders, responses = m->responses;
        client &gone = add_client(http_request({}), AF_INET, 4096);
        gone.reading = false;
        ASSERT_TRUE(send_now(gone));
        if (c.shut_first)
            shutdown(gone.fd, SHUT_WR);
        std::int64_t end = clock_ms() + 2000;
        while (m->renders == renders && clock_ms() < end)
            round_trip(*m, r, {}, 0, 5);
        for (int i = 0; i < 5; ++i)  // the send stalls, the shutdown is seen
            round_trip(*m, r, {}, 0, 5);
        ASSERT_EQ(m->renders, renders + 1);
        ASSERT_EQ(m->open_connections, 1u);
        ASSERT_EQ(m->connections[0].phase, PHASE_WRITING);
        close(gone.fd);
        gone.fd = -1;
        end = clock_ms() + 2000;
        while (m->open_connections && clock_ms() < end)
            round_trip(*m, r, {}, 0, 5);
        EXPECT_EQ(m->open_connections, 0u);
        EXPECT_EQ(m->pieces[0].users, 0u);
        EXPECT_EQ(m->responses, responses);

        r.fill = 0;
        EXPECT_EQ(exchange(http_request({})), TEXT_200);
    }
}

// A chunked body decoded: its data, and whether it ended with the last
// chunk and nothing after.
struct dechunked {
    std::string data;
    bool whole = false;
};

dechunked dechunk(const std::string &body)
{
    dechunked d;
    std::size_t at = 0;
    for (;;) {
        std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos || line_end == at)
            return d;
        std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            d.whole = body.compare(at, std::string::npos, "\r\n") == 0;
            return d;
        }
        if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0)
            return d;
        d.data += body.substr(at, size);
        at += size + 2;
    }
}

// The parts in a body of render_parts: how many came in order from part 0,
// and how many renders wrote them; -1 parts when one is out of place.
struct parts_seen {
    long parts = 0;
    std::size_t renders = 0;
};

parts_seen parts_of(const std::string &data, std::size_t part_size)
{
    parts_seen seen;
    std::vector<std::string> renders;
    for (std::size_t at = 0; at < data.size(); at += part_size, ++seen.parts) {
        std::string line = data.substr(at, part_size);
        std::string prefix = "part " + std::to_string(seen.parts) + " render ";
        if (line.size() != part_size || line.compare(0, prefix.size(), prefix) != 0 || line.back() != '\n')
            return {-1, 0};
        std::string render = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        if (renders.empty() || renders.back() != render)
            renders.push_back(render);
    }
    seen.renders = renders.size();
    return seen;
}

constexpr std::size_t SMALL_PIECE = 4096;
constexpr unsigned LONG_PARTS = 300;
constexpr std::size_t PART_SIZE = 1000;
constexpr unsigned PARTS_PER_PIECE = SMALL_PIECE / PART_SIZE;
constexpr unsigned LONG_PIECES = (LONG_PARTS + PARTS_PER_PIECE - 1) / PARTS_PER_PIECE;

constexpr char CHUNKED_HEAD[] = "HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                "Transfer-Encoding: chunked\r\n"
                                "Connection: close\r\n"
                                "\r\n";
constexpr char UNTIL_CLOSE_HEAD[] = "HTTP/1.1 200 OK\r\n"
                                    "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                    "Connection: close\r\n"
                                    "\r\n";

// A body of 300 KB through pieces of 4 KB, four parts a piece: chunked for
// HTTP/1.1, up to the close for HTTP/1.0, the head alone for HEAD; every
// part once and in order, each piece one render.
TEST_F(metrics_http, long_body_in_pieces)
{
    open("127.0.0.1:0", SMALL_PIECE);
    r.parts = LONG_PARTS;
    r.part_size = PART_SIZE;
    struct piece_case {
        const char *what;
        request_fields request;
        const char *head;
        bool chunked;
        bool body;
    };
    const piece_case cases[] = {
        {"HTTP/1.1", {}, CHUNKED_HEAD, true, true},
        {"HTTP/1.0", {.version = "HTTP/1.0", .headers = {}}, UNTIL_CLOSE_HEAD, false, true},
        {"HEAD", {.method = "HEAD"}, CHUNKED_HEAD, true, false},
        {"HEAD, HTTP/1.0", {.method = "HEAD", .version = "HTTP/1.0"}, UNTIL_CLOSE_HEAD, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t renders = m->renders;
        std::string in = exchange(http_request(c.request));
        std::size_t head_size = std::strlen(c.head);
        ASSERT_EQ(in.substr(0, head_size), c.head);
        std::string body = in.substr(head_size);
        if (!c.body) {
            EXPECT_EQ(body, "");
            EXPECT_EQ(m->renders, renders + 1);  // the first piece tells the framing
            continue;
        }
        dechunked d = c.chunked ? dechunk(body) : dechunked{body, true};
        EXPECT_TRUE(d.whole);
        parts_seen seen = parts_of(d.data, PART_SIZE);
        EXPECT_EQ(seen.parts, long(LONG_PARTS));
        EXPECT_EQ(seen.renders, LONG_PIECES);
        EXPECT_EQ(m->renders, renders + LONG_PIECES);
    }
}

// With pages: each answers with its type; requests for the same page that
// came together share one render, for different pages not; a page of no
// feed is a 404; /metrics is answered as without pages.
TEST_F(metrics_http, pages_answer_with_their_types_and_share_by_page)
{
    r.pages = true;
    const char *targets[] = {"/", "/", "/?x=1", "/feed/a", "/feed/a.svg?minutes=5", "/feed/nope", "/metrics"};
    std::vector<client *> all;
    for (const char *target : targets) {
        request_fields f;
        f.target = target;
        client &c = add_client(http_request(f));
        ASSERT_TRUE(send_now(c));
        all.push_back(&c);
    }
    ASSERT_TRUE(pump(*m, r, all));
    auto page_200 = [](const char *type, const std::string &body) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: " +
               std::to_string(body.size()) +
               "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
               "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src 'self'\r\n"
               "Connection: close\r\n\r\n" + body;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(all[std::size_t(i)]->in, page_200("text/html; charset=utf-8", "page 0  60\n")) << i;
    EXPECT_EQ(all[3]->in, page_200("text/html; charset=utf-8", "page 1 a 60\n"));
    EXPECT_EQ(all[4]->in, page_200("image/svg+xml", "page 2 a 5\n"));
    EXPECT_EQ(all[5]->in, NOT_FOUND_404);
    EXPECT_EQ(all[6]->in, TEXT_200);
    EXPECT_EQ(r.page_calls, 4u);  // "/" once for the three
    EXPECT_EQ(r.calls, 1u);
}

// Clients whose requests come together share each piece: one render for
// all of them. A reader that stops (8 MB, more than the sockets between
// hold) while another goes on finds the pieces it missed rendered over for
// that one, and gets every part all the same, in order.
TEST_F(metrics_http, pieces_shared_by_clients_that_came_together)
{
    constexpr std::size_t PIECE = 64 << 10;
    constexpr unsigned PARTS = 8000;
    constexpr unsigned PIECES = (PARTS + PIECE / PART_SIZE - 1) / (PIECE / PART_SIZE);
    open("127.0.0.1:0", PIECE);
    r.parts = PARTS;
    r.part_size = PART_SIZE;
    auto body_of = [](const client &c) {
        EXPECT_EQ(c.in.substr(0, std::strlen(CHUNKED_HEAD)), CHUNKED_HEAD);
        dechunked d = dechunk(c.in.substr(std::strlen(CHUNKED_HEAD)));
        EXPECT_TRUE(d.whole);
        return parts_of(d.data, PART_SIZE).parts;
    };
    std::vector<client *> together;
    for (int i = 0; i < 10; ++i) {
        client &c = add_client(http_request({}));
        ASSERT_TRUE(send_now(c));
        together.push_back(&c);
    }
    ASSERT_TRUE(pump(*m, r, together, 20000));
    EXPECT_EQ(m->renders, PIECES);
    for (client *c : together)
        EXPECT_EQ(body_of(*c), long(PARTS));

    client &fast = add_client(http_request({}));
    client &late = add_client(http_request({}), AF_INET, 4096);
    ASSERT_TRUE(send_now(fast));
    ASSERT_TRUE(send_now(late));
    late.reading = false;
    ASSERT_TRUE(pump(*m, r, {&fast}, 20000));
    late.reading = true;
    ASSERT_TRUE(pump(*m, r, {&late}, 20000));
    EXPECT_EQ(body_of(fast), long(PARTS));
    EXPECT_EQ(body_of(late), long(PARTS));
    EXPECT_GT(m->renders, 2 * PIECES);
    for (const auto &p : m->pieces)
        EXPECT_EQ(p.users, 0u);
}

// However fast the reader, one call of metrics_serve renders at most
// METRICS_PIECES_PER_SERVE pieces for it: the loop gets back to its input.
TEST_F(metrics_http, pieces_a_call_are_bounded)
{
    open("127.0.0.1:0", SMALL_PIECE);
    r.parts = LONG_PARTS;
    r.part_size = PART_SIZE;
    client &c = add_client(http_request({}));
    ASSERT_TRUE(send_now(c));
    std::uint64_t most = 0, calls = 0;
    std::int64_t end = clock_ms() + 5000;
    while (!c.eof && clock_ms() < end) {
        std::uint64_t before = m->renders;
        round_trip(*m, r, {&c}, 0, 5);
        most = std::max(most, m->renders - before);
        ++calls;
    }
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(most, METRICS_PIECES_PER_SERVE);
    EXPECT_GE(calls, LONG_PIECES / METRICS_PIECES_PER_SERVE);
}

// A part that fits no buffer: first, a 500 as for a body too large; later
// in the body, the connection is cut after the parts before it, and the
// chunked body lacks its last chunk, so the client knows.
TEST_F(metrics_http, part_too_large_midway_cuts_the_body)
{
    open("127.0.0.1:0", SMALL_PIECE);
    r.parts = LONG_PARTS;
    r.part_size = PART_SIZE;
    r.fail_at_part = 0;
    EXPECT_EQ(exchange(http_request({})), OVERFLOW_500);
    r.fail_at_part = 10;
    std::string in = exchange(http_request({}));
    ASSERT_EQ(in.substr(0, std::strlen(CHUNKED_HEAD)), CHUNKED_HEAD);
    dechunked d = dechunk(in.substr(std::strlen(CHUNKED_HEAD)));
    EXPECT_FALSE(d.whole);
    EXPECT_EQ(parts_of(d.data, PART_SIZE).parts, 10);
    EXPECT_EQ(m->open_connections, 0u);
}

TEST_F(metrics_http, ipv6_loopback)
{
    metrics_close(*m);
    char why[256] = "";
    if (!metrics_open(*m, "[::1]:0", 65536, why, sizeof why))
        GTEST_SKIP() << "IPv6 loopback unavailable: " << why;
    EXPECT_EQ(exchange(http_request({}), AF_INET6), TEXT_200);
    // "[::]" takes IPv4 clients too.
    ASSERT_TRUE(metrics_open(*m, "[::]:0", 65536, why, sizeof why)) << why;
    EXPECT_EQ(exchange(http_request({}), AF_INET), TEXT_200);
    EXPECT_EQ(exchange(http_request({}), AF_INET6), TEXT_200);
}

TEST(metrics_open, addresses)
{
    struct address_case {
        const char *address;
        const char *why;  // nullptr: opens
    };
    constexpr char FORM[] = "expected ADDRESS:PORT, with a numeric IPv4 address or a numeric "
                            "IPv6 address in brackets";
    constexpr char PORT[] = "the port must be a number from 0 to 65535";
    const address_case cases[] = {
        {"127.0.0.1:0", nullptr},
        {"localhost:9310", FORM},
        {"127.0.0.1", FORM},
        {"127.1:9310", FORM},
        {"256.0.0.1:9310", FORM},
        {"::1:9310", FORM},
        {"[::1]9310", FORM},
        {"[127.0.0.1]:9310", FORM},
        {"[]:9310", FORM},
        {"", FORM},
        {"127.0.0.1:", PORT},
        {"127.0.0.1:65536", PORT},
        {"127.0.0.1:+80", PORT},
        {"127.0.0.1:80x", PORT},
        {"127.0.0.1:000080", PORT},
        {"[::1]:", PORT},
    };
    auto m = std::make_unique<metrics_server>();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        char why[256] = "";
        bool opened = metrics_open(*m, c.address, 1024, why, sizeof why);
        EXPECT_EQ(opened, c.why == nullptr) << why;
        if (c.why) {
            EXPECT_EQ(std::string(why),
                      std::string("metrics address \"") + c.address + "\": " + c.why);
        }
        EXPECT_EQ(m->listen_fd >= 0, opened);
        metrics_close(*m);
    }
}

TEST(metrics_open, port_in_use)
{
    auto a = std::make_unique<metrics_server>(), b = std::make_unique<metrics_server>();
    char why[256] = "";
    ASSERT_TRUE(metrics_open(*a, "127.0.0.1:0", 1024, why, sizeof why)) << why;
    std::string address = "127.0.0.1:" + std::to_string(a->port);
    EXPECT_FALSE(metrics_open(*b, address.c_str(), 1024, why, sizeof why));
    EXPECT_EQ(std::string(why),
              "metrics address \"" + address + "\": bind: " + std::strerror(EADDRINUSE));
    EXPECT_EQ(b->piece_memory, nullptr);
    metrics_close(*a);
    metrics_close(*b);
}

}  // namespace
