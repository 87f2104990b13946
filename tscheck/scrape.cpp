// The top of tscheck: see scrape.h.
#include "scrape.h"

#include "figures.h"
#include "metrics.h"
#include "metrics_http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Room for the largest exposition of any stream (metrics.h): no scrape
// finds the body too large.
constexpr std::size_t BODY_CAPACITY = METRICS_BODY_MAX;

// Allocated when --metrics asks for it: a run without it keeps none of its
// megabyte of connection state.
metrics_server *server = nullptr;
bool open = false;

std::int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::size_t render(void *context, exposition_format format, char *buf, std::size_t capacity)
{
    stream_state &s = *static_cast<stream_state *>(context);
    settle_figures(s);
    return write_metrics(s, format, buf, capacity);
}

}  // namespace

bool scrape_open(const char *address_port, char *why, std::size_t why_size)
{
    void *room = std::malloc(sizeof(metrics_server));
    if (!room) {
        std::snprintf(why, why_size, "%s", std::strerror(ENOMEM));
        return false;
    }
    server = new (room) metrics_server{};
    open = metrics_open(*server, address_port, BODY_CAPACITY, why, why_size);
    return open;
}

bool scraping() { return open; }

unsigned scrape_pollfds(pollfd *fds, unsigned capacity)
{
    return open ? metrics_pollfds(*server, fds, capacity) : 0;
}

int scrape_timeout_ms() { return open ? metrics_timeout_ms(*server, now_ms()) : -1; }

void scrape_serve(stream_state &s, const pollfd *fds, unsigned count)
{
    if (!open)
        return;
    // The input woke the loop and nobody is connected: nothing to do.
    bool ready = server->open_connections != 0 || server->accept_paused;
    for (unsigned i = 0; i < count && !ready; ++i)
        ready = fds[i].revents != 0;
    if (ready)
        metrics_serve(*server, fds, count, now_ms(), render, &s);
}

bool wait_for_input(stream_state &s, int fd, int timeout_ms)
{
    std::int64_t end = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        pollfd fds[1 + SCRAPE_POLLFDS_MAX];
        fds[0] = pollfd{fd, POLLIN, 0};
        unsigned count = 1 + scrape_pollfds(fds + 1, SCRAPE_POLLFDS_MAX);
        int wait = end < 0 ? -1 : int(end - now_ms() > 0 ? end - now_ms() : 0);
        int scrape_wait = scrape_timeout_ms();
        if (scrape_wait >= 0 && (wait < 0 || scrape_wait < wait))
            wait = scrape_wait;
        int n = poll(fds, count, wait);
        if (n < 0 && errno != EINTR)
            return true;  // the read that follows tells the error
        if (n > 0)
            scrape_serve(s, fds + 1, count - 1);
        if (n > 0 && fds[0].revents)
            return true;
        if (end >= 0 && now_ms() >= end)
            return false;
        if (n < 0)
            return false;  // a signal: the caller looks at why
    }
}

void scrape_close()
{
    if (open)
        metrics_close(*server);
    open = false;
}
