// Output layer: see page.h.
#include "page.h"

#include "metrics_http.h"
#include "page_html.h"
#include "page_tile.h"
#include "report.h"
#include "svg.h"

#include <algorithm>
#include <cstring>

namespace {

enum index_part : std::uint32_t { INDEX_HEAD, INDEX_TILES, INDEX_FOOT };
enum detail_part : std::uint32_t { DETAIL_HEAD, DETAIL_REPORT, DETAIL_FOOT };

// The facts of every tile and their order, worked out for each piece of an
// index: static, so that no request allocates.
tile_facts facts[PAGE_TILES_MAX];
std::uint16_t order[PAGE_TILES_MAX];

constexpr char PAGE_TOP[] = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
                            "<meta http-equiv=\"refresh\" content=\"5\"/>"
                            "<meta name=\"viewport\" content=\"width=device-width\"/>";
constexpr char PAGE_END[] = "</body></html>\n";

// What the renderer returns: the bytes, or that nothing fitted.
std::size_t written(const page_out &o, const metrics_cursor &cursor, const metrics_cursor &start)
{
    if (o.size == 0 && !cursor.done && same_cursor(cursor, start))
        return METRICS_RENDER_FAILED;
    return o.size;
}

void rank_tiles(const page_feed *feeds, unsigned count, std::int64_t now_ns)
{
    for (unsigned i = 0; i < count; ++i) {
        tile_facts_of(*feeds[i].s, now_ns, facts[i]);
        order[i] = std::uint16_t(i);
    }
    std::sort(order, order + count, [&](std::uint16_t a, std::uint16_t b) {
        return tile_order(facts[a], feeds[a].s->feed_name, facts[b], feeds[b].s->feed_name) < 0;
    });
}

void index_head(page_out &o, unsigned count, std::int64_t now_ns)
{
    unsigned by_status[3] = {};
    for (unsigned i = 0; i < count; ++i)
        ++by_status[facts[i].status];
    char now[32];
    page_utc(now_ns, now, sizeof now);
    page_put(o, PAGE_TOP);
    page_printf(o, "<title>tscheck: %u feeds, %u silent, %u with faults</title>", count, by_status[TILE_SILENT],
                by_status[TILE_FAULTS]);
    write_page_style(o);
    page_printf(o, "</head><body>\n<h1>tscheck <small>%u feeds: %u silent, %u with faults, %u OK \xC2\xB7 %s</small></h1>\n",
                count, by_status[TILE_SILENT], by_status[TILE_FAULTS], by_status[TILE_OK], now);
    page_printf(o, "<p class=\"dim\">Worst first: silent feeds, then by the events of priority 1, 2 and 3 in the "
                   "last period (the last closed period of --every, else the last %u s), then by the "
                   "absences ongoing; ties by name.</p>\n<div class=\"tiles\">\n",
                PAGE_RECENT_SECONDS);
}

}  // namespace

bool pages_init() { return page_file_init(); }

std::size_t write_index_parts(const page_feed *feeds, unsigned count, std::int64_t realtime_now_ns,
                              metrics_cursor &cursor, char *buf, std::size_t capacity)
{
    const metrics_cursor start = cursor;
    page_out o{buf, capacity, 0, false};
    if (count > PAGE_TILES_MAX)
        count = PAGE_TILES_MAX;
    rank_tiles(feeds, count, realtime_now_ns);
    while (!cursor.done) {
        std::size_t mark = o.size;
        if (cursor.part == INDEX_HEAD) {
            index_head(o, count, realtime_now_ns);
        } else if (cursor.part == INDEX_TILES && cursor.item < count) {
            unsigned i = order[cursor.item];
            write_tile(o, feeds[i], facts[i], true);
        } else if (cursor.part == INDEX_TILES) {
            cursor = metrics_cursor{INDEX_FOOT, 0, false};
            continue;
        } else {
            page_put(o, "</div>\n");
            page_put(o, PAGE_END);
        }
        if (!page_part_fits(o, mark))
            break;
        if (cursor.part == INDEX_TILES)
            ++cursor.item;
        else if (cursor.part == INDEX_HEAD)
            cursor = metrics_cursor{INDEX_TILES, 0, false};
        else
            cursor.done = true;
    }
    return written(o, cursor, start);
}

