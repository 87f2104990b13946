// The ring of --metrics (recent.h), tested as data: it wraps past its
// columns keeping the last hour, a silence clears the columns it passes,
// every minimum and maximum of a column survives, a window of N minutes
// takes the last N * 60 / 3.6 columns; and the summary the pages' tiles
// read. The picture of the ring is tested in recent_svg_test.
#include "recent.h"
#include "setup.h"
#include "svg.h"
#include "xml_check.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t SECOND = 1'000'000'000;
constexpr std::int64_t W = RECENT_COLUMN_NS;

struct ring {
    recent_state *r;
    ring()
    {
        stream_state s{};
        EXPECT_TRUE(recent_init(s));
        r = s.recent;
    }
    ~ring() { recent_free(r); }
    // The value of column number c of the bitrate series, as (min, max).
    plot_column at(std::int64_t c) const { return r->bitrate.columns[recent_slot(c)]; }
};

std::vector<std::int64_t> used_columns(const recent_state &r, const recent_series &se)
{
    std::vector<std::int64_t> used;
    for (std::int64_t c = r.newest - RECENT_COLUMNS + 1; c <= r.newest; ++c)
        if (column_used(se.columns[recent_slot(c)]))
            used.push_back(c);
    return used;
}

TEST(recent_ring, wraps_keeping_the_last_hour_with_every_minimum_and_maximum)
{
    ring g;
    // 2.5 rings of columns, three values a column, a spike and a dip in
    // the last hour; x from a start that is not a column's.
    const std::int64_t x0 = 7 * W + 123;
    const std::int64_t columns = 2500;
    for (std::int64_t i = 0; i < columns * 3; ++i) {
        float v = float(i % 3) + (i == 3 * 2200 + 1 ? 1000.0f : i == 3 * 1600 ? -1000.0f : 0.0f);
        recent_put(*g.r, g.r->bitrate, x0 + i * (W / 3), v);
    }
    const std::int64_t last = recent_column(x0 + (columns * 3 - 1) * (W / 3));
    EXPECT_EQ(g.r->newest, last);
    for (std::int64_t c = last - RECENT_COLUMNS + 1; c <= last; ++c) {
        plot_column col = g.at(c);
        ASSERT_TRUE(column_used(col)) << c;
        bool spike = c == recent_column(x0 + (3 * 2200 + 1) * (W / 3));
        bool dip = c == recent_column(x0 + 3 * 1600 * (W / 3));
        EXPECT_EQ(col.max, spike ? 1001.0f : 2.0f) << c;
        EXPECT_EQ(col.min, dip ? -1000.0f : 0.0f) << c;
    }
    // The oldest column held still takes a late value; one older starts
    // the ring again (recent_ring.a_wall_clock_set_back...).
    EXPECT_EQ(recent_place(*g.r, (last - RECENT_COLUMNS + 1) * W), recent_slot(last - RECENT_COLUMNS + 1));
    EXPECT_EQ(g.r->newest, last);
}

TEST(recent_ring, a_silence_clears_the_columns_it_passes)
{
    struct step {
        const char *what;
        std::int64_t gap_columns;  // from the last column with values to the next
    } const steps[] = {
        {"next column", 1},
        {"a minute", 17},
        {"most of the ring", RECENT_COLUMNS - 1},
        {"the whole ring", RECENT_COLUMNS},
        {"three rings", 3 * RECENT_COLUMNS + 5},
    };
    for (const step &t : steps) {
        ring g;
        // Every column full, so that stale values would show.
        for (std::int64_t c = 0; c < RECENT_COLUMNS; ++c) {
            recent_put(*g.r, g.r->bitrate, c * W, 5.0f);
            ++g.r->events[PTS_error][recent_slot(c)];
        }
        const std::int64_t after = RECENT_COLUMNS - 1 + t.gap_columns;
        recent_put(*g.r, g.r->bitrate, after * W + W / 2, 9.0f);
        std::vector<std::int64_t> expected;
        for (std::int64_t c = after - RECENT_COLUMNS + 1; c < RECENT_COLUMNS; ++c)
            expected.push_back(c);
        expected.push_back(after);
        EXPECT_EQ(used_columns(*g.r, g.r->bitrate), expected) << t.what;
        unsigned events = 0;
        for (std::uint16_t n : g.r->events[PTS_error])
            events += n;
        EXPECT_EQ(events, expected.size() - 1) << t.what;
    }
}

