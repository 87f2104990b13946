// Output layer: the HTTP endpoint of tscheck --metrics. No threads: the
// listening socket and the connections are non-blocking and served from the
// caller's poll loop, between the reads of the input. Everything is sized
// up front: fixed arrays of connections here, and the piece buffers, which
// metrics_open allocates once.
//
// One request per connection (HTTP/1.0 and 1.1): GET or HEAD /metrics is
// answered with the figures (500 when their first part does not fit a piece
// buffer), GET or HEAD of a page (http_request.h) with the page when the
// caller renders pages, anything else with 400, 404, 405, 431 or 505; every
// response has "Connection: close", and the connection closes after it.
//
// A body goes out in pieces: a piece is as many whole parts of the body
// (exposition.h) as fit one buffer, rendered when the connection has sent
// the piece before it, so no body is bounded by a buffer and a slow reader
// holds one buffer at most. A body that is one piece goes with its
// Content-Length, as it always did; a longer one is chunked (HTTP/1.1) or
// ends with the connection (HTTP/1.0). Connections whose requests came
// together share their pieces.
//
// The slots of the connections are taken as connection_slots.h says: the
// listener is always polled, and when the table is full a new connection
// takes the slot of the oldest one without a whole request.
#pragma once

#include "connection_slots.h"
#include "exposition.h"
#include "http_request.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>

constexpr unsigned METRICS_CONNECTIONS_MAX = 128;
constexpr std::size_t METRICS_REQUEST_MAX = 8192;  // request line + headers
// A request must be whole this long after the accept (a client that sends
// nothing, or a byte now and then, is closed), and a response must move at
// least this often (a client that reads nothing is closed).
constexpr int METRICS_CLIENT_TIMEOUT_MS = 5000;
// After the response, the server shuts its side down and reads what the
// client still sends until the client closes, for at most this long:
// closing with unread bytes would reset the connection and could destroy
// the response before the client read it (a refused 1 MB request line).
constexpr int METRICS_LINGER_MS = 1000;
// Piece buffers. Every connection whose request completed in the same call
// of metrics_serve shares the pieces of one body per format; a connection
// that finds every buffer being written waits until one is free.
constexpr unsigned METRICS_PIECES = 4;
constexpr unsigned METRICS_POLLFDS_MAX = 1 + METRICS_CONNECTIONS_MAX;
constexpr std::size_t METRICS_HEAD_MAX = 512;  // a page's head has more fields
// Slots taken over (or new connections refused) by one call of
// metrics_serve; accepts into free slots are bounded by the table. A
// connection is takeable from the call after its accept, and the loop polls
// between: its request, if it is on its way, is read before newer ones can
// take its slot, and a call cannot make a whole address's slots too new.
constexpr unsigned METRICS_TAKEOVERS_PER_SERVE = 8;
// Pieces a connection takes in one call of metrics_serve: a fast reader of
// a large body does not keep the loop from its input.
constexpr unsigned METRICS_PIECES_PER_SERVE = 2;
// The listen backlog, deep enough that a flood of connections waiting to
// be accepted does not fill it: a full backlog drops a scraper's SYN, and
// its retry comes a second later.
constexpr int METRICS_BACKLOG = 4096;
// A connection that has sent nothing is handed over by the system only
// after this long (TCP_DEFER_ACCEPT; Linux rounds it up to its SYN-ACK
// retries, 7 s): a request comes with its connection's first bytes, so a
// scraper's connection arrives with its request in it, and an idle one
// takes no slot for that long.
constexpr int METRICS_DEFER_ACCEPT_S = 5;
// What render_metrics returns when the next part does not fit an empty
// buffer (any value above capacity does the same): a scrape gets a 500,
// or loses its connection when part of its body went out already.
constexpr std::size_t METRICS_RENDER_FAILED = SIZE_MAX;

// Writes the body's parts from cursor on into buf, as many whole parts as
// fit capacity; moves cursor past them, done after the last. Returns the
// bytes written. Called once per piece: for the first piece when a request
// is whole, for each next one when the piece before has gone out.
typedef std::size_t (*render_metrics)(void *context, exposition_format format, metrics_cursor &cursor,
                                      char *buf, std::size_t capacity);

// What a page renderer returns for the first piece of a page whose feed
// there is none of: the request gets a 404. Later in a body (the feed left
// meanwhile) it cuts the body as METRICS_RENDER_FAILED does.
constexpr std::size_t PAGE_NOT_FOUND = SIZE_MAX - 1;

// The same for a page: its parts from cursor on, as many whole ones as fit.
typedef std::size_t (*render_page)(void *context, const page_request &page, metrics_cursor &cursor, char *buf,
                                   std::size_t capacity);

