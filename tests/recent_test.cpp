// The ring of --metrics (recent.h), tested as data: it wraps past its
// columns keeping the last hour, a silence clears the columns it passes,
// every minimum and maximum of a column survives, a window of N minutes
// takes the last N * 60 / 3.6 columns; and the summary the pages' tiles
// read. The picture of the ring is tested in recent_svg_test.
#include "arrival.h"
#include "checks.h"
#include "figures.h"
#include "packet_edit.h"
#include "recent.h"
#include "setup.h"
#include "si.h"
#include "svg.h"
#include "svg_text.h"
#include "utf8_check.h"
#include "xml_check.h"

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/personality.h>
#include <unistd.h>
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

namespace {

// The checks with the ring on, as --metrics sets it up, packet by packet;
// with arrival stamps as a capture has them (ns since 1970) when given.
struct checked {
    stream_state *s;
    explicit checked(const std::vector<bytes> &packets, const std::vector<std::int64_t> &arrival_ns = {})
    {
        s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
        EXPECT_TRUE(stream_state_init(*s, 16));
        EXPECT_TRUE(recent_init(*s));
        bool arrival = !arrival_ns.empty();
        if (arrival)
            arrival_clock_init(s->arrival, ARRIVAL_CAPTURE);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            s->bytes += PACKET;
            examine_packet(*s, packet_in{reinterpret_cast<const unsigned char *>(packets[i].data()), i * PACKET,
                                         i * PACKET, arrival, arrival ? arrival_ns[i] : 0, false});
        }
        settle_figures(*s);
    }
    ~checked()
    {
        stream_state_free(*s);
        std::free(s);
    }
    const recent_state &ring() const { return *s->recent; }
};

// A day in 2027 at a column's start, so that columns fall where the test says.
constexpr std::int64_t T0 = 500'000'000 * W;
constexpr unsigned COPIES = 5;
constexpr std::int64_t COPY_EVERY = 20;  // columns, 72 s

// The sample COPIES times, copy k arriving within the 3.6 s of column
// T0 + k * COPY_EVERY (the sample lasts 2.92 s); silences between. At each
// seam the clock jumps back and the counters break, as in a real loop.
struct copies {
    std::vector<bytes> packets;
    std::vector<std::int64_t> arrival;
    std::size_t per_copy;
    copies()
    {
        const std::vector<bytes> one = sample();
        per_copy = one.size();
        for (unsigned k = 0; k < COPIES; ++k)
            for (std::size_t i = 0; i < one.size(); ++i) {
                packets.push_back(one[i]);
                arrival.push_back(T0 + k * COPY_EVERY * W + std::int64_t(i) * (3 * SECOND) / std::int64_t(one.size()));
            }
    }
};

std::int64_t copy_column(unsigned k) { return recent_column(T0) + k * COPY_EVERY; }

TEST(recent_stream, columns_of_arrival_time_hold_each_copy_and_the_silences_stay_empty)
{
    const copies input;
    checked c(input.packets, input.arrival);
    const recent_state &r = c.ring();
    EXPECT_EQ(r.time, RECENT_WALL_CLOCK);
    EXPECT_GE(r.first_x, input.arrival.front());
    EXPECT_LT(r.first_x, input.arrival.front() + SECOND / 10);
    EXPECT_EQ(r.newest, copy_column(COPIES - 1));
    std::vector<std::int64_t> expected;
    for (unsigned k = 0; k < COPIES; ++k)
        expected.push_back(copy_column(k));
    EXPECT_EQ(used_columns(r, r.bitrate), expected);
    ASSERT_EQ(r.pcr_count, 1u);
    EXPECT_EQ(r.pcr[0].pid, VIDEO);
    EXPECT_EQ(used_columns(r, r.pcr[0]), expected);
    EXPECT_EQ(r.pes_count, 3u);  // video PTS and DTS, audio PTS
    std::uint16_t pids[RECENT_PID_MAX];
    ASSERT_EQ(recent_pids(r, pids), 2u);
    EXPECT_EQ(pids[0], VIDEO);
    EXPECT_EQ(pids[1], AUDIO);
    // Every packet counted, each in the column of the first finding after
    // it: those after a copy's last PCR with the next copy. Each copy's
    // seam (a new epoch) in that copy's column.
    std::uint64_t packets = c.s->packets - r.packets_heard;
    for (unsigned k = 0; k < COPIES; ++k) {
        const unsigned slot = recent_slot(copy_column(k));
        packets += r.packets[slot];
        EXPECT_NEAR(double(r.packets[slot]), double(input.per_copy), 0.05 * double(input.per_copy)) << k;
        EXPECT_EQ(r.breaks[slot], k == 0 ? 0u : 1u) << k;
    }
    EXPECT_EQ(packets, COPIES * input.per_copy);
    // The extremes of the whole stream are those of some column.
    const pid_state &v = c.s->pids[VIDEO];
    float pcr_max = -3e38f;
    for (std::int64_t column : expected)
        pcr_max = std::fmax(pcr_max, r.pcr[0].columns[recent_slot(column)].max);
    EXPECT_FLOAT_EQ(pcr_max, float(v.pcr_interval.max / 27000.0));
}