TEST(recent_ring, a_wall_clock_set_back_past_the_ring_starts_it_again)
{
    ring g;
    const std::int64_t now = 1'800'000'000 * SECOND;
    recent_put(*g.r, g.r->bitrate, now, 1.0f);
    recent_put(*g.r, g.r->bitrate, now - 2 * SECOND * 3600, 2.0f);  // two hours back
    EXPECT_EQ(g.r->newest, recent_column(now - 2 * SECOND * 3600));
    EXPECT_EQ(used_columns(*g.r, g.r->bitrate), std::vector<std::int64_t>{g.r->newest});
    EXPECT_EQ(g.at(g.r->newest).max, 2.0f);
    // Back within the ring: a late value, into its own column.
    recent_put(*g.r, g.r->bitrate, now - 2 * SECOND * 3600 - 10 * W, 3.0f);
    EXPECT_EQ(g.at(g.r->newest - 10).max, 3.0f);
}

TEST(recent_window, minutes_take_the_last_n_times_60_over_3_6_columns)
{
    stream_state s{};
    ASSERT_TRUE(recent_init(s));
    recent_put(*s.recent, s.recent->bitrate, 5000 * W + 17, 1.0f);
    struct row {
        unsigned seconds;
        unsigned columns;
    } const rows[] = {{1, 1}, {60, 17}, {600, 167}, {3599, 1000}, {3600, 1000}, {36000, 1000}, {0, 1}};
    for (const row &t : rows) {
        recent_window w = recent_window_of(s, t.seconds, 0);
        EXPECT_EQ(w.count, t.columns) << t.seconds;
        EXPECT_EQ(w.last, 5000) << t.seconds;
        EXPECT_EQ(w.end_x, 5001 * W);
        EXPECT_EQ(w.start_x, (5001 - std::int64_t(t.columns)) * W);
    }
    // Live: the window ends at the column of now, whatever the ring heard.
    s.live = true;
    s.recent->time = RECENT_WALL_CLOCK;
    EXPECT_EQ(recent_window_of(s, 60, 5100 * W + 5).last, 5100);
    EXPECT_EQ(recent_window_of(s, 60, 4000 * W).last, 5000);  // a clock behind the ring's
    recent_free(s.recent);
    stream_state none{};
    EXPECT_EQ(recent_window_of(none, 60, 0).count, 0u);
}

}  // namespace

namespace {

std::string recent_svg(const stream_state &s, unsigned minutes, std::int64_t now)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    write_recent_svg(s, minutes, now, out);
    std::fclose(out);
    std::string svg(text, size);
    std::free(text);
    return svg;
}

TEST(recent_picture, is_well_formed_with_and_without_columns_and_escapes_names)
{
    stream_state s{};
    EXPECT_EQ(xml_problem(recent_svg(s, 10, 0)), "");  // no ring at all
    ASSERT_TRUE(recent_init(s));
    s.feed_name = "<script>alert(1)</script> & co";
    std::string empty = recent_svg(s, 10, 0);
    EXPECT_EQ(xml_problem(empty), "");
    EXPECT_NE(empty.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"), std::string::npos) << empty;
    for (std::int64_t c = 0; c < 2000; ++c)
        recent_put(*s.recent, s.recent->bitrate, c * W, float(c));
    EXPECT_EQ(xml_problem(recent_svg(s, 60, 0)), "");
    recent_free(s.recent);
}

}  // namespace
