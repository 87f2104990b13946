// Output layer: see page_tile.h.
#include "page_tile.h"

#include "events.h"
#include "metrics_figures.h"
#include "ongoing.h"
#include "recent.h"
#include "si.h"

#include <cstring>

namespace {

// Tiles of many services name the first few, each cut to this many bytes:
// the index of 200 feeds stays small.
constexpr unsigned TILE_SERVICES = 3;
// The limit counts bytes, not characters. cut_utf8 may stop a little short of it, and the ellipsis
// of a cut name comes on top.
constexpr std::size_t TILE_SERVICE_NAME_MAX = 40;

// The events and bitrate of the last closed period of --every.
bool from_last_period(const stream_state &s, tile_facts &f)
{
    // False leaves f untouched, so tile_facts_of can try the next source on cleared facts.
    if (!s.periods || !s.metrics || !s.metrics->period_known)
        return false;
    const period_report &r = s.metrics->last_period;
    std::memcpy(f.counts, r.counts, sizeof f.counts);
    const period_line &l = r.line;
    // Both ends must be known, or the difference of ticks means nothing; 0 then stands for no
    // length.
    double seconds = l.from_known && l.to_known ? double(l.to - l.from) / double(SYSTEM_CLOCK_FREQUENCY) : 0;
    f.bitrate_known = seconds > 0;
    // The test keeps the division from a zero length. 12,500,000 bytes over 10 s give 12,500,000 *
    // 8 / 10 = 10,000,000 bit/s.
    if (f.bitrate_known)
        f.bitrate_bps = double(l.offset_to - l.offset_from) * 8 / seconds;
    char when[32];
    // page_utc writes "2026-12-18 21:30:02 UTC"; when + 11 below skips the date and its space,
    // leaving "21:30:02 UTC".
    page_utc(r.end_wall_ns, when, sizeof when);
    // A period without stream time (its clock broke) has no length to tell.
    if (seconds > 0)
        std::snprintf(f.period, sizeof f.period, "period to %s (%.0f s)", when + 11, seconds);
    else
        std::snprintf(f.period, sizeof f.period, "period to %s", when + 11);
    return true;
}

// Without a closed period: the last PAGE_RECENT_SECONDS of the ring.
bool from_the_ring(const stream_state &s, std::int64_t now_ns, tile_facts &f)
{
    recent_summary r;
    recent_summarize(s, PAGE_RECENT_SECONDS, now_ns, r);
    if (!r.known)
        return false;
    std::memcpy(f.counts, r.events, sizeof f.counts);
    // The rate is copied even when the length is 0. checks_lines reads it only behind
    // bitrate_known.
    f.bitrate_known = r.seconds > 0;
    f.bitrate_bps = r.bitrate;
    std::snprintf(f.period, sizeof f.period, "last %u s", PAGE_RECENT_SECONDS);
    return true;
}

// Before the ring has heard anything: the whole run so far.
void from_the_start(const stream_state &s, tile_facts &f)
{
    std::memcpy(f.counts, s.counts, sizeof f.counts);
    // The duration counts only once the stream has told a time; before that the bitrate stays
    // unknown.
    double seconds = s.any_time ? double(s.duration) / double(SYSTEM_CLOCK_FREQUENCY) : 0;
    f.bitrate_known = seconds > 0;
    if (f.bitrate_known)
        f.bitrate_bps = double(s.bytes) * 8 / seconds;
    std::snprintf(f.period, sizeof f.period, "since the start");
    // The counts are now the totals themselves, so checks_lines stops before its line of totals.
    f.whole_run = true;
}

}  // namespace

void tile_facts_of(const stream_state &s, std::int64_t realtime_now_ns, tile_facts &f)
{
    // The loop below adds to by_priority and ongoing_counted, and whole_run is only ever set to
    // true, so all must start from zero.
    f = tile_facts{};
    // The first source that returns true wins: the closed period, then the ring. from_the_start
    // cannot fail, so the counts and the period text are always filled.
    if (!from_last_period(s, f) && !from_the_ring(s, realtime_now_ns, f))
        from_the_start(s, f);
    f.ongoing = ongoing_mask(s);
    // Ignored checks stay in f.counts and f.ongoing, and the tile still names them. They are left
    // out only here, of the figures that decide the status and the rank.
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        if (s.ignored >> c & 1)
            continue;
        // Priorities must run from 1 to 3, to land in the three places of by_priority.
        f.by_priority[CHECK_PRIORITIES[c] - 1] += f.counts[c];
        f.ongoing_counted += f.ongoing >> c & 1;
    }
    bool faults = f.by_priority[0] || f.by_priority[1] || f.by_priority[2] || f.ongoing_counted;
    // Silence goes before faults, since the counts of a silent feed are old. A stream that is not
    // live is never silent.
    f.status = s.live && !feed_is_up(s, realtime_now_ns) ? TILE_SILENT : faults ? TILE_FAULTS : TILE_OK;
}