TEST(recent_summary, counts_the_events_bytes_and_bitrate_of_the_last_seconds)
{
    const copies input;
    checked c(input.packets, input.arrival);
    struct row {
        unsigned seconds;
        unsigned copies;  // in the window
    } const rows[] = {{3, 1}, {60, 1}, {72, 1}, {73, 2}, {600, COPIES}, {3600, COPIES}};
    for (const row &t : rows) {
        recent_summary m;
        recent_summarize(*c.s, t.seconds, 0, m);
        ASSERT_TRUE(m.known);
        EXPECT_EQ(m.time, RECENT_WALL_CLOCK);
        if (t.copies == COPIES) {
            EXPECT_EQ(m.ts_bytes, COPIES * input.per_copy * PACKET) << t.seconds;
        } else {  // within the packets after a copy's last PCR
            EXPECT_NEAR(double(m.ts_bytes), double(t.copies * input.per_copy * PACKET), 0.05 * double(m.ts_bytes));
        }
        // From the window's start (or the first finding) to the last packet.
        const recent_window w = recent_window_of(*c.s, t.seconds, 0);
        const std::int64_t from = std::max(w.start_x, c.ring().first_x);
        EXPECT_DOUBLE_EQ(m.seconds, double(input.arrival.back() - from) / 1e9) << t.seconds;
        EXPECT_DOUBLE_EQ(m.bitrate, double(m.ts_bytes) * 8 / m.seconds) << t.seconds;
        // The whole stream's counts, when every copy is in.
        std::uint64_t total = 0;
        for (unsigned check = 0; check < CHECK_COUNT; ++check) {
            if (t.copies == COPIES) {
                EXPECT_EQ(m.events[check], c.s->counts[check]) << t.seconds << " " << check;
            }
            total += m.events[check];
        }
        EXPECT_EQ(m.events_total, total);
        EXPECT_EQ(m.breaks, t.copies == COPIES ? COPIES - 1 : t.copies) << t.seconds;
        EXPECT_GT(m.events[Continuity_count_error], 0u) << t.seconds;  // at the seam
    }
    // Live, the feed silent for ten minutes now: nothing in the last minute.
    c.s->live = true;
    recent_summary m;
    const std::int64_t now = input.arrival.back() + 600 * SECOND;
    recent_summarize(*c.s, 60, now, m);
    EXPECT_TRUE(m.known);
    EXPECT_EQ(m.ts_bytes, 0u);
    EXPECT_EQ(m.events_total, 0u);
    EXPECT_DOUBLE_EQ(m.seconds, double(now - recent_window_of(*c.s, 60, now).start_x) / 1e9);
    EXPECT_EQ(m.bitrate, 0);
    // Without the ring: nothing known.
    stream_state none{};
    recent_summarize(none, 60, 0, m);
    EXPECT_FALSE(m.known);
}

