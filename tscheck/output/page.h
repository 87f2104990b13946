// Output layer: the probe's own pages on the --metrics endpoint, written in
// parts as the metrics are (exposition.h, metrics_cursor), so that no buffer
// bounds them: "/", a tile per feed, the worst first; a feed's detail page
// (its tile, its picture and its text report); and its picture. HTML
// without script or anything from outside; everything that comes from the
// stream or the feeds file goes through one escape (page_html.h).
//
// Each function writes whole parts from cursor on into buf, as many as fit
// capacity, and returns the bytes written, or METRICS_RENDER_FAILED when the
// next part does not fit an empty buffer (metrics_http.h).
#pragma once

#include "exposition.h"
#include "state.h"

#include <cstddef>
#include <cstdint>

// The most tiles of one index: FEEDS_MAX of --feeds.
constexpr unsigned PAGE_TILES_MAX = 1000;

// A picture is drawn whole into one of PAGE_PICTURE_COPIES buffers of
// PAGE_PICTURE_MAX bytes, allocated by pages_init, and goes out from there
// in pieces; a larger one cannot be served.
constexpr std::size_t PAGE_PICTURE_MAX = 1 << 20;
constexpr unsigned PAGE_PICTURE_COPIES = 2;

// "The last period" of a tile, without --every: this much of the recent past.
constexpr unsigned PAGE_RECENT_SECONDS = 60;

// A stream as the pages show it: its state, where it receives (the rest
// of its line in the feeds file; nullptr for one stream) and its routes.
struct page_feed {
    const stream_state *s;
    const char *where;
};

// Sets up the memory FILE the pages write through and the pictures' copies,
// once, up front; false when they cannot be had.
bool pages_init();

// The index of the feeds: parts are its head, each tile, its foot.
std::size_t write_index_parts(const page_feed *feeds, unsigned count, std::int64_t realtime_now_ns,
                              metrics_cursor &cursor, char *buf, std::size_t capacity);

// A stream's page: its tile, its picture of the last minutes (at
// picture_path, "/feed/NAME.svg" or "/stream.svg") and its text report as the end of a run writes it,
// escaped; fleet: a link back to the index. The report is one part: when
// it does not fit an empty piece it is cut after its last line that does,
// and the page says so.
std::size_t write_detail_parts(const page_feed &feed, const char *picture_path, unsigned minutes, bool fleet,
                               std::int64_t realtime_now_ns, metrics_cursor &cursor, char *buf,
                               std::size_t capacity);

// The picture of a stream's last minutes, drawn at its first piece and sent
// from that copy in as many pieces as it takes; cut (METRICS_RENDER_FAILED)
// when PAGE_PICTURE_COPIES pictures were drawn since, or when it is larger
// than PAGE_PICTURE_MAX.
std::size_t write_picture_parts(const stream_state &s, unsigned minutes, std::int64_t realtime_now_ns,
                                metrics_cursor &cursor, char *buf, std::size_t capacity);