int tile_order(const tile_facts &a, const char *a_name, const tile_facts &b, const char *b_name)
{
    // Only silence is ranked by status. FAULTS against OK needs no test, as an OK tile has zeros
    // in all the figures compared below, so a tile with faults goes first. Of {0, 2, 0} and {0, 1,
    // 9} the first goes first: priority 2 decides before 3 is looked at.
    if (a.status != b.status && (a.status == TILE_SILENT || b.status == TILE_SILENT))
        return a.status == TILE_SILENT ? -1 : 1;
    // What a silent feed counted is of before its silence: by name.
    for (unsigned p = 0; p < 3 && a.status != TILE_SILENT; ++p)
        if (a.by_priority[p] != b.by_priority[p])
            return a.by_priority[p] > b.by_priority[p] ? -1 : 1;
    if (a.status != TILE_SILENT && a.ongoing_counted != b.ongoing_counted)
        return a.ongoing_counted > b.ongoing_counted ? -1 : 1;
    // A stream without a feed name sorts as an empty one, since strcmp must not get a null
    // pointer.
    return std::strcmp(a_name ? a_name : "", b_name ? b_name : "");
}

namespace {

// By tile_status: the word a tile says, and its class in the style.
constexpr const char *STATUS_WORDS[] = {"SILENT", "FAULTS", "OK"};
// Both arrays follow the order of the enum, so a new status needs an entry in each. The classes
// "silent" and "faults" have rules in write_page_style; "ok" has none and keeps the plain look of
// a tile.
constexpr const char *STATUS_CLASSES[] = {"silent", "faults", "ok"};

const char *status_class(tile_status status) { return STATUS_CLASSES[status]; }

}  // namespace

const char *tile_status_word(tile_status status) { return STATUS_WORDS[status]; }

namespace {

// At most n bytes of a UTF-8 name, not inside a character.
std::size_t cut_utf8(const char *text, std::size_t n)
{
    std::size_t length = std::strlen(text);
    if (length <= n)
        return length;
    // text[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
    // split a character, so it moves back. With n = 40 and a character of two bytes at 39 and 40,
    // n becomes 39 and the whole character is dropped.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

void services_line(page_out &o, const stream_state &s)
{
    // The names are counted before any is written, to tell how many are left over. Without s.si
    // the count stays 0, and the return below also keeps the second loop from a null pointer.
    unsigned named = 0, shown = 0;
    if (s.si)
        for (unsigned i = 0; i < s.si->service_count; ++i)
            named += s.si->services[i].actual && s.si->services[i].name[0];
    if (named == 0) {
        page_put(o, "<p class=\"dim\">no SDT yet</p>");
        return;
    }
    page_put(o, "<p class=\"sv\">");
    for (unsigned i = 0; i < s.si->service_count && shown < TILE_SERVICES; ++i) {
        const si_service &v = s.si->services[i];
        if (!v.actual || !v.name[0])
            continue;
        // The test and the count are one step: the first name gets no middle dot before it.
        if (shown++)
            page_put(o, " \xC2\xB7 ");
        std::size_t n = cut_utf8(v.name, TILE_SERVICE_NAME_MAX);
        page_escaped_n(o, v.name, n);
        // An ellipsis marks a name that was cut.
        if (n < std::strlen(v.name))
            page_put(o, "\xE2\x80\xA6");
    }
    // With five named services three are shown, and the line ends in "and 2 more".
    if (named > shown)
        page_printf(o, " and %u more", named - shown);
    page_put(o, "</p>");
}

void since_line(page_out &o, const stream_state &s, const tile_facts &f)
{
    if (!s.live)
        return;
    char when[32];
    if (f.status != TILE_SILENT) {
        page_utc(s.up_since_ns, when, sizeof when);
        page_printf(o, "<p>up since %s</p>", when);
        return;
    }
    // A zero last_datagram_ns means that nothing has come yet. The silence then counts from when
    // listening began, and the line says so.
    page_utc(s.last_datagram_ns ? s.last_datagram_ns : s.listening_since_ns, when, sizeof when);
    page_printf(o, "<p class=\"bad\">silent since %s%s</p>", when,
                s.last_datagram_ns ? "" : ", nothing received");
}

// The last period: its bitrate, and the checks that counted in it; then
// those ongoing and the totals. The checks red, and every one named.
void checks_lines(page_out &o, const stream_state &s, const tile_facts &f)
{
    bool any = false;
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        any |= f.counts[c] != 0;
    page_printf(o, "<p>%s:", f.period);
    // The comma belongs to "no events": "last 60 s: 4.00 Mbit/s, no events". When checks counted,
    // the paragraph ends after the rate and a red one follows.
    if (f.bitrate_known)
        page_printf(o, " %.2f Mbit/s%s", f.bitrate_bps / 1e6, any ? "" : ",");
    page_put(o, any ? "</p><p class=\"bad\">" : " no events</p>");
    bool first = true;
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        if (!f.counts[c])
            continue;
        page_printf(o, "%s%s %llu", first ? "" : ", ", CHECK_NAMES[c], (unsigned long long)f.counts[c]);
        first = false;
    }
    if (any)
        page_put(o, "</p>");
    if (f.ongoing) {
        page_put(o, "<p class=\"bad\">ongoing:");
        for (unsigned c = 0; c < CHECK_COUNT; ++c)
            if (f.ongoing >> c & 1)
                page_printf(o, " %s", CHECK_NAMES[c]);
        page_put(o, "</p>");
    }
    if (f.whole_run)
        return;  // the totals are the counts above
    any = false;
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        if (!s.counts[c])
            continue;
        // The first check with a total opens the paragraph and the later ones add a comma, so any
        // also tells whether there is a paragraph to close.
        page_printf(o, "%s %s %llu", any ? "," : "<p class=\"tt\">totals:", CHECK_NAMES[c],
                    (unsigned long long)s.counts[c]);
        any = true;
    }
    if (any)
        page_put(o, "</p>");
}

}  // namespace

