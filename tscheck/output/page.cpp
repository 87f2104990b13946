// Output layer: see page.h.
#include "page.h"

#include "metrics_http.h"
#include "page_html.h"
#include "page_tile.h"
#include "report.h"
#include "svg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

enum index_part : std::uint32_t { INDEX_HEAD, INDEX_TILES, INDEX_FOOT };
enum detail_part : std::uint32_t { DETAIL_HEAD, DETAIL_REPORT, DETAIL_FOOT };

// The facts of every tile and their order, worked out for the first piece
// of an index: static, so that no request allocates.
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

namespace {

// The order of an index as its first piece ranked it, so that its later
// pieces, rendered as the ones before go out, show every feed once even
// when the ranks change meanwhile. One a body, up to INDEX_ORDERS bodies in
// flight: a body older than that is ranked again for each piece.
struct index_order {
    std::uint32_t serial;  // 0: none
    unsigned count;
    const stream_state *states[PAGE_TILES_MAX];
};
constexpr unsigned INDEX_ORDERS = 8;
index_order orders[INDEX_ORDERS];
std::uint32_t last_serial = 0;

// A part of the index is its phase (index_part) and the serial of the
// order its tiles follow.
constexpr unsigned PHASE_BITS = 2;
constexpr std::uint32_t PHASE_MASK = (1u << PHASE_BITS) - 1;
constexpr std::uint32_t SERIAL_MAX = UINT32_MAX >> PHASE_BITS;

std::uint32_t keep_order(const page_feed *feeds, unsigned count)
{
    last_serial = last_serial == SERIAL_MAX ? 1 : last_serial + 1;
    index_order &o = orders[last_serial % INDEX_ORDERS];
    o.serial = last_serial;
    o.count = count;
    for (unsigned i = 0; i < count; ++i)
        o.states[i] = feeds[order[i]].s;
    return last_serial;
}

constexpr int TILE_GONE = -1;  // its feed left since the first piece
constexpr int TILES_DONE = -2;

// The feed of the tile at cursor.item, its facts in facts[feed]; ranked
// tells whether facts and order are those of every feed now.
int tile_feed(const metrics_cursor &cursor, const page_feed *feeds, unsigned count, std::int64_t now_ns, bool &ranked)
{
    std::uint32_t serial = cursor.part >> PHASE_BITS;
    const index_order &o = orders[serial % INDEX_ORDERS];
    if (serial == 0 || o.serial != serial) {
        if (!ranked)
            rank_tiles(feeds, count, now_ns);
        ranked = true;
        return cursor.item < count ? int(order[cursor.item]) : TILES_DONE;
    }
    if (cursor.item >= o.count)
        return TILES_DONE;
    for (unsigned i = 0; i < count; ++i) {
        if (feeds[i].s != o.states[cursor.item])
            continue;
        if (!ranked)
            tile_facts_of(*feeds[i].s, now_ns, facts[i]);
        return int(i);
    }
    return TILE_GONE;
}

}  // namespace

std::size_t write_index_parts(const page_feed *feeds, unsigned count, std::int64_t realtime_now_ns,
                              metrics_cursor &cursor, char *buf, std::size_t capacity)
{
    const metrics_cursor start = cursor;
    page_out o{buf, capacity, 0, false};
    if (count > PAGE_TILES_MAX)
        count = PAGE_TILES_MAX;
    bool ranked = false;
    while (!cursor.done) {
        std::size_t mark = o.size;
        std::uint32_t phase = cursor.part & PHASE_MASK;
        std::uint32_t serial = 0;
        int feed = 0;
        if (phase == INDEX_HEAD) {
            rank_tiles(feeds, count, realtime_now_ns);
            ranked = true;
            index_head(o, count, realtime_now_ns);
            serial = keep_order(feeds, count);
        } else if (phase == INDEX_TILES && (feed = tile_feed(cursor, feeds, count, realtime_now_ns, ranked)) >= 0) {
            write_tile(o, feeds[feed], facts[feed], true);
        } else if (phase == INDEX_TILES && feed == TILES_DONE) {
            cursor = metrics_cursor{INDEX_FOOT, 0, false};
            continue;
        } else if (phase == INDEX_FOOT) {
            page_put(o, "</div>\n");
            page_put(o, PAGE_END);
        }
        if (!page_part_fits(o, mark))
            break;
        if (phase == INDEX_TILES)
            ++cursor.item;
        else if (phase == INDEX_HEAD)
            cursor = metrics_cursor{INDEX_TILES | serial << PHASE_BITS, 0, false};
        else
            cursor.done = true;
    }
    return written(o, cursor, start);
}

