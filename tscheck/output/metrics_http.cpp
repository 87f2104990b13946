// Output layer: the poll-driven HTTP endpoint of tscheck --metrics. A
// connection goes READING -> (WAITING ->) WRITING -> DRAINING -> FREE; each
// step does what the socket allows without blocking and returns, so a slow
// or silent client costs a slot and never holds up the input.
#include "metrics_http.h"

#include "endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Out of file descriptors, the listening socket stays readable: rather than
// spin on it, accepting pauses this long.
constexpr int ACCEPT_PAUSE_MS = 100;
// Reads of a draining connection per call: a client that keeps sending does
// not keep the loop here.
constexpr unsigned DRAIN_READS_MAX = 16;

constexpr char CONTENT_TYPE_PROMETHEUS[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char CONTENT_TYPE_OPENMETRICS[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr char CONTENT_TYPE_ERROR[] = "text/plain; charset=utf-8";

struct status_text {
    int code;
    const char *line;  // status line without CRLF
    const char *body;
};

constexpr status_text STATUS_400 = {400, "HTTP/1.1 400 Bad Request", "bad request\n"};
constexpr status_text STATUS_404 = {404, "HTTP/1.1 404 Not Found", "not found\n"};
constexpr status_text STATUS_405 = {405, "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"};
constexpr status_text STATUS_431 = {431, "HTTP/1.1 431 Request Header Fields Too Large",
                                    "request header fields too large\n"};
constexpr status_text STATUS_500 = {500, "HTTP/1.1 500 Internal Server Error",
                                    "metrics exceed the body buffer\n"};
constexpr status_text STATUS_505 = {505, "HTTP/1.1 505 HTTP Version Not Supported",
                                    "HTTP version not supported\n"};

// Every reason names the address as given: "metrics address "X": what".
void set_why(char *why, std::size_t why_size, const char *address, const char *what)
{
    if (why && why_size)
        std::snprintf(why, why_size, "metrics address \"%s\": %s", address, what);
}


void release_body(metrics_server &m, metrics_connection &c)
{
    if (c.body >= 0)
        --m.bodies[c.body].users;
    c.body = -1;
}

void close_connection(metrics_server &m, metrics_connection &c)
{
    release_body(m, c);
    if (c.fd >= 0) {
        close(c.fd);
        --m.open_connections;
    }
    c.fd = -1;
    c.phase = PHASE_FREE;
}

metrics_connection *find_connection(metrics_server &m, int fd)
{
    for (auto &c : m.connections)
        if (c.phase != PHASE_FREE && c.fd == fd)
            return &c;
    return nullptr;
}

void put_text(char *buf, std::size_t &n, const char *s)
{
    std::size_t k = std::strlen(s);
    std::memcpy(buf + n, s, k);
    n += k;
}

// The head fits METRICS_HEAD_MAX: the longest status line, content type
// and header names are fixed, the length has at most 20 digits.
void build_head(metrics_connection &c, const char *status_line, const char *content_type,
                std::size_t content_length, bool allow)
{
    std::size_t n = 0;
    put_text(c.head, n, status_line);
    put_text(c.head, n, "\r\nContent-Type: ");
    put_text(c.head, n, content_type);
    put_text(c.head, n, "\r\nContent-Length: ");
    auto r = std::to_chars(c.head + n, c.head + METRICS_HEAD_MAX, content_length);
    n = std::size_t(r.ptr - c.head);
    if (allow)
        put_text(c.head, n, "\r\nAllow: GET, HEAD");
    put_text(c.head, n, "\r\nConnection: close\r\n\r\n");
    c.head_size = n;
}

void write_response(metrics_server &m, metrics_connection &c, std::int64_t now_ms)
{
    for (;;) {
        std::size_t total = c.head_size + c.payload_size;
        if (c.sent == total)
            break;
        iovec iov[2];
        int k = 0;
        if (c.sent < c.head_size) {
            iov[k++] = {c.head + c.sent, c.head_size - c.sent};
            if (c.payload_size)
                iov[k++] = {const_cast<char *>(c.payload), c.payload_size};
        } else {
            std::size_t done = c.sent - c.head_size;
            iov[k++] = {const_cast<char *>(c.payload) + done, c.payload_size - done};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = std::size_t(k);
        // MSG_NOSIGNAL: a client gone away is EPIPE here, never SIGPIPE.
        ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += std::size_t(n);
            c.deadline_ms = now_ms + METRICS_CLIENT_TIMEOUT_MS;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close_connection(m, c);
        return;
    }
    release_body(m, c);
    ++m.responses;
    shutdown(c.fd, SHUT_WR);
    c.phase = PHASE_DRAINING;
    c.deadline_ms = now_ms + METRICS_LINGER_MS;
}

void start_writing(metrics_server &m, metrics_connection &c, std::int64_t now_ms)
{
    c.phase = PHASE_WRITING;
    c.sent = 0;
    c.deadline_ms = now_ms + METRICS_CLIENT_TIMEOUT_MS;
    write_response(m, c, now_ms);
}

void respond_error(metrics_server &m, metrics_connection &c, const status_text &s,
                   std::int64_t now_ms)
{
    std::size_t length = std::strlen(s.body);
    build_head(c, s.line, CONTENT_TYPE_ERROR, length, s.code == 405);
    c.payload = s.body;
    c.payload_size = c.head_only ? 0 : length;
    start_writing(m, c, now_ms);
}

void respond_metrics(metrics_server &m, metrics_connection &c, int body, std::int64_t now_ms)
{
    const metrics_body &b = m.bodies[body];
    build_head(c, "HTTP/1.1 200 OK",
               c.format == FORMAT_OPENMETRICS ? CONTENT_TYPE_OPENMETRICS : CONTENT_TYPE_PROMETHEUS,
               b.size, false);
    c.payload = b.buf;
    c.payload_size = c.head_only ? 0 : b.size;
    if (!c.head_only) {
        c.body = body;
        ++m.bodies[body].users;
    }
    start_writing(m, c, now_ms);
}
// A whole request head in c.request[scan.request_start, end): answers it, or
// leaves it waiting for a body buffer.
void answer_request(metrics_server &m, metrics_connection &c, std::size_t end, std::int64_t now_ms)
{
    http_request r = parse_http_request(c.request + c.scan.request_start, end - c.scan.request_start);
    c.head_only = r.head_only;
    switch (r.verdict) {
    case HTTP_BAD_REQUEST: respond_error(m, c, STATUS_400, now_ms); return;
    case HTTP_NOT_FOUND: respond_error(m, c, STATUS_404, now_ms); return;
    case HTTP_METHOD_NOT_ALLOWED: respond_error(m, c, STATUS_405, now_ms); return;
    case HTTP_VERSION_NOT_SUPPORTED: respond_error(m, c, STATUS_505, now_ms); return;
    case HTTP_METRICS: break;
    }
    c.format = r.format;
    c.phase = PHASE_WAITING;
    c.deadline_ms = now_ms + METRICS_CLIENT_TIMEOUT_MS;
}

void read_request(metrics_server &m, metrics_connection &c, std::int64_t now_ms)
{
    while (c.request_size < METRICS_REQUEST_MAX) {
        ssize_t n = recv(c.fd, c.request + c.request_size, METRICS_REQUEST_MAX - c.request_size, 0);
        if (n > 0) {
            std::size_t from = c.request_size;
            c.request_size += std::size_t(n);
            std::size_t end = http_head_end(c.request, c.request_size, from, c.scan);
            if (end) {
                answer_request(m, c, end, now_ms);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close_connection(m, c);  // gone before a whole request: nobody to answer
        return;
    }
    respond_error(m, c, STATUS_431, now_ms);
}

void drain(metrics_server &m, metrics_connection &c)
{
    for (unsigned k = 0; k < DRAIN_READS_MAX; ++k) {
        ssize_t n = recv(c.fd, c.request, METRICS_REQUEST_MAX, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close_connection(m, c);
        return;
    }
}

void accept_clients(metrics_server &m, std::int64_t now_ms)
{
    while (m.open_connections < METRICS_CONNECTIONS_MAX) {
        int fd = accept4(m.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m.accept_paused = true;
                m.accept_resume_ms = now_ms + ACCEPT_PAUSE_MS;
            }
            return;
        }
        metrics_connection *c = nullptr;
        for (auto &slot : m.connections)
            if (slot.phase == PHASE_FREE) {
                c = &slot;
                break;
            }
        if (!c) {  // open_connections says there is one; never trust a count alone
            close(fd);
            return;
        }
        // The head and body go out in one sendmsg and the socket is shut
        // right after; nothing is gained by holding a short tail back.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->fd = fd;
        c->phase = PHASE_READING;
        c->body = -1;
        c->head_only = false;
        c->request_size = 0;
        c->scan = http_head_scan{};
        c->payload = nullptr;
        c->payload_size = c->head_size = c->sent = 0;
        // From the accept, not from the last byte: a client that sends its
        // request a byte at a time still has to be done in time.
        c->deadline_ms = now_ms + METRICS_CLIENT_TIMEOUT_MS;
        ++m.open_connections;
        read_request(m, *c, now_ms);  // the request often comes with the connection
    }
}

// Renders a body for the connections that wait, one per format, into a free
// body, and starts their responses. Returns whether any was rendered.
bool hand_out_bodies(metrics_server &m, std::int64_t now_ms, render_metrics render, void *context)
{
    bool any = false;
    constexpr exposition_format FORMATS[] = {FORMAT_PROMETHEUS, FORMAT_OPENMETRICS};
    for (exposition_format f : FORMATS) {
        bool waiting = false;
        for (const auto &c : m.connections)
            waiting |= c.phase == PHASE_WAITING && c.format == f;
        if (!waiting)
            continue;
        int b = -1;
        for (unsigned i = 0; i < METRICS_BODIES && b < 0; ++i)
            if (m.bodies[i].users == 0)
                b = int(i);
        if (b < 0)
            return any;
        metrics_body &body = m.bodies[b];
        std::size_t n = render ? render(context, f, body.buf, m.body_capacity) : 0;
        ++m.renders;
        any = true;
        body.size = n <= m.body_capacity ? n : 0;
        for (auto &c : m.connections) {
            if (c.phase != PHASE_WAITING || c.format != f)
                continue;
            if (n > m.body_capacity)
                respond_error(m, c, STATUS_500, now_ms);
            else
                respond_metrics(m, c, b, now_ms);
        }
    }
    return any;
}

// Binds and listens on e: nullptr, or the step that failed with errno set.
const char *listen_on(metrics_server &m, const ip_endpoint &e)
{
    sockaddr_storage addr;
    socklen_t length = 0;
    endpoint_sockaddr(e, 0, addr, length);
    int family = addr.ss_family;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket";
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "[::]" means every address, IPv4 too, whatever the system default.
    if (family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr))
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    const char *step = "bind";
    sockaddr_storage bound;
    socklen_t bound_length = sizeof bound;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), length) == 0) {
        // A backlog as deep as the connection table: clients beyond the
        // table wait there, not refused, until a slot frees.
        step = "listen";
        if (listen(fd, int(METRICS_CONNECTIONS_MAX)) == 0) {
            step = "getsockname";
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_length) == 0) {
                m.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
                m.listen_fd = fd;
                return nullptr;
            }
        }
    }
    int error = errno;
    close(fd);
    errno = error;
    return step;
}

}  // namespace