std::string file_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixture's picture, with a feed and a service named in markup.
std::string fixture_picture(checked &c, unsigned minutes, std::int64_t now)
{
    static const char *const FEED = "<script>alert(1)</script>";
    c.s->feed_name = FEED;
    EXPECT_GE(c.s->si->service_count, 1u);
    std::snprintf(c.s->si->services[0].name, SI_NAME_SIZE, "%s", "<b>News & \"more\"</b>");
    return recent_svg(*c.s, minutes, now);
}

TEST(recent_picture, of_the_fixture_is_its_golden_with_names_escaped_and_words_inside)
{
    const copies input;
    checked c(input.packets, input.arrival);
    const std::string svg = fixture_picture(c, 10, 0);
    const std::string golden = SOURCE_DIR + "/tests/golden/recent-copies.svg";
    if (std::getenv("TSPEEK_UPDATE_GOLDENS"))
        std::ofstream(golden, std::ios::binary) << svg;
    EXPECT_EQ(svg, file_of(golden));
    EXPECT_EQ(xml_problem(svg), "");
    EXPECT_EQ(texts_past_the_edges(svg), std::vector<std::string>{});
    EXPECT_NE(svg.find("feed &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(svg.find("&lt;b&gt;News &amp; \"more\"&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("<b>"), std::string::npos);
    // The same panels as the run's picture, in its words.
    for (const char *id : {"pcr-interval", "pcr-arrival", "pts-pcr", "bitrate", "events"})
        EXPECT_NE(svg.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
}

TEST(recent_picture, keeps_every_word_inside_and_escapes_what_xml_cannot_hold)
{
    const copies input;
    checked c(input.packets, input.arrival);
    // A name too long for the title, with a control character and bytes
    // that are not UTF-8.
    std::string name(300, 'W');
    name[10] = '\x01';
    name[20] = '\xC3';  // a lead byte without its continuation
    name[30] = '\xFF';
    c.s->feed_name = name.c_str();
    for (unsigned minutes : {1u, 10u, 60u, 0u, 1000u}) {
        const std::string svg = recent_svg(*c.s, minutes, 0);
        EXPECT_EQ(xml_problem(svg), "") << minutes;
        EXPECT_EQ(texts_past_the_edges(svg), std::vector<std::string>{}) << minutes;
        EXPECT_EQ(svg.find('\x01'), std::string::npos);
        EXPECT_EQ(svg.find('\xFF'), std::string::npos);
        EXPECT_TRUE(utf8_valid(svg)) << minutes;
    }
    // 0 and 1000 minutes are taken as 1 and 60.
    EXPECT_NE(recent_svg(*c.s, 0, 0).find("the last 1 minute to"), std::string::npos);
    EXPECT_NE(recent_svg(*c.s, 1000, 0).find("the last 60 minutes to"), std::string::npos);
}

TEST(recent_picture, of_a_live_feed_ends_now_and_says_what_went_quiet)
{
    const copies input;
    checked c(input.packets, input.arrival);
    c.s->live = true;
    const std::string silent = recent_svg(*c.s, 10, input.arrival.back() + 700 * SECOND);
    EXPECT_EQ(xml_problem(silent), "");
    EXPECT_EQ(occurrences(silent, "none in these minutes"), 3u);  // PCR, PTS, bitrate
    EXPECT_NE(silent.find("no events in these minutes"), std::string::npos);
    EXPECT_EQ(silent.find("class=\"series\""), std::string::npos);
    // Five minutes after the last copy: it is at the left, and its time
    // of day ends the title.
    const std::string later = recent_svg(*c.s, 10, T0 + 4 * COPY_EVERY * W + 300 * SECOND);
    EXPECT_NE(later.find("class=\"series\""), std::string::npos);
    EXPECT_NE(later.find(" UTC</text>"), std::string::npos);
}

// rsvg-convert draws the picture; skipped where it is not installed.
TEST(recent_picture, renders_in_a_real_renderer)
{
    if (std::system("command -v rsvg-convert > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "rsvg-convert not found (Debian: librsvg2-bin)";
    const copies input;
    checked c(input.packets, input.arrival);
    const std::string svg_path = testing::TempDir() + "recent-render.svg";
    const std::string png_path = testing::TempDir() + "recent-render.png";
    std::ofstream(svg_path, std::ios::binary) << fixture_picture(c, 10, 0);
    ASSERT_EQ(std::system(("rsvg-convert -o " + png_path + " " + svg_path).c_str()), 0);
    const std::string png = file_of(png_path);
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    std::remove(svg_path.c_str());
    std::remove(png_path.c_str());
}

}  // namespace

namespace {

// A 192-byte packet: its 30-bit arrival_time_stamp (27 MHz), then packet.
bytes m2ts_packet(std::int64_t stamp, const bytes &packet)
{
    const std::uint32_t field = std::uint32_t(stamp) & 0x3FFFFFFF;
    bytes b;
    for (int shift = 24; shift >= 0; shift -= 8)
        b += char(field >> shift & 0xFF);
    return b + packet;
}

struct usage {
    unsigned long allocations;
    long peak_kib;
};

// tscheck --metrics on hours of a 192-byte stream: a PCR every 0.9 s of
// arrival and of PCR (a repetition error each), through a pipe, its
// allocations counted.
// Where the loader puts the stack, the libraries and the heap changes the
// peak by some 100 KiB from run to run; the runs here inherit a fixed
// layout, so that their peaks compare.
bool fixed_layout()
{
    static const bool fixed = personality(personality(0xFFFFFFFF) | ADDR_NO_RANDOMIZE) != -1;
    return fixed;
}

usage metrics_run_of(double hours)
{
    EXPECT_TRUE(fixed_layout()) << "address space randomization could not be turned off";
    const std::string log = testing::TempDir() + "tspeek-recent-allocs-" + std::to_string(getpid());
    const std::int64_t step = 27'000'000 * 9 / 10;
    const std::int64_t packets = std::int64_t(hours * 3600 / 0.9);
    run_options o;
    o.environment = {std::string("LD_PRELOAD=") + TSPEEK_ALLOC_COUNT, "TSPEEK_ALLOC_LOG=" + log};
    o.arguments = {"--metrics", "127.0.0.1:0"};
    std::int64_t produced = 0;
    o.source = [&](char *buf, std::size_t cap) -> std::size_t {
        std::size_t n = 0;
        for (; produced < packets && n + 192 <= cap; ++produced) {
            const bytes p = m2ts_packet(produced * step, pcr_packet({.base = std::uint64_t(produced * step / 300)}));
            p.copy(buf + n, p.size());
            n += p.size();
        }
        return n;
    };
    o.sink = [](const char *, std::size_t) {};
    const run_result r = run_program(TSCHECK, "", o);
    EXPECT_EQ(r.status, 1) << r.err;
    unsigned long count = 0;
    std::ifstream in(log);
    EXPECT_TRUE(in >> count) << "no count from the preload library";
    std::remove(log.c_str());
    return usage{count, r.peak_kib};
}

// The ring is one allocation of fixed size: ten hours (the ring wrapped
// ten times) allocate no more than six minutes, and take no more memory
// than an hour and a half, once every column has been used.
TEST(recent_memory, is_fixed_over_a_run_ten_times_longer_than_the_ring)
{
#ifdef TSPEEK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime allocates and maps memory of its own";
#endif
    const usage tenth = metrics_run_of(0.1), ring_and_a_half = metrics_run_of(1.5), ten = metrics_run_of(10);
    EXPECT_EQ(ring_and_a_half.allocations, tenth.allocations);
    EXPECT_EQ(ten.allocations, tenth.allocations);
    EXPECT_LE(ten.peak_kib, ring_and_a_half.peak_kib + 32);
    EXPECT_GT(ring_and_a_half.peak_kib, 0);
}

}  // namespace

namespace {

// The most a ring can hold: every series there is, each column from low to
// high, every check with events in every other column, discontinuities in
// every third, over the whole hour of a live feed.
struct fullest {
    stream_state s{};
    fullest()
    {
        EXPECT_TRUE(recent_init(s));
        recent_state &r = *s.recent;
        s.live = true;
        s.arrival.source = ARRIVAL_KERNEL;
        r.time = RECENT_WALL_CLOCK;
        auto fill = [&](recent_series &series, std::uint16_t pid, series_kind kind) {
            series.pid = pid;
            series.kind = kind;
            for (std::int64_t c = 0; c < RECENT_COLUMNS; ++c)
                for (float v : {-3000.0f + float(c % 7), 33.3f, 4000.0f + float(c % 5)})
                    recent_put(r, series, T0 + c * W, v);
        };
        auto entry = [&](std::uint16_t pid) -> recent_pid & {
            if (!r.pid_entry[pid]) {
                r.pids[r.pid_count] = recent_pid{pid, 0, 0, 0, 0};
                r.pid_entry[pid] = std::uint8_t(++r.pid_count);
            }
            return r.pids[r.pid_entry[pid] - 1];
        };
        for (; r.pcr_count < RECENT_PCR_SERIES; ++r.pcr_count) {
            fill(r.pcr[r.pcr_count], std::uint16_t(0x100 + r.pcr_count), SERIES_PCR_INTERVAL);
            entry(std::uint16_t(0x100 + r.pcr_count)).pcr = std::uint8_t(r.pcr_count + 1);
        }
        for (; r.pes_count < RECENT_PES_SERIES; ++r.pes_count)
            fill(r.pes[r.pes_count], std::uint16_t(0x200 + r.pes_count / 2), r.pes_count % 2 ? SERIES_DTS : SERIES_PTS);
        for (; r.arrival_count < RECENT_ARRIVAL_SERIES; ++r.arrival_count)
            fill(r.arrival[r.arrival_count], std::uint16_t(0x1000 + r.arrival_count), SERIES_PCR_ARRIVAL);
        fill(r.bitrate, NO_PCR_PID, SERIES_BITRATE);
        r.bitrate_heard = true;
        for (unsigned i = 0; i < RECENT_PES_SERIES / 2; ++i)
            entry(std::uint16_t(0x200 + i)).pts = std::uint8_t(2 * i + 1);
        for (unsigned i = 0; i < RECENT_ARRIVAL_SERIES; ++i)
            entry(std::uint16_t(0x1000 + i)).arrival = std::uint8_t(i + 1);
        r.left_out[RECENT_PANEL_PCR].count = 1234;
        r.left_out[RECENT_PANEL_PTS].count = 5678;
        for (std::int64_t c = 0; c < RECENT_COLUMNS; ++c) {
            for (auto &check : r.events)
                check[recent_slot(recent_column(T0) + c)] = c % 2 ? 0 : 65535;
            r.breaks[recent_slot(recent_column(T0) + c)] = c % 3 == 0;
        }
        s.feed_name = "a feed with a long name that goes on and on, and on, to the very end of the title line";
    }
    ~fullest() { recent_free(s.recent); }
};

TEST(recent_picture, of_the_fullest_ring_fits_a_piece_of_a_page_with_every_word_inside)
{
    fullest f;
    const std::int64_t now = T0 + (RECENT_COLUMNS - 1) * W + W / 2;
    for (unsigned minutes : {60u, 30u, 10u, 1u}) {
        const std::string svg = recent_svg(f.s, minutes, now);
        EXPECT_LT(svg.size(), 256u * 1024) << minutes;
        EXPECT_EQ(xml_problem(svg), "") << minutes;
        EXPECT_EQ(texts_past_the_edges(svg), std::vector<std::string>{}) << minutes;
        // Every panel drew, and every check has its row.
        EXPECT_EQ(occurrences(svg, "class=\"series\""), RECENT_PCR_SERIES + RECENT_PES_SERIES + RECENT_ARRIVAL_SERIES + 1)
            << minutes;
        EXPECT_GE(occurrences(svg, "class=\"marks\""), unsigned(CHECK_COUNT)) << minutes;
        EXPECT_NE(svg.find("1234 more PCR PIDs (at most 8 are drawn)"), std::string::npos);
    }
    // The spikes survive columns drawn as one: each panel's range reaches them.
    const std::string hour = recent_svg(f.s, 60, now);
    if (std::getenv("RECENT_DUMP"))
        std::ofstream(std::getenv("RECENT_DUMP")) << hour;
    EXPECT_NE(hour.find("(from -3000 to 4004)"), std::string::npos);
}

}  // namespace