void write_tile(page_out &o, const page_feed &feed, const tile_facts &f, bool link)
{
    const stream_state &s = *feed.s;
    const char *name = s.feed_name ? s.feed_name : "the stream";
    if (link) {
        // The length test comes first, so that name + n - 4 stays inside the string. "cam.svg"
        // links to "/feed/cam.svg/".
        std::size_t n = std::strlen(name);
        // A name that ends in ".svg" has its page at "/feed/NAME/".
        bool slash = n > 4 && std::strcmp(name + n - 4, ".svg") == 0;
        page_printf(o, "<a class=\"tile %s\" href=\"/feed/", status_class(f.status));
        page_escaped(o, name);
        page_printf(o, "%s\">", slash ? "/" : "");
    } else {
        page_printf(o, "<div class=\"tile %s\">", status_class(f.status));
    }
    page_printf(o, "<b class=\"st\">%s</b> <strong>", tile_status_word(f.status));
    page_escaped(o, name);
    page_put(o, "</strong>");
    services_line(o, s);
    if (feed.where) {
        // Trailing spaces are left out by length, without changing the caller's text.
        std::size_t n = std::strlen(feed.where);
        while (n && feed.where[n - 1] == ' ')
            --n;
        page_put(o, "<p>");
        page_escaped_n(o, feed.where, n);
        page_put(o, "</p>");
    }
    since_line(o, s, f);
    checks_lines(o, s, f);
    page_put(o, link ? "</a>\n" : "</div>\n");
}

void write_page_style(page_out &o)
{
    // Written with page_put, since page_printf would take the "%" of "100%" for a conversion. The
    // green of .tile and .st is the OK look, which the faults and silent rules override.
    page_put(o, "<style>"
                "body{font:14px/1.35 sans-serif;margin:12px;background:#f4f4f4;color:#111}"
                "h1{font-size:18px;margin:0 0 8px}h1 small{font-weight:normal;color:#555}"
                ".tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(260px,1fr));gap:8px}"
                ".tile{display:block;background:#fff;border:1px solid #bbb;border-left:8px solid #2a7;"
                "padding:6px 8px;color:inherit;text-decoration:none;overflow-wrap:anywhere}"
                ".tile.faults{border-left-color:#c00;background:#fff2f2}"
                ".tile.silent{border-left-color:#555;background:#e4e4e4}"
                ".st{font-weight:bold;padding:0 4px;color:#fff;background:#2a7}"
                ".faults .st{background:#c00}.silent .st{background:#555}"
                ".tile p{margin:0}.sv{color:#333}.dim,.tt{color:#666;font-size:12px}"
                ".bad{color:#b00}a.tile:hover{border-color:#333}"
                "pre{background:#fff;border:1px solid #bbb;padding:8px;overflow:auto;font-size:12px}"
                "img{max-width:100%;background:#fff;border:1px solid #bbb}"
                "</style>");
}