bool metrics_open(metrics_server &m, const char *address_port, std::size_t body_capacity,
                  char *why, std::size_t why_size)
{
    metrics_close(m);
    ip_endpoint e;
    endpoint_problem problem;
    // Port 0: the system picks one (metrics_server::port tells which).
    if (!parse_endpoint(address_port, true, e, problem)) {
        set_why(why, why_size, address_port,
                endpoint_port_problem(problem.error)
                    ? "the port must be a number from 0 to 65535"
                    : "expected ADDRESS:PORT, with a numeric IPv4 address or a numeric IPv6 address in "
                      "brackets");
        return false;
    }
    if (body_capacity > SIZE_MAX / METRICS_BODIES ||
        !(m.body_memory = static_cast<char *>(std::malloc(body_capacity * METRICS_BODIES)))) {
        set_why(why, why_size, address_port, "cannot allocate the body buffers");
        return false;
    }
    m.body_capacity = body_capacity;
    for (unsigned i = 0; i < METRICS_BODIES; ++i)
        m.bodies[i] = {m.body_memory + i * body_capacity, 0, 0};
    const char *step = listen_on(m, e);
    if (!step)
        return true;
    char detail[128];
    std::snprintf(detail, sizeof detail, "%s: %s", step, std::strerror(errno));
    set_why(why, why_size, address_port, detail);
    metrics_close(m);
    return false;
}