namespace {

void detail_head(page_out &o, const page_feed &feed, const char *picture_path, unsigned minutes, bool fleet,
                 std::int64_t now_ns)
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
    page_printf(o, "?minutes=%u\" alt=\"the last %u minutes of ", minutes, minutes);
    page_escaped(o, name);
    // The same page with the picture of other minutes: a query of its own path.
    page_put(o, "\"/></p>\n<p class=\"dim\">the last");
    constexpr unsigned MINUTES[] = {5, 15, 60};
    for (unsigned m : MINUTES) {
        if (m == minutes)
            page_printf(o, " <b>%u</b>", m);
        else
            page_printf(o, " <a href=\"?minutes=%u\">%u</a>", m, m);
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
    if (!out) {  // pages_init was not called
        o.overflow = true;
        return false;
    }
    write_text_report(s, s.events.capacity, out);
    bool cut = page_file_end();
    page_put(o, "</pre>\n");
    if (cut)
        page_printf(o, "<p class=\"bad\">The report is cut here: it is longer than a piece of a page "
                       "(%zu KiB). The report at the end of the run has all of it.</p>\n", o.capacity / 1024);
    return cut;
}

}  // namespace

std::size_t write_detail_parts(const page_feed &feed, const char *picture_path, unsigned minutes, bool fleet,
                               std::int64_t realtime_now_ns, metrics_cursor &cursor, char *buf,
                               std::size_t capacity)
{
    const metrics_cursor start = cursor;
    page_out o{buf, capacity, 0, false};
    while (!cursor.done) {
        std::size_t mark = o.size;
        bool cut = false;
        if (cursor.part == DETAIL_HEAD)
            detail_head(o, feed, picture_path, minutes, fleet, realtime_now_ns);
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

namespace {

// A picture is drawn whole, at its first piece, into one of these, and
// goes out from there piece by piece (cursor.part its serial, cursor.item
// the bytes sent), so that its pieces are of one moment. A body whose copy
// was drawn over by PICTURE_COPIES later pictures meanwhile is cut.
struct picture_copy {
    std::uint32_t serial;  // 0: none
    std::size_t size;
    char *bytes;           // PAGE_PICTURE_MAX, from pages_init
};
picture_copy copies[PAGE_PICTURE_COPIES];
std::uint32_t last_picture = 0;

picture_copy *draw_picture(const stream_state &s, unsigned minutes, std::int64_t now_ns)
{
    picture_copy *oldest = &copies[0];
    for (picture_copy &c : copies)
        if (c.serial < oldest->serial)
            oldest = &c;
    page_out o{oldest->bytes, oldest->bytes ? PAGE_PICTURE_MAX : 0, 0, false};
    std::FILE *out = page_file_begin(o, false);
    if (!out || !oldest->bytes)
        return nullptr;
    oldest->serial = 0;
    write_recent_svg(s, minutes, now_ns, out);
    page_file_end();
    if (o.overflow)
        return nullptr;
    last_picture = last_picture == UINT32_MAX ? 1 : last_picture + 1;
    oldest->serial = last_picture;
    oldest->size = o.size;
    return oldest;
}

}  // namespace

std::size_t write_picture_parts(const stream_state &s, unsigned minutes, std::int64_t realtime_now_ns,
                                metrics_cursor &cursor, char *buf, std::size_t capacity)
{
    if (cursor.done)
        return 0;
    picture_copy *copy = nullptr;
    if (cursor.part == 0) {
        copy = draw_picture(s, minutes, realtime_now_ns);
        if (copy)
            cursor = metrics_cursor{copy->serial, 0, false};
    } else {
        for (picture_copy &c : copies)
            if (c.serial == cursor.part)
                copy = &c;
    }
    if (!copy)
        return METRICS_RENDER_FAILED;
    std::size_t n = copy->size - cursor.item;
    if (n > capacity)
        n = capacity;
    std::memcpy(buf, copy->bytes + cursor.item, n);
    cursor.item += std::uint32_t(n);
    cursor.done = cursor.item == copy->size;
    return n;
}

bool pages_init()
{
    for (picture_copy &c : copies)
        if (!c.bytes && !(c.bytes = static_cast<char *>(std::malloc(PAGE_PICTURE_MAX))))
            return false;
    return page_file_init();
}
