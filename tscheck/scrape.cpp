// The top of tscheck: see scrape.h.
#include "scrape.h"

#include "clock.h"
#include "feeds.h"
#include "figures.h"
#include "loop.h"
#include "metrics.h"
#include "metrics_http.h"
#include "page.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Room for the largest part of a body, the exposition of any stream, or a
// family's samples of one feed of --feeds (metrics.h): no scrape finds a
// part too large, and a fleet of any size goes out in pieces of it.
constexpr std::size_t PIECE_CAPACITY = METRICS_BODY_MAX;

// Allocated when --metrics asks for it: a run without it keeps none of its
// megabyte of connection state.
metrics_server *server = nullptr;
bool endpoint_open = false;
int source_id = -1;

std::int64_t now_ms(std::int64_t now_ns) { return now_ns / NS_PER_MS; }

std::size_t render(void *context, exposition_format format, metrics_cursor &cursor, char *buf,
                   std::size_t capacity)
{
    stream_state &s = *static_cast<stream_state *>(context);
    settle_figures(s);
    return write_metrics_parts(s, format, cursor, buf, capacity);
}

// The feeds running now, each labelled with its name: a part per family and
// feed, as many as fit the piece. A body has the feeds that ran at its
// first piece, their figures settled then, once for all its pieces: a feed
// that joins before its last piece waits for the next body, one that leaves
// is in the pieces before.
std::size_t render_fleet(void *, exposition_format format, metrics_cursor &cursor, char *buf,
                         std::size_t capacity)
{
    if (cursor.done)
        return 0;
    const fleet_keyed f = fleet_by_key();
    metrics_cursor at = cursor;
    if (at.mark == 0) {
        at.mark = f.next_key;  // the first key not in this body
        for (unsigned i = 0; i < f.count; ++i)
            settle_figures(*f.states[i]);
    }
    unsigned count = 0;
    while (count < f.count && f.keys[count] < at.mark)
        ++count;
    const std::size_t n = write_metrics_feeds_parts(f.states, f.keys, count, format, at, buf, capacity);
    if (n != METRICS_OVERFLOW)
        cursor = at;
    return n;
}

render_metrics renderer = render;

static_assert(FEEDS_MAX <= PAGE_TILES_MAX, "an index has a tile for every feed");
static_assert(FEED_NAME_MAX <= PAGE_NAME_MAX, "every feed has a page");

std::int64_t realtime_now_ns() { return clock_ns(CLOCK_REALTIME); }

// The one stream: "/" is its page, "/stream.svg" its picture.
std::size_t render_stream_page(void *context, const page_request &page, metrics_cursor &cursor, char *buf,
                               std::size_t capacity)
{
    stream_state &s = *static_cast<stream_state *>(context);
    settle_figures(s);  // for the picture too: whether arrival is usable, each clock's PCR_FO
    if (page.route == PAGE_PICTURE && !page.name[0])
        return write_picture_parts(s, page.minutes, realtime_now_ns(), cursor, buf, capacity);
    if (page.route != PAGE_INDEX)
        return PAGE_NOT_FOUND;
    return write_detail_parts(page_feed{&s, nullptr}, "/stream.svg", page.minutes, false, realtime_now_ns(), cursor,
                              buf, capacity);
}

// The feeds running now, as the index shows them.
page_feed fleet_pages[FEEDS_MAX];

int fleet_index_of(const char *name)
{
    for (unsigned i = 0; i < fleet_count(); ++i)
        if (std::strcmp(fleet_states()[i]->feed_name, name) == 0)
            return int(i);
    return -1;
}

// The feeds: "/" the index, "/feed/NAME" a feed's page, "/feed/NAME.svg"
// its picture.
std::size_t render_fleet_page(void *, const page_request &page, metrics_cursor &cursor, char *buf,
                              std::size_t capacity)
{
    const std::int64_t now = realtime_now_ns();
    if (page.route == PAGE_INDEX) {
        for (unsigned i = 0; i < fleet_count(); ++i)
            fleet_pages[i] = page_feed{fleet_states()[i], fleet_where(i)};
        return write_index_parts(fleet_pages, fleet_count(), now, cursor, buf, capacity);
    }
    int i = page.name[0] ? fleet_index_of(page.name) : -1;
    if (i < 0)
        return PAGE_NOT_FOUND;
    stream_state &s = *fleet_states()[i];
    settle_figures(s);
    if (page.route == PAGE_PICTURE)
        return write_picture_parts(s, page.minutes, now, cursor, buf, capacity);
    char picture[sizeof "/feed/.svg" + PAGE_NAME_MAX];
    std::snprintf(picture, sizeof picture, "/feed/%s.svg", page.name);
    return write_detail_parts(page_feed{&s, fleet_where(unsigned(i))}, picture, page.minutes, true, now, cursor, buf,
                              capacity);
}

render_page page_renderer = render_stream_page;

unsigned prepare(void *, pollfd *fds, unsigned capacity, std::int64_t now_ns, std::int64_t &due_ns)
{
    int wait = metrics_timeout_ms(*server, now_ms(now_ns));
    if (wait >= 0)
        due_ns = now_ns + wait * NS_PER_MS;
    return metrics_pollfds(*server, fds, capacity);
}

// Accepts, reads and answers, the figures rendered as they stand now.
void dispatch(void *context, const pollfd *fds, unsigned count, std::int64_t now_ns)
{
    // The input woke the loop and nobody is connected: nothing to do.
    bool ready = server->open_connections != 0 || server->accept_paused;
    for (unsigned i = 0; i < count && !ready; ++i)
        ready = fds[i].revents != 0;
    if (ready)
        metrics_serve(*server, fds, count, now_ms(now_ns), renderer, context, page_renderer);
}

}  // namespace

bool scrape_open(const char *address_port, stream_state *s, char *why, std::size_t why_size)
{
    renderer = s ? render : render_fleet;
    page_renderer = s ? render_stream_page : render_fleet_page;
    if (!pages_init()) {
        std::snprintf(why, why_size, "%s", std::strerror(errno ? errno : ENOMEM));
        return false;
    }
    // Zero pages from calloc, and only the members with initializers set:
    // the request buffers of the 128 connections (1 MiB) are touched only
    // by the connections that come.
    void *room = std::calloc(1, sizeof(metrics_server));
    if (!room) {
        std::snprintf(why, why_size, "%s", std::strerror(ENOMEM));
        return false;
    }
    server = new (room) metrics_server;
    endpoint_open = metrics_open(*server, address_port, PIECE_CAPACITY, why, why_size);
    if (endpoint_open)
        source_id = loop_add(loop_source{prepare, dispatch, s});
    return endpoint_open;
}

bool scraping() { return endpoint_open; }

void scrape_close()
{
    if (endpoint_open) {
        loop_remove(source_id);
        metrics_close(*server);
    }
    endpoint_open = false;
}
