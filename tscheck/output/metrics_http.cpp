// Output layer: the poll-driven HTTP endpoint of tscheck --metrics. A
// connection goes READING -> (WAITING ->) WRITING -> DRAINING -> FREE, and
// WRITING -> WAITING -> WRITING between the pieces of a long body; each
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
constexpr char CONTENT_TYPE_HTML[] = "text/html; charset=utf-8";
constexpr char CONTENT_TYPE_SVG[] = "image/svg+xml";
// A page is the probe's own: a browser fetches nothing else for it, runs
// no script even if one slipped through, and keeps no stale copy.
constexpr char PAGE_FIELDS[] = "\r\nCache-Control: no-store"
                               "\r\nX-Content-Type-Options: nosniff"
                               "\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                               "img-src 'self'";

// After a chunk's data; after the last one, the last chunk too; the last
// chunk alone, after a last piece of no bytes.
constexpr char CHUNK_END[] = "\r\n";
constexpr char CHUNK_END_LAST[] = "\r\n0\r\n\r\n";
constexpr char LAST_CHUNK[] = "0\r\n\r\n";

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
constexpr status_text STATUS_500_PAGE = {500, "HTTP/1.1 500 Internal Server Error",
                                         "page exceeds the body buffer\n"};
constexpr status_text STATUS_505 = {505, "HTTP/1.1 505 HTTP Version Not Supported",
                                    "HTTP version not supported\n"};

// What one call of metrics_serve works with.
struct serving {
    metrics_server &m;
    render_metrics render;
    void *context;
    std::int64_t now_ms;
    render_page page;
};

// Whether two connections ask for the same body, which they may share.
bool same_body(const metrics_connection &a, const metrics_connection &b)
{
    if (a.is_page != b.is_page)
        return false;
    if (!a.is_page)
        return a.format == b.format;
    return a.page.route == b.page.route && a.page.minutes == b.page.minutes &&
           std::strcmp(a.page.name, b.page.name) == 0;
}

constexpr int PIECE_NONE_FREE = -1;
constexpr int PIECE_FAILED = -2;

// Every reason names the address as given: "metrics address "X": what".
void set_why(char *why, std::size_t why_size, const char *address, const char *what)
{
    if (why && why_size)
        std::snprintf(why, why_size, "metrics address \"%s\": %s", address, what);
}

void release_piece(metrics_server &m, metrics_connection &c)
{
    if (c.piece >= 0)
        --m.pieces[c.piece].users;
    c.piece = -1;
}