unsigned metrics_pollfds(const metrics_server &m, pollfd *fds, unsigned capacity)
{
    unsigned n = 0;
    if (m.listen_fd < 0)
        return 0;
    if (m.open_connections < METRICS_CONNECTIONS_MAX && !m.accept_paused && n < capacity)
        fds[n++] = {m.listen_fd, POLLIN, 0};
    // Nobody connected, the usual case between scrapes: no walk of the table.
    for (const auto &c : m.connections) {
        if (m.open_connections == 0)
            break;
        if (c.phase == PHASE_FREE || n == capacity)
            continue;
        short events = 0;
        if (c.phase == PHASE_READING || c.phase == PHASE_DRAINING)
            events = POLLIN;
        else if (c.phase == PHASE_WRITING)
            events = POLLOUT;
        fds[n++] = {c.fd, events, 0};  // WAITING: errors only, until a body is free
    }
    return n;
}

int metrics_timeout_ms(const metrics_server &m, std::int64_t now_ms)
{
    bool any = false;
    std::int64_t first = 0;
    if (m.accept_paused) {
        any = true;
        first = m.accept_resume_ms;
    }
    for (const auto &c : m.connections) {
        if (m.open_connections == 0)
            break;
        if (c.phase == PHASE_FREE)
            continue;
        if (!any || c.deadline_ms < first)
            first = c.deadline_ms;
        any = true;
    }
    if (!any)
        return -1;
    std::int64_t wait = first - now_ms;
    return wait < 0 ? 0 : wait > INT_MAX ? INT_MAX : int(wait);
}

