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
// number of the render, so that a client can tell which render it got.
struct render_state {
    std::uint64_t calls = 0;
    std::size_t fill = 0;
    bool fail = false;
};

std::size_t render_test(void *context, exposition_format format, char *buf, std::size_t capacity)
{
    auto &r = *static_cast<render_state *>(context);
    ++r.calls;
    if (r.fail)
        return METRICS_RENDER_FAILED;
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

int connect_to(int family, std::uint16_t port, int receive_buffer = 0)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
    metrics_serve(m, fds.data(), unsigned(fds.size()), clock_ms() + clock_offset, render_test, &r);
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
  protected:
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
    client &add_client(const std::string &request, int family = AF_INET, int receive_buffer = 0)
    {
        clients.emplace_back();
        client &c = clients.back();
        c.fd = connect_to(family, m->port, receive_buffer);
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

// A client that sends nothing, and one that stops halfway: others are
// served meanwhile, and both are closed, unanswered, when their time is up.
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
    EXPECT_EQ(m->open_connections, 2u);
    int timeout = metrics_timeout_ms(*m, clock_ms());
    EXPECT_GT(timeout, METRICS_CLIENT_TIMEOUT_MS - 1000);
    EXPECT_LE(timeout, METRICS_CLIENT_TIMEOUT_MS);
    EXPECT_FALSE(silent.eof);
    EXPECT_FALSE(halfway.eof);

    ASSERT_TRUE(pump(*m, r, {&silent, &halfway}, 2000, METRICS_CLIENT_TIMEOUT_MS));
    EXPECT_EQ(silent.in, "");
    EXPECT_EQ(halfway.in, "");
    EXPECT_EQ(m->open_connections, 0u);
    EXPECT_EQ(metrics_timeout_ms(*m, clock_ms()), -1);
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

// More clients than connections: those beyond wait in the listen backlog
// (the listening socket leaves the poll set while the table is full) and
// are served as slots free up.
TEST_F(metrics_http, clients_beyond_the_table_wait_their_turn)
{
    std::vector<client *> all;
    for (int i = 0; i < 200; ++i)
        all.push_back(&add_client(http_request({})));
    unsigned most_open = 0;
    bool listener_left_out = true;
    auto check = [&] {
        most_open = std::max(most_open, m->open_connections);
        pollfd fds[METRICS_POLLFDS_MAX];
        unsigned n = metrics_pollfds(*m, fds, METRICS_POLLFDS_MAX);
        bool listed = n && fds[0].fd == m->listen_fd;
        if (m->open_connections == METRICS_CONNECTIONS_MAX && listed)
            listener_left_out = false;
    };
    // Clients the backlog could not take try again after a second or more.
    ASSERT_TRUE(pump(*m, r, all, 20000, 0, check));
    for (const client *c : all)
        EXPECT_EQ(c->in, TEXT_200);
    EXPECT_EQ(most_open, METRICS_CONNECTIONS_MAX);
    EXPECT_TRUE(listener_left_out);
}

// Slow readers hold bodies; never more than METRICS_BODIES exist. The fifth
// request waits out of the poll set's read and write events, is answered
// with a render of its own once a body frees, and readers that read
// nothing are closed at their time, their bodies freed.
TEST_F(metrics_http, bodies_are_bounded_and_waiters_wait)
{
    constexpr std::size_t BIG = 8 << 20;  // more than the sockets between hold
    open("127.0.0.1:0", BIG);
    r.fill = BIG;
    std::vector<client *> slow;
    for (unsigned i = 0; i < METRICS_BODIES + 1; ++i) {
        client &c = add_client(http_request({}), AF_INET, 4096);
        c.reading = false;
        ASSERT_TRUE(send_now(c));
        // One request per round: each needs its own render.
        std::int64_t end = clock_ms() + 2000;
        while (m->renders + (waiting_connection() ? 1 : 0) < i + 1 && clock_ms() < end)
            round_trip(*m, r, {}, 0, 5);
        slow.push_back(&c);
    }
    EXPECT_EQ(r.calls, METRICS_BODIES);
    for (const auto &b : m->bodies)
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
    for (const auto &b : m->bodies)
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
        EXPECT_EQ(m->bodies[0].users, 0u);
        EXPECT_EQ(m->responses, responses);

        r.fill = 0;
        EXPECT_EQ(exchange(http_request({})), TEXT_200);
    }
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
    EXPECT_EQ(b->body_memory, nullptr);
    metrics_close(*a);
    metrics_close(*b);
}

}  // namespace
