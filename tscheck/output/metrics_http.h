// Output layer: the HTTP endpoint of tscheck --metrics. No threads: the
// listening socket and the connections are non-blocking and served from the
// caller's poll loop, between the reads of the input. Everything is sized
// up front: fixed arrays of connections here, and the body buffers, which
// metrics_open allocates once.
//
// One request per connection (HTTP/1.0 and 1.1): GET or HEAD /metrics is
// answered with the figures (500 when they do not fit the body buffer),
// anything else with 400, 404, 405 or 431; every response has a
// Content-Length and "Connection: close", and the connection closes after it.
#pragma once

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
// Rendered bodies at a time. Every connection whose request completed in
// the same call of metrics_serve shares one body per format; a connection
// that finds all of them still being written waits until one is free.
constexpr unsigned METRICS_BODIES = 4;
constexpr unsigned METRICS_POLLFDS_MAX = 1 + METRICS_CONNECTIONS_MAX;
constexpr std::size_t METRICS_HEAD_MAX = 256;
// What render_metrics returns when the figures did not fit its buffer
// (any value above capacity does the same): the scrape gets a 500.
constexpr std::size_t METRICS_RENDER_FAILED = SIZE_MAX;

// Fills a body for a scrape into buf, returns the bytes written.
typedef std::size_t (*render_metrics)(void *context, exposition_format format, char *buf,
                                      std::size_t capacity);

enum connection_phase : std::uint8_t {
    PHASE_FREE,
    PHASE_READING,   // the request line and headers
    PHASE_WAITING,   // a complete request for the figures, no body buffer yet
    PHASE_WRITING,   // head then payload, as the socket takes them
    PHASE_DRAINING,  // response sent, our side shut: read until the client closes
};

struct metrics_connection {
    int fd = -1;
    connection_phase phase = PHASE_FREE;
    exposition_format format = FORMAT_PROMETHEUS;
    bool head_only = false;       // HEAD: the Content-Length of the body, not the body
    int body = -1;                // the body in use, an index in metrics_server::bodies
    std::int64_t deadline_ms = 0; // closed when the caller's clock reaches it
    std::size_t request_size = 0;
    http_head_scan scan;            // how far the end of the head was looked for
    const char *payload = nullptr;  // a body or a fixed error text
    std::size_t payload_size = 0;
    std::size_t head_size = 0;
    std::size_t sent = 0;           // of head and payload together
    char head[METRICS_HEAD_MAX];
    char request[METRICS_REQUEST_MAX];
};

struct metrics_body {
    char *buf = nullptr;
    std::size_t size = 0;
    unsigned users = 0;  // connections still writing it; free at 0
};

// About 1.1 MB (the request buffers): a static object, or one allocation.
struct metrics_server {
    int listen_fd = -1;
    std::uint16_t port = 0;          // as bound, in host order (useful for port 0)
    std::size_t body_capacity = 0;
    unsigned open_connections = 0;
    bool accept_paused = false;         // out of file descriptors: accept again
    std::int64_t accept_resume_ms = 0;  // at this time
    char *body_memory = nullptr;        // the one allocation the bodies live in
    std::uint64_t renders = 0;          // bodies rendered so far
    std::uint64_t responses = 0;        // responses completely sent so far
    metrics_body bodies[METRICS_BODIES];
    metrics_connection connections[METRICS_CONNECTIONS_MAX];
};

// address_port: "ADDRESS:PORT" with a numeric IPv4 address or a numeric IPv6
// address in brackets ("[::]:9310" takes IPv4 too). Binds, listens and
// allocates METRICS_BODIES bodies of body_capacity bytes. On failure returns
// false with the reason in why, and m holds nothing open.
bool metrics_open(metrics_server &m, const char *address_port, std::size_t body_capacity,
                  char *why, std::size_t why_size);

// The listening socket (unless every connection is taken: new clients then
// wait in the listen backlog) and each connection with the events it waits
// for. Returns the number of entries written; capacity METRICS_POLLFDS_MAX
// always suffices.
unsigned metrics_pollfds(const metrics_server &m, pollfd *fds, unsigned capacity);

// How long poll may wait before a client's time is up; -1 when none is.
int metrics_timeout_ms(const metrics_server &m, std::int64_t now_ms);

// After poll, with the entries metrics_pollfds wrote (other entries of the
// caller's may be among them; they are ignored): accepts, reads, answers,
// writes what each socket takes, closes what is done or out of time. now_ms
// is any monotonic clock in milliseconds, the same for every call.
void metrics_serve(metrics_server &m, const pollfd *fds, unsigned count, std::int64_t now_ms,
                   render_metrics render, void *context);

// Closes every socket and frees the bodies. Safe on a server never opened.
void metrics_close(metrics_server &m);