namespace {

void detail_head(page_out &o, const page_feed &feed, const char *picture_path, bool fleet, std::int64_t now_ns)
{
    const stream_state &s = *feed.s;
    tile_facts f;
    tile_facts_of(s, now_ns, f);
    const char *name = s.feed_name ? s.feed_name : "the stream";
    page_put(o, PAGE_TOP);
    page_printf(o, "<title>%s: ", tile_status_word(f.status));
    page_escaped(o, name);
    page_put(o, "</title>");
    write_page_style(o);
    page_put(o, "</head><body>\n");
    if (fleet)
        page_put(o, "<p><a href=\"/\">all feeds</a></p>\n");
    write_tile(o, feed, f, false);
    page_put(o, "<p><img src=\"");
    page_escaped(o, picture_path);
    page_printf(o, "?minutes=%u\" alt=\"the last %u minutes of ", PAGE_MINUTES_MAX, PAGE_MINUTES_MAX);
    page_escaped(o, name);
    page_put(o, "\"/></p>\n<p class=\"dim\">the picture of the last");
    constexpr unsigned MINUTES[] = {5, 15, 60};
    for (unsigned m : MINUTES) {
        page_put(o, " <a href=\"");
        page_escaped(o, picture_path);
        page_printf(o, "?minutes=%u\">%u</a>", m, m);
    }
    page_put(o, " minutes</p>\n");
}

// Room kept after a report that is cut, for the words that say so.
constexpr std::size_t REPORT_CUT_NOTE = 256;

// True when the report was cut.
bool detail_report(page_out &o, const stream_state &s)
{
    page_put(o, "<pre>");
    std::FILE *out = page_file_begin(o, true, true, REPORT_CUT_NOTE);
    write_text_report(s, s.events.capacity, out);
    bool cut = page_file_end();
    page_put(o, "</pre>\n");
    if (cut)
        page_printf(o, "<p class=\"bad\">The report is cut here: it is longer than a piece of a page "
                       "(%zu KiB). The report at the end of the run has all of it.</p>\n", o.capacity / 1024);
    return cut;
}

}  // namespace

std::size_t write_detail_parts(const page_feed &feed, const char *picture_path, bool fleet,
                               std::int64_t realtime_now_ns, metrics_cursor &cursor, char *buf,
                               std::size_t capacity)
{
    const metrics_cursor start = cursor;
    page_out o{buf, capacity, 0, false};
    while (!cursor.done) {
        std::size_t mark = o.size;
        bool cut = false;
        if (cursor.part == DETAIL_HEAD)
            detail_head(o, feed, picture_path, fleet, realtime_now_ns);
        else if (cursor.part == DETAIL_REPORT)
            cut = detail_report(o, *feed.s);
        else
            page_put(o, PAGE_END);
        // A report that does not fit the rest of the piece goes first in
        // the next one, where it is cut if need be.
        if (cut && mark != 0)
            o.overflow = true;
        if (!page_part_fits(o, mark))
            break;
        if (cursor.part == DETAIL_FOOT)
            cursor.done = true;
        else
            ++cursor.part;
    }
    return written(o, cursor, start);
}

std::size_t write_picture_parts(const stream_state &s, unsigned minutes, std::int64_t realtime_now_ns,
                                metrics_cursor &cursor, char *buf, std::size_t capacity)
{
    page_out o{buf, capacity, 0, false};
    if (cursor.done)
        return 0;
    std::FILE *out = page_file_begin(o, false);
    write_recent_svg(s, minutes, realtime_now_ns, out);
    page_file_end();
    if (o.overflow)
        return METRICS_RENDER_FAILED;
    cursor.done = true;
    return o.size;
}