void close_connection(metrics_server &m, metrics_connection &c)
{
    release_piece(m, c);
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

// The head fits METRICS_HEAD_MAX with a chunk's size line after it: the
// longest status line, content type and header names are fixed, a length
// has at most 20 digits.
void build_head(metrics_connection &c, const char *status_line, const char *content_type,
                std::size_t content_length, bool allow, bool page = false)
{
    std::size_t n = 0;
    put_text(c.head, n, status_line);
    put_text(c.head, n, "\r\nContent-Type: ");
    put_text(c.head, n, content_type);
    if (c.framing == FRAMING_LENGTH) {
        put_text(c.head, n, "\r\nContent-Length: ");
        auto r = std::to_chars(c.head + n, c.head + METRICS_HEAD_MAX, content_length);
        n = std::size_t(r.ptr - c.head);
    } else if (c.framing == FRAMING_CHUNKED) {
        put_text(c.head, n, "\r\nTransfer-Encoding: chunked");
    }
    if (allow)
        put_text(c.head, n, "\r\nAllow: GET, HEAD");
    if (page)
        put_text(c.head, n, PAGE_FIELDS);
    put_text(c.head, n, "\r\nConnection: close\r\n\r\n");
    c.head_size = n;
}

// Makes piece p what the connection sends next, framed for its place in
// the body: after the response head (first) or alone.
void take_piece(metrics_server &m, metrics_connection &c, int p, bool first)
{
    metrics_piece &piece = m.pieces[p];
    c.next = piece.end;
    c.sent = 0;
    if (!first)
        c.head_size = 0;
    c.payload = piece.buf;
    c.payload_size = c.head_only ? 0 : piece.size;
    c.tail = nullptr;
    c.tail_size = 0;
    if (c.head_only)
        return;
    if (c.framing == FRAMING_CHUNKED && piece.size) {
        auto r = std::to_chars(c.head + c.head_size, c.head + METRICS_HEAD_MAX, piece.size, 16);
        c.head_size = std::size_t(r.ptr - c.head);
        put_text(c.head, c.head_size, "\r\n");
        c.tail = piece.end.done ? CHUNK_END_LAST : CHUNK_END;
    } else if (c.framing == FRAMING_CHUNKED && piece.end.done) {
        c.tail = LAST_CHUNK;
    }
    c.tail_size = c.tail ? std::strlen(c.tail) : 0;
    if (piece.size) {
        c.piece = p;
        ++piece.users;
    }
}

// The free piece buffer rendered longest ago, or PIECE_NONE_FREE.
int free_piece(const metrics_server &m)
{
    int best = PIECE_NONE_FREE;
    for (unsigned i = 0; i < METRICS_PIECES; ++i)
        if (m.pieces[i].users == 0 && (best < 0 || m.pieces[i].rendered < m.pieces[best].rendered))
            best = int(i);
    return best;
}

enum render_result : std::uint8_t { RENDERED, RENDER_FAILED, RENDER_NOT_FOUND };

// Renders the parts of body from start on into piece p, the body c asks
// for; RENDER_FAILED when the next part does not fit an empty buffer (or
// the renderer moved nowhere), RENDER_NOT_FOUND when the page has no feed.
render_result render_piece(serving &s, int p, std::uint64_t body, const metrics_connection &c, metrics_cursor start)
{
    metrics_piece &piece = s.m.pieces[p];
    metrics_cursor cursor = start;
    std::size_t n = 0;
    if (c.is_page)
        n = s.page(s.context, c.page, cursor, piece.buf, s.m.piece_capacity);
    else if (s.render)
        n = s.render(s.context, c.format, cursor, piece.buf, s.m.piece_capacity);
    else
        cursor.done = true;  // nothing to show: an empty body
    piece.rendered = ++s.m.renders;
    if (n > s.m.piece_capacity || (!cursor.done && same_cursor(cursor, start))) {
        piece.body = 0;
        piece.size = 0;
        return n == PAGE_NOT_FOUND ? RENDER_NOT_FOUND : RENDER_FAILED;
    }
    piece.body = body;
    piece.start = start;
    piece.end = cursor;
    piece.size = n;
    return RENDERED;
}

// The piece that begins where c's next one does: rendered already for its
// body (c is behind the others that share it), or rendered now.
int next_piece(serving &s, const metrics_connection &c)
{
    for (unsigned i = 0; i < METRICS_PIECES; ++i) {
        const metrics_piece &piece = s.m.pieces[i];
        if (piece.body == c.body && same_cursor(piece.start, c.next))
            return int(i);
    }
    int p = free_piece(s.m);
    if (p < 0)
        return PIECE_NONE_FREE;
    return render_piece(s, p, c.body, c, c.next) == RENDERED ? p : PIECE_FAILED;
}

void finish_response(serving &s, metrics_connection &c)
{
    ++s.m.responses;
    shutdown(c.fd, SHUT_WR);
    c.phase = PHASE_DRAINING;
    c.deadline_ms = s.now_ms + METRICS_LINGER_MS;
}

// The bytes of the current piece not sent yet: head, payload, tail.
unsigned unsent(const metrics_connection &c, iovec *iov)
{
    const char *part[3] = {c.head, c.payload, c.tail};
    std::size_t size[3] = {c.head_size, c.payload_size, c.tail_size};
    std::size_t skip = c.sent;
    unsigned k = 0;
    for (unsigned i = 0; i < 3; ++i) {
        if (skip >= size[i]) {
            skip -= size[i];
            continue;
        }
        iov[k++] = {const_cast<char *>(part[i]) + skip, size[i] - skip};
        skip = 0;
    }
    return k;
}

// A piece sent: the response is done, or the next piece goes out (one
// rendered for c if need be), or c waits for a buffer. False when c is to
// stop writing for now.
bool after_piece(serving &s, metrics_connection &c, unsigned &pieces)
{
    release_piece(s.m, c);
    if (c.head_only || c.next.done) {
        finish_response(s, c);
        return false;
    }
    if (pieces == METRICS_PIECES_PER_SERVE)
        return false;  // the socket has room: the next poll brings c back
    int p = next_piece(s, c);
    if (p == PIECE_NONE_FREE) {
        c.phase = PHASE_WAITING;
        c.deadline_ms = s.now_ms + METRICS_CLIENT_TIMEOUT_MS;
        return false;
    }
    if (p == PIECE_FAILED) {  // the body is cut: chunked, the client sees it
        close_connection(s.m, c);
        return false;
    }
    take_piece(s.m, c, p, false);
    c.phase = PHASE_WRITING;
    ++pieces;
    return true;
}

// pieces: taken for c in this call of metrics_serve so far.
void write_response(serving &s, metrics_connection &c, unsigned pieces)
{
    for (;;) {
        iovec iov[3];
        unsigned k = unsent(c, iov);
        if (k == 0) {
            if (!after_piece(s, c, pieces))
                return;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = k;
        // MSG_NOSIGNAL: a client gone away is EPIPE here, never SIGPIPE.
        ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += std::size_t(n);
            c.deadline_ms = s.now_ms + METRICS_CLIENT_TIMEOUT_MS;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close_connection(s.m, c);
        return;
    }
}

void start_writing(serving &s, metrics_connection &c)
{
    c.phase = PHASE_WRITING;
    c.deadline_ms = s.now_ms + METRICS_CLIENT_TIMEOUT_MS;
    write_response(s, c, 1);
}

void respond_error(serving &s, metrics_connection &c, const status_text &e)
{
    std::size_t length = std::strlen(e.body);
    c.framing = FRAMING_LENGTH;
    build_head(c, e.line, CONTENT_TYPE_ERROR, length, e.code == 405);
    c.payload = e.body;
    c.payload_size = c.head_only ? 0 : length;
    c.tail = nullptr;
    c.tail_size = 0;
    c.sent = 0;
    c.next = metrics_cursor{0, 0, true};
    start_writing(s, c);
}

// The first piece of a body, p, with the response head: the piece tells
// how the body is framed. Written by start_writing.
void head_metrics(metrics_server &m, metrics_connection &c, int p)
{
    const metrics_piece &piece = m.pieces[p];
    c.body = piece.body;
    c.framing = piece.end.done ? FRAMING_LENGTH : c.http10 ? FRAMING_CLOSE : FRAMING_CHUNKED;
    const char *type = c.format == FORMAT_OPENMETRICS ? CONTENT_TYPE_OPENMETRICS : CONTENT_TYPE_PROMETHEUS;
    if (c.is_page)
        type = c.page.route == PAGE_PICTURE ? CONTENT_TYPE_SVG : CONTENT_TYPE_HTML;
    build_head(c, "HTTP/1.1 200 OK", type, piece.size, false, c.is_page);
    take_piece(m, c, p, true);
}

// A whole request head in c.request[scan.request_start, end): answers it, or
// leaves it waiting for its first piece.
void answer_request(serving &s, metrics_connection &c, std::size_t end)
{
    http_request r = parse_http_request(c.request + c.scan.request_start, end - c.scan.request_start);
    c.head_only = r.head_only;
    switch (r.verdict) {
    case HTTP_BAD_REQUEST: respond_error(s, c, STATUS_400); return;
    case HTTP_NOT_FOUND: respond_error(s, c, STATUS_404); return;
    case HTTP_METHOD_NOT_ALLOWED: respond_error(s, c, STATUS_405); return;
    case HTTP_VERSION_NOT_SUPPORTED: respond_error(s, c, STATUS_505); return;
    case HTTP_PAGE:
        if (!s.page) {
            respond_error(s, c, STATUS_404);
            return;
        }
        break;
    case HTTP_METRICS: break;
    }
    c.is_page = r.verdict == HTTP_PAGE;
    c.page = r.page;
    c.format = r.format;
    c.http10 = r.http10;
    c.body = 0;
    c.phase = PHASE_WAITING;
    c.deadline_ms = s.now_ms + METRICS_CLIENT_TIMEOUT_MS;
}

void read_request(serving &s, metrics_connection &c)
{
    while (c.request_size < METRICS_REQUEST_MAX) {
        ssize_t n = recv(c.fd, c.request + c.request_size, METRICS_REQUEST_MAX - c.request_size, 0);
        if (n > 0) {
            std::size_t from = c.request_size;
            c.request_size += std::size_t(n);
            std::size_t end = http_head_end(c.request, c.request_size, from, c.scan);
            if (end) {
                answer_request(s, c, end);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close_connection(s.m, c);  // gone before a whole request: nobody to answer
        return;
    }
    respond_error(s, c, STATUS_431);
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

peer_address peer_of(const sockaddr_storage &a)
{
    peer_address p{};
    if (a.ss_family == AF_INET6) {
        std::memcpy(p.bytes, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, sizeof p.bytes);
    } else if (a.ss_family == AF_INET) {
        p.bytes[10] = p.bytes[11] = 0xFF;
        std::memcpy(p.bytes + 12, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, 4);
    }
    return p;
}

// The slot for a new connection from peer, its old connection closed;
// SLOT_REFUSED when every slot is kept. Connections accepted after the
// accept numbered before (those of this call) are not takeable yet.
int take_slot(serving &s, const peer_address &peer, std::uint64_t before, bool &took)
{
    metrics_server &m = s.m;
    for (;;) {
        slot_view views[METRICS_CONNECTIONS_MAX];
        for (unsigned i = 0; i < METRICS_CONNECTIONS_MAX; ++i) {
            const metrics_connection &c = m.connections[i];
            views[i] = {c.phase != PHASE_FREE, c.phase == PHASE_READING && c.accepted <= before,
                        c.accepted, c.peer};
        }
        int slot = choose_slot(views, METRICS_CONNECTIONS_MAX, peer);
        took = slot < 0 || m.connections[slot].phase != PHASE_FREE;
        if (slot < 0 || !took)
            return slot;
        // A last look: bytes that came since the poll may make its request
        // whole (or tell that it has gone); then another is chosen. Each
        // look takes one connection out of the reading, so this ends.
        metrics_connection &c = m.connections[slot];
        read_request(s, c);
        if (c.phase == PHASE_READING) {
            close_connection(m, c);
            ++m.taken_over;
            return slot;
        }
    }
}

void accept_clients(serving &s)
{
    metrics_server &m = s.m;
    const std::uint64_t before = m.accepts;
    // Free slots bound the plain accepts; this, clients that connect and go.
    constexpr unsigned ACCEPTS_MAX = METRICS_CONNECTIONS_MAX + METRICS_TAKEOVERS_PER_SERVE;
    for (unsigned k = 0, takeovers = 0; k < ACCEPTS_MAX && takeovers < METRICS_TAKEOVERS_PER_SERVE; ++k) {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        int fd = accept4(m.listen_fd, reinterpret_cast<sockaddr *>(&addr), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m.accept_paused = true;
                m.accept_resume_ms = s.now_ms + ACCEPT_PAUSE_MS;
            }
            return;
        }
        peer_address peer = peer_of(addr);
        bool took = false;
        int slot = take_slot(s, peer, before, took);
        takeovers += took;
        if (slot < 0) {
            close(fd);
            ++m.refused;
            continue;
        }
        // The head and body go out in one sendmsg and the socket is shut
        // right after; nothing is gained by holding a short tail back.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        metrics_connection &c = m.connections[slot];
        c.fd = fd;
        c.phase = PHASE_READING;
        c.piece = -1;
        c.body = 0;
        c.head_only = c.http10 = false;
        c.accepted = ++m.accepts;
        c.peer = peer;
        c.request_size = 0;
        c.scan = http_head_scan{};
        c.payload = c.tail = nullptr;
        c.payload_size = c.tail_size = c.head_size = c.sent = 0;
        // From the accept, not from the last byte: a client that sends its
        // request a byte at a time still has to be done in time.
        c.deadline_ms = s.now_ms + METRICS_CLIENT_TIMEOUT_MS;
        ++m.open_connections;
        read_request(s, c);  // the request often comes with the connection
    }
}

// Pieces for the connections that wait: first those in the middle of a
// body, then one new body per format for the requests that came whole,
// its first piece shared by them all. Returns whether any got one.
bool hand_out_pieces(serving &s)
{
    bool any = false;
    for (auto &c : s.m.connections) {
        if (c.phase != PHASE_WAITING || c.body == 0)
            continue;
        int p = next_piece(s, c);
        if (p == PIECE_NONE_FREE)
            continue;  // another may still find its piece rendered
        any = true;
        if (p == PIECE_FAILED) {
            close_connection(s.m, c);
            continue;
        }
        take_piece(s.m, c, p, false);
        start_writing(s, c);
    }
    // One new body for each kind of request that came whole, shared by
    // every connection that asks for the same.
    for (unsigned first = 0; first < METRICS_CONNECTIONS_MAX; ++first) {
        const metrics_connection &asker = s.m.connections[first];
        if (asker.phase != PHASE_WAITING || asker.body != 0)
            continue;
        int p = free_piece(s.m);
        if (p < 0)
            return any;
        std::uint64_t body = ++s.m.bodies;
        render_result rendered = render_piece(s, p, body, asker, metrics_cursor{});
        any = true;
        // Every one takes the piece before any writes: a connection that
        // sends it whole and goes on to the next must not render over it.
        // The asker is among them, so the loop moves on.
        bool joined[METRICS_CONNECTIONS_MAX] = {};
        const metrics_connection &key = asker;  // what it asks stays as it is
        for (unsigned i = first; i < METRICS_CONNECTIONS_MAX; ++i) {
            metrics_connection &c = s.m.connections[i];
            if (c.phase != PHASE_WAITING || c.body != 0 || !same_body(c, key))
                continue;
            if (rendered != RENDERED) {
                respond_error(s, c, rendered == RENDER_NOT_FOUND ? STATUS_404 : c.is_page ? STATUS_500_PAGE : STATUS_500);
                continue;
            }
            head_metrics(s.m, c, p);
            joined[i] = true;
        }
        for (unsigned i = first; i < METRICS_CONNECTIONS_MAX; ++i)
            if (joined[i])
                start_writing(s, s.m.connections[i]);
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
        step = "listen";
        // Where the system has it; the slots' rule does without.
        int defer = METRICS_DEFER_ACCEPT_S;
        setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
        if (listen(fd, METRICS_BACKLOG) == 0) {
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

bool metrics_open(metrics_server &m, const char *address_port, std::size_t piece_capacity,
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
    if (piece_capacity > SIZE_MAX / METRICS_PIECES ||
        !(m.piece_memory = static_cast<char *>(std::malloc(piece_capacity * METRICS_PIECES)))) {
        set_why(why, why_size, address_port, "cannot allocate the body buffers");
        return false;
    }
    m.piece_capacity = piece_capacity;
    for (unsigned i = 0; i < METRICS_PIECES; ++i) {
        m.pieces[i] = metrics_piece{};
        m.pieces[i].buf = m.piece_memory + i * piece_capacity;
    }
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
    // Even with every slot taken: a new connection may take one over.
    if (!m.accept_paused && n < capacity)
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
        fds[n++] = {c.fd, events, 0};  // WAITING: errors only, until a piece is free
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
                   render_metrics render, void *context, render_page page)
{
    if (m.listen_fd < 0)
        return;
    serving s{m, render, context, now_ms, page};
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
        case PHASE_READING: read_request(s, *c); break;
        case PHASE_WRITING: write_response(s, *c, 0); break;
        case PHASE_DRAINING: drain(m, *c); break;
        case PHASE_WAITING:
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                close_connection(m, *c);
            break;
        case PHASE_FREE: break;
        }
    }
    // Accepting after the events: a descriptor closed above and reused by
    // accept cannot be taken for the connection an entry was about, and a
    // request that came in is read before newer connections are counted.
    if (listener_ready && !m.accept_paused)
        accept_clients(s);
    for (auto &c : m.connections)
        if (c.phase != PHASE_FREE && now_ms >= c.deadline_ms)
            close_connection(m, c);
    // A piece written at once frees its buffer for a connection still waiting.
    for (unsigned round = 0; round < METRICS_PIECES && hand_out_pieces(s); ++round) {
    }
}

void metrics_close(metrics_server &m)
{
    for (auto &c : m.connections) {
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        c.phase = PHASE_FREE;
        c.piece = -1;
    }
    if (m.listen_fd >= 0)
        close(m.listen_fd);
    m.listen_fd = -1;
    m.port = 0;
    m.open_connections = 0;
    m.accept_paused = false;
    std::free(m.piece_memory);
    m.piece_memory = nullptr;
    m.piece_capacity = 0;
    for (auto &p : m.pieces)
        p = metrics_piece{};
}