enum connection_phase : std::uint8_t {
    PHASE_FREE,
    PHASE_READING,   // the request line and headers
    PHASE_WAITING,   // a whole request, or a piece sent: no piece buffer free yet
    PHASE_WRITING,   // a piece (the head first), as the socket takes it
    PHASE_DRAINING,  // response sent, our side shut: read until the client closes
};

enum body_framing : std::uint8_t {
    FRAMING_LENGTH,   // Content-Length: the body was one piece
    FRAMING_CHUNKED,  // HTTP/1.1, a body of more pieces
    FRAMING_CLOSE,    // HTTP/1.0, a body of more pieces: it ends with the connection
};

struct metrics_connection {
    int fd = -1;
    connection_phase phase = PHASE_FREE;
    exposition_format format = FORMAT_PROMETHEUS;
    bool is_page = false;         // a page, not the figures
    page_request page{};
    body_framing framing = FRAMING_LENGTH;
    bool head_only = false;       // HEAD: the head of the response, not the body
    bool http10 = false;
    int piece = -1;               // the piece buffer in use, an index in metrics_server::pieces
    std::uint64_t body = 0;       // the body it sends, 0 before its first piece
    metrics_cursor next{};        // where its next piece begins
    std::uint64_t accepted = 0;   // the order of its accept
    peer_address peer{};
    std::int64_t deadline_ms = 0; // closed when the caller's clock reaches it
    std::size_t request_size = 0;
    http_head_scan scan;          // how far the end of the head was looked for
    // What goes out for the current piece: head (the response head with the
    // first piece, then a chunk's size line), payload (the piece or a fixed
    // error text), tail (a chunk's end, the last chunk).
    std::size_t head_size = 0;
    const char *payload = nullptr;
    std::size_t payload_size = 0;
    const char *tail = nullptr;
    std::size_t tail_size = 0;
    std::size_t sent = 0;         // of head, payload and tail together
    char head[METRICS_HEAD_MAX];
    char request[METRICS_REQUEST_MAX];
};

// Some parts of one body, shared by the connections that send that body.
struct metrics_piece {
    char *buf = nullptr;
    std::size_t size = 0;
    unsigned users = 0;          // connections writing it; free at 0
    std::uint64_t body = 0;      // whose parts it holds, 0 for none; kept when free,
    metrics_cursor start{}, end{};  // so a connection behind the others still finds it
    std::uint64_t rendered = 0;  // the order of the renders: the oldest free one goes first
};

// About 1.1 MB (the request buffers): a static object, or one allocation.
struct metrics_server {
    int listen_fd = -1;
    std::uint16_t port = 0;          // as bound, in host order (useful for port 0)
    std::size_t piece_capacity = 0;
    unsigned open_connections = 0;
    bool accept_paused = false;         // out of file descriptors: accept again
    std::int64_t accept_resume_ms = 0;  // at this time
    char *piece_memory = nullptr;       // the one allocation the pieces live in
    std::uint64_t renders = 0;          // pieces rendered so far
    std::uint64_t responses = 0;        // responses completely sent so far
    std::uint64_t accepts = 0;          // connections accepted so far
    std::uint64_t bodies = 0;           // bodies begun so far
    std::uint64_t taken_over = 0;       // connections closed for a newer one's slot
    std::uint64_t refused = 0;          // new connections closed at once: no slot to take
    metrics_piece pieces[METRICS_PIECES];
    metrics_connection connections[METRICS_CONNECTIONS_MAX];
};

// address_port: "ADDRESS:PORT" with a numeric IPv4 address or a numeric IPv6
// address in brackets ("[::]:9310" takes IPv4 too). Binds, listens and
// allocates METRICS_PIECES buffers of piece_capacity bytes, which must hold
// the largest part of a body. On failure returns false with the reason in
// why, and m holds nothing open.
bool metrics_open(metrics_server &m, const char *address_port, std::size_t piece_capacity,
                  char *why, std::size_t why_size);

// The listening socket (unless out of file descriptors, for a moment) and
// each connection with the events it waits for. Returns the number of
// entries written; capacity METRICS_POLLFDS_MAX always suffices.
unsigned metrics_pollfds(const metrics_server &m, pollfd *fds, unsigned capacity);

// How long poll may wait before a client's time is up; -1 when none is.
int metrics_timeout_ms(const metrics_server &m, std::int64_t now_ms);

// After poll, with the entries metrics_pollfds wrote (other entries of the
// caller's may be among them; they are ignored): accepts, reads, answers,
// writes what each socket takes, closes what is done or out of time. now_ms
// is any monotonic clock in milliseconds, the same for every call. Without
// a page renderer, every page is a 404.
void metrics_serve(metrics_server &m, const pollfd *fds, unsigned count, std::int64_t now_ms,
                   render_metrics render, void *context, render_page page = nullptr);

// Closes every socket and frees the pieces. Safe on a server never opened.
void metrics_close(metrics_server &m);