void metrics_serve(metrics_server &m, const pollfd *fds, unsigned count, std::int64_t now_ms,
                   render_metrics render, void *context)
{
    if (m.listen_fd < 0)
        return;
    if (m.accept_paused && now_ms >= m.accept_resume_ms)
        m.accept_paused = false;
    bool listener_ready = false;
    for (unsigned i = 0; i < count; ++i) {
        if (!fds[i].revents)
            continue;
        if (fds[i].fd == m.listen_fd) {
            listener_ready = true;
            continue;
        }
        metrics_connection *c = find_connection(m, fds[i].fd);
        if (!c)
            continue;
        switch (c->phase) {
        case PHASE_READING: read_request(m, *c, now_ms); break;
        case PHASE_WRITING: write_response(m, *c, now_ms); break;
        case PHASE_DRAINING: drain(m, *c); break;
        case PHASE_WAITING:
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                close_connection(m, *c);
            break;
        case PHASE_FREE: break;
        }
    }
    // Accepting after the events: a descriptor closed above and reused by
    // accept cannot be taken for the connection an entry was about.
    if (listener_ready && !m.accept_paused)
        accept_clients(m, now_ms);
    for (auto &c : m.connections)
        if (c.phase != PHASE_FREE && now_ms >= c.deadline_ms)
            close_connection(m, c);
    // A response written at once frees its body for a format still waiting.
    for (unsigned round = 0; round < METRICS_BODIES && hand_out_bodies(m, now_ms, render, context);
         ++round) {
    }
}

void metrics_close(metrics_server &m)
{
    for (auto &c : m.connections) {
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        c.phase = PHASE_FREE;
        c.body = -1;
    }
    if (m.listen_fd >= 0)
        close(m.listen_fd);
    m.listen_fd = -1;
    m.port = 0;
    m.open_connections = 0;
    m.accept_paused = false;
    std::free(m.body_memory);
    m.body_memory = nullptr;
    m.body_capacity = 0;
    for (auto &b : m.bodies)
        b = {};
}
