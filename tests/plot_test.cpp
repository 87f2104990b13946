// The data that tscheck --svg draws from, tested as data: the columns keep
// every minimum and maximum whatever the length, on streams made faulty by
// named operations (a PCR gap, a PTS gap, a lost packet) the point or mark
// is in the column where it belongs, and with arrival times each PCR PID's
// residuals against its fitted clock are its own series. The picture itself
// is tested in svg_option_test and svg_render_test.sh.
#include "arrival.h"
#include "checks.h"
#include "events.h"
#include "figures.h"
#include "plot.h"
#include "setup.h"
#include "svg.h"
#include "packet_edit.h"
#include "ts_build.h"
#include "svg_text.h"
#include "xml_check.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::int64_t MS = 27000;       // 27 MHz ticks

std::uint64_t offset_of(std::size_t index) { return index * PACKET; }

// The checks with the picture on, packet by packet, in one state that is
// given back whole at the end (the sanitizer pass looks for leaks). With
// arrival stamps (ns, one per packet) as a capture has them; the figures
// are settled at the end, as tscheck does before it draws.
struct checked {
    stream_state *s;
    explicit checked(const std::vector<bytes> &packets, const std::vector<std::int64_t> &arrival_ns = {})
    {
        s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
        EXPECT_TRUE(stream_state_init(*s, 16));
        s->plot = plot_create();
        bool arrival = !arrival_ns.empty();
        if (arrival)
            arrival_clock_init(s->arrival, ARRIVAL_CAPTURE);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            s->bytes += PACKET;
            examine_packet(*s, packet_in{reinterpret_cast<const unsigned char *>(packets[i].data()), offset_of(i), offset_of(i),
                                         arrival, arrival ? arrival_ns[i] : 0, false});
        }
        settle_figures(*s);
    }
    ~checked()
    {
        stream_state_free(*s);
        std::free(s);
    }
    const plot_state &plot() const { return *s->plot; }
    unsigned column(plot_axis axis, std::int64_t x) const
    {
        return unsigned(x / s->plot->grids[axis].width);
    }
};

// Columns of a series, or of a strip of counts, that hold something.
std::vector<unsigned> used_columns(const plot_column *columns)
{
    std::vector<unsigned> used;
    for (unsigned c = 0; c < PLOT_COLUMNS; ++c)
        if (column_used(columns[c]))
            used.push_back(c);
    return used;
}
std::vector<unsigned> marked_columns(const std::uint32_t *counts)
{
    std::vector<unsigned> marked;
    for (unsigned c = 0; c < PLOT_COLUMNS; ++c)
        if (counts[c])
            marked.push_back(c);
    return marked;
}

TEST(plot_columns, keep_every_minimum_and_maximum_in_bounded_columns)
{
    plot_state *g = plot_create();
    ASSERT_NE(g, nullptr);
    // Far more values than columns, a spike and a dip among them, on both
    // axes with different spacings.
    constexpr int N = 200000;
    auto value = [](int i) {
        return i == 123457 ? 1e6f : i == 7 ? -1e6f : float(40 + 30 * std::sin(i * 0.01));
    };
    auto x_time = [](int i) { return std::int64_t(i) * 1080000; };  // 40 ms apart
    auto x_offset = [](int i) { return std::int64_t(i) * 1316; };
    for (int i = 0; i < N; ++i)
        plot_put(*g, g->bitrate, x_time(i), x_offset(i), value(i));

    for (unsigned axis = 0; axis < AXIS_COUNT; ++axis) {
        const plot_grid &grid = g->grids[axis];
        std::int64_t last_x = axis == AXIS_TIME ? x_time(N - 1) : x_offset(N - 1);
        EXPECT_EQ(grid.high, last_x);
        // As wide as needed and no wider: the values fill half the columns or more.
        EXPECT_LT(last_x / grid.width, PLOT_COLUMNS);
        EXPECT_GE(last_x / grid.width, PLOT_COLUMNS / 2);
        // Each column is exactly the min and max of the values that fell in it.
        std::vector<float> lo(PLOT_COLUMNS, 3e38f), hi(PLOT_COLUMNS, -3e38f);
        for (int i = 0; i < N; ++i) {
            std::int64_t x = axis == AXIS_TIME ? x_time(i) : x_offset(i);
            unsigned c = unsigned(x / grid.width);
            lo[c] = std::fmin(lo[c], value(i));
            hi[c] = std::fmax(hi[c], value(i));
        }
        const plot_column *columns = g->bitrate.columns[axis];
        for (unsigned c = 0; c < PLOT_COLUMNS; ++c) {
            ASSERT_EQ(column_used(columns[c]), lo[c] <= hi[c]) << c;
            if (lo[c] <= hi[c]) {
                EXPECT_EQ(columns[c].min, lo[c]) << c;
                EXPECT_EQ(columns[c].max, hi[c]) << c;
            }
        }
        std::int64_t spike_x = axis == AXIS_TIME ? x_time(123457) : x_offset(123457);
        EXPECT_EQ(columns[spike_x / grid.width].max, 1e6f);
        EXPECT_EQ(columns[0].min, -1e6f);
    }
    EXPECT_EQ(g->bitrate.values, std::uint64_t(N));
    plot_free(g);
}

TEST(plot_columns, event_counts_add_up_when_columns_merge)
{
    plot_state *g = plot_create();
    stream_state *s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
    s->plot = g;
    for (std::int64_t i = 0; i < 5000; ++i) {
        s->stream_time_high = i * 40 * MS;
        plot_event(*s, Continuity_count_error, std::uint64_t(i) * 188);
    }
    for (unsigned axis = 0; axis < AXIS_COUNT; ++axis) {
        std::uint64_t total = 0;
        for (std::uint32_t n : g->events[Continuity_count_error][axis])
            total += n;
        EXPECT_EQ(total, 5000u);
        EXPECT_GE(marked_columns(g->events[Continuity_count_error][axis]).size(), PLOT_COLUMNS / 2);
    }
    plot_free(g);
    std::free(s);
}

// The most a picture can hold: every series there is, residuals against
// arrival too, each column with values from low to high, every check with
// events in every other column, discontinuities in every column.
stream_state *fullest_state(float low, float high)
{
    stream_state *s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
    EXPECT_TRUE(stream_state_init(*s, 16));
    s->plot = plot_create();
    plot_state &g = *s->plot;
    auto fill = [&](plot_series &series, std::uint16_t pid, series_kind kind, std::uint8_t *slots,
                    unsigned index) {
        series.pid = pid;
        series.kind = kind;
        slots[pid] = std::uint8_t(index + 1);
        for (unsigned c = 0; c < PLOT_COLUMNS; ++c)
            for (float v : {low, 33.3f, high})
                plot_put(g, series, std::int64_t(c) * 1000000 + 1, std::int64_t(c) * 5000000 + 1, v);
    };
    for (unsigned i = 0; i < PLOT_PCR_SERIES; ++i, ++g.pcr_count)
        fill(g.pcr[i], std::uint16_t(0x100 + i), SERIES_PCR_INTERVAL, g.pcr_slot, i);
    for (unsigned i = 0; i < PLOT_PES_SERIES; ++i, ++g.pes_count)
        fill(g.pes[i], std::uint16_t(0x200 + i), i % 2 ? SERIES_DTS : SERIES_PTS,
             i % 2 ? g.dts_slot : g.pts_slot, i);
    fill(g.bitrate, NO_PCR_PID, SERIES_BITRATE, g.pcr_slot, 0);
    g.pcr_slot[NO_PCR_PID] = 0;
    // Residuals against arrival for as many PIDs as have a clock, each
    // with about the widest frequency offset its key can show, the clocks
    // in the other order than the series; every series of its own PID, so
    // that the legend has the most entries there can be.
    s->arrival.source = ARRIVAL_CAPTURE;
    s->figures.arrival_usable = true;
    for (unsigned i = 0; i < PLOT_ARRIVAL_SERIES; ++i, ++g.arrival_count) {
        std::uint16_t pid = std::uint16_t(0x1000 + i);
        fill(g.arrival[i], pid, SERIES_PCR_ARRIVAL, g.arrival_slot, i);
        unsigned clock = PLOT_ARRIVAL_SERIES - 1 - i;
        s->pids[pid].clock = std::int8_t(clock);
        s->figures.fo_known[clock] = true;
        s->figures.fo_ppm[clock] = -1234567.891 + clock;
    }
    g.pcr_left_out = 1234;
    g.pes_left_out = 5678;
    for (unsigned c = 0; c < PLOT_COLUMNS; ++c) {
        for (unsigned check = 0; check < CHECK_COUNT; ++check)
            for (unsigned axis = 0; axis < AXIS_COUNT; ++axis)
                g.events[check][axis][c] = c % 2;
        for (unsigned axis = 0; axis < AXIS_COUNT; ++axis)
            g.breaks[axis][c] = 1;
    }
    for (std::uint64_t &n : s->counts)
        n = 999999999;
    g.break_count = PLOT_COLUMNS;
    s->pcr_pid_count = PLOT_PCR_SERIES;
    s->packets = 1;
    return s;
}

void free_state(stream_state *s)
{
    stream_state_free(*s);
    std::free(s);
}

std::string picture_of(const stream_state &s)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    write_svg(s, out);
    std::fclose(out);
    std::string svg(text, size);
    std::free(text);
    return svg;
}

TEST(plot_picture, stays_under_2_mb_with_every_series_and_column_full)
{
    stream_state *s = fullest_state(-123456.7f, 987654.3f);
    const std::string svg = picture_of(*s);
    EXPECT_LT(svg.size(), std::size_t(2) << 20);
    EXPECT_EQ(xml_problem(svg), "");
    // Each key with the figure of its PID's clock.
    EXPECT_NE(svg.find(">0x1000  -1234560.891 ppm</text>"), std::string::npos);
    EXPECT_NE(svg.find(">0x1007  -1234567.891 ppm</text>"), std::string::npos);
    std::uint16_t pids[PLOT_PID_MAX];
    EXPECT_EQ(plot_pids(*s->plot, pids), PLOT_PID_MAX);
    free_state(s);
}

// The longest words each part of the picture can have: every series with
// values past its window on both sides in every column (so each note says
// how many columns were cut, and the most there can be), the largest
// counts, and the title of the longest input.
TEST(plot_picture, every_text_stays_inside_with_the_longest_words_each_panel_can_have)
{
    const struct {
        const char *name;
        float low, high;
        bool whole;  // each panel's note says all, on two lines at most
    } cases[] = {
        // A difference of two clock values, the most a stream can give:
        // half the wrap of the PCR, 2^33 * 300 ticks of 27 MHz, in ms.
        {"half the wrap of the clock", -47721859.0f, 47721859.0f, true},
        // The largest values a column holds, which no stream gives: the
        // words are cut short, still inside.
        {"the largest floats", -FLT_MAX, FLT_MAX, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stream_state *s = fullest_state(c.low, c.high);
        s->bytes = UINT64_MAX;
        s->packets = UINT64_MAX;
        s->any_time = true;
        s->duration = INT64_MAX;
        s->reference_clock = 0;
        s->clocks[0].pcr_pid = 0x1FFE;
        for (std::uint64_t &n : s->counts)
            n = UINT64_MAX;
        s->plot->break_count = UINT64_MAX;
        s->plot->pcr_left_out = s->plot->pes_left_out = UINT_MAX;
        const std::string svg = picture_of(*s);
        EXPECT_EQ(xml_problem(svg), "");
        EXPECT_EQ(texts_past_the_edges(svg), std::vector<std::string>{});
        EXPECT_EQ(occurrences(svg, "columns past"), 4u);
        if (c.whole) {
            EXPECT_EQ(occurrences(svg, " drawn as triangles</"), 4u);
        }
        free_state(s);
    }
}

TEST(plot_series, pcr_gap_is_one_point_of_its_length_where_the_gap_starts)
{
    std::vector<bytes> packets = sample();
    remove_pcrs_between(packets, VIDEO, 1000, 1500);
    // The PCRs left on both sides of the gap.
    std::int64_t first = -1, before = -1, after = -1;
    std::size_t after_index = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (pid_of(packets[i]) != VIDEO || !has_pcr(packets[i]))
            continue;
        std::int64_t t = pcr_of(packets[i]);
        first = first < 0 ? t : first;
        if (t - first <= 1000 * MS) {
            before = t;
        } else if (after < 0) {
            after = t;
            after_index = i;
        }
    }
    ASSERT_GT(after - before, 500 * MS);
    checked c(packets);
    const plot_series *pcr = plot_find(c.plot(), SERIES_PCR_INTERVAL, VIDEO);
    ASSERT_NE(pcr, nullptr);

    // A gap past 100 ms is discontinuous: stream time does not run across
    // it, so its point is at the time of the PCR before it; on the offset
    // axis at the PCR after it.
    float gap_ms = float(double(after - before) / double(MS));
    const std::pair<plot_axis, std::int64_t> where[] = {
        {AXIS_TIME, before - first}, {AXIS_OFFSET, std::int64_t(offset_of(after_index))}};
    for (const auto &[axis, x] : where) {
        unsigned column = c.column(axis, x);
        EXPECT_FLOAT_EQ(pcr->columns[axis][column].max, gap_ms) << axis;
        for (unsigned other : used_columns(pcr->columns[axis])) {
            if (other != column) {
                EXPECT_LE(pcr->columns[axis][other].max, 80.0f) << axis << " " << other;
            }
        }
        // The new epoch there, and the one event of the jump.
        EXPECT_EQ(marked_columns(c.plot().breaks[axis]), std::vector<unsigned>{column}) << axis;
        EXPECT_EQ(marked_columns(c.plot().events[PCR_discontinuity_indicator_error][axis]),
                  std::vector<unsigned>{column})
            << axis;
    }
}

TEST(plot_series, pts_gap_leaves_its_columns_empty_and_marks_the_error_after_it)
{
    std::vector<bytes> packets = sample();
    // The 3rd, 4th and 5th audio PES without PTS: about a second without one.
    remove_pts_of(packets, AUDIO, 3, 5);
    // Those that kept theirs, up to the last PCR: after it no packet has a time.
    std::size_t last_pcr = 0;
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (pid_of(packets[i]) == VIDEO && has_pcr(packets[i]))
            last_pcr = i;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < last_pcr; ++i)
        if (pid_of(packets[i]) == AUDIO && has_pts(packets[i]))
            kept.push_back(i);
    ASSERT_EQ(kept.size(), 5u);
    checked c(packets);
    EXPECT_EQ(c.s->counts[PTS_error], 1u);
    const plot_series *pts = plot_find(c.plot(), SERIES_PTS, AUDIO);
    ASSERT_NE(pts, nullptr);
    EXPECT_EQ(plot_find(c.plot(), SERIES_DTS, AUDIO), nullptr);  // AAC has no DTS

    // On the offset axis: a point at exactly the PES starts that kept theirs.
    std::vector<unsigned> expected;
    for (std::size_t i : kept)
        expected.push_back(c.column(AXIS_OFFSET, std::int64_t(offset_of(i))));
    EXPECT_EQ(used_columns(pts->columns[AXIS_OFFSET]), expected);

    // On the time axis: as many points, with the one wide gap between the
    // 2nd and 3rd; the error mark within one PCR interval (80 ms here)
    // before the point that ends the gap.
    std::vector<unsigned> used = used_columns(pts->columns[AXIS_TIME]);
    ASSERT_EQ(used.size(), kept.size());
    std::int64_t width = c.plot().grids[AXIS_TIME].width;
    EXPECT_GT((used[2] - used[1]) * width, 700 * MS);
    for (unsigned k = 1; k < used.size(); ++k) {
        if (k != 2) {
            EXPECT_LT((used[k] - used[k - 1]) * width, 700 * MS) << k;
        }
    }
    std::vector<unsigned> marks = marked_columns(c.plot().events[PTS_error][AXIS_TIME]);
    ASSERT_EQ(marks.size(), 1u);
    // Where the limit passed, a PCR interval at most after it, before the
    // gap ends.
    EXPECT_LE(marks[0], used[2]);
    EXPECT_GE(std::int64_t(marks[0] + 1) * width, std::int64_t(used[1]) * width + 700 * MS);
    EXPECT_LE(std::int64_t(marks[0]) * width, std::int64_t(used[1] + 1) * width + 780 * MS);
}

TEST(plot_series, lost_packet_is_one_mark_at_the_next_packet_of_its_pid)
{
    std::vector<bytes> packets = sample();
    std::size_t next = drop_plain_packet(packets, VIDEO, 150);
    while (pid_of(packets[next]) != VIDEO)
        ++next;
    // The stream time of the last PCR before that packet.
    std::int64_t first = -1, last = -1;
    for (std::size_t i = 0; i < next; ++i)
        if (pid_of(packets[i]) == VIDEO && has_pcr(packets[i])) {
            last = pcr_of(packets[i]);
            first = first < 0 ? last : first;
        }

    checked c(packets);
    EXPECT_EQ(c.s->counts[Continuity_count_error], 1u);
    const auto &strip = c.plot().events[Continuity_count_error];
    EXPECT_EQ(marked_columns(strip[AXIS_OFFSET]),
              std::vector<unsigned>{c.column(AXIS_OFFSET, std::int64_t(offset_of(next)))});
    EXPECT_EQ(marked_columns(strip[AXIS_TIME]), std::vector<unsigned>{c.column(AXIS_TIME, last - first)});
}

TEST(plot_series, sample_has_a_series_per_pid_and_kind_and_the_video_dts)
{
    checked c(sample());
    const plot_state &g = c.plot();
    std::uint16_t pids[PLOT_PID_MAX];
    ASSERT_EQ(plot_pids(g, pids), 2u);
    EXPECT_EQ(pids[0], VIDEO);
    EXPECT_EQ(pids[1], AUDIO);
    EXPECT_EQ(g.pcr_count, 1u);
    EXPECT_EQ(g.pes_count, 3u);  // video PTS and DTS, audio PTS
    // Every timed PTS and DTS is a value; every interval between PCRs too.
    const pid_state &v = c.s->pids[VIDEO];
    EXPECT_EQ(plot_find(g, SERIES_PTS, VIDEO)->values, v.pts_pcr.count);
    EXPECT_EQ(plot_find(g, SERIES_DTS, VIDEO)->values, v.dts_count);
    EXPECT_EQ(plot_find(g, SERIES_PCR_INTERVAL, VIDEO)->values, v.pcr_count - 1);
    EXPECT_EQ(plot_find(g, SERIES_PCR_ARRIVAL, VIDEO), nullptr);  // no arrival times
    EXPECT_EQ(g.bitrate.values, v.bitrate.count);
    // A DTS is never after its PTS: its column minimum is below the PTS's.
    float pts_min = 3e38f, dts_min = 3e38f;
    for (const plot_column &col : plot_find(g, SERIES_PTS, VIDEO)->columns[AXIS_TIME])
        pts_min = std::fmin(pts_min, col.min);
    for (const plot_column &col : plot_find(g, SERIES_DTS, VIDEO)->columns[AXIS_TIME])
        dts_min = std::fmin(dts_min, col.min);
    EXPECT_FLOAT_EQ(pts_min, float(v.pts_pcr.min / double(MS)));
    EXPECT_LT(dts_min, pts_min);
    EXPECT_EQ(plot_drawn_axis(*c.s), AXIS_TIME);
}

TEST(plot_series, pids_past_the_cap_are_counted_not_drawn)
{
    checked c(many_pcr_pids());
    const plot_state &g = c.plot();
    EXPECT_EQ(g.pcr_count, PLOT_PCR_SERIES);
    EXPECT_EQ(g.pcr_left_out, 40 - PLOT_PCR_SERIES);
    EXPECT_NE(plot_find(g, SERIES_PCR_INTERVAL, 0x200 + PLOT_PCR_SERIES - 1), nullptr);
    EXPECT_EQ(plot_find(g, SERIES_PCR_INTERVAL, 0x200 + PLOT_PCR_SERIES), nullptr);
    const plot_series *first = plot_find(g, SERIES_PCR_INTERVAL, 0x200);
    std::vector<unsigned> used = used_columns(first->columns[AXIS_OFFSET]);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_FLOAT_EQ(first->columns[AXIS_OFFSET][used[0]].max, 40.0f);
    EXPECT_EQ(used[0], c.column(AXIS_OFFSET, std::int64_t(offset_of(40))));
}

// --- Against arrival ----------------------------------------------------------

constexpr std::int64_t NS_PER_MS = 1'000'000;
constexpr std::int64_t CAPTURE_START_NS = 1'700'000'000'000'000'000;  // a CLOCK_REALTIME of 2023

// A PCR PID of a feed: its encoder's clock ahead of arrival by ppm, its
// PCRs phase_ms after each step of the feed.
struct pcr_clock {
    std::uint16_t pid, pmt_pid;
    double ppm;
    std::int64_t phase_ms;
};

// A feed with a program per clock: PAT and PMTs first, then a PCR of each
// clock every 30 ms of arrival, each PCR late or early by jitter_ns in the
// order +, -, -, + (which leaves the fitted slope as it was).
struct arrival_plan {
    std::vector<pcr_clock> clocks;
    int steps;
    std::int64_t jitter_ns = 300'000;
};

struct arrival_feed {
    std::vector<bytes> packets;
    std::vector<std::int64_t> arrival_ns;  // of each packet
};

arrival_feed build_arrival_feed(const arrival_plan &plan)
{
    constexpr std::int64_t STEP_MS = 30;
    constexpr std::int64_t FIRST_PCR = 100 * 27'000'000LL;
    arrival_feed feed;
    auto put = [&](const bytes &packet, std::int64_t at_ns) {
        feed.packets.push_back(packet);
        feed.arrival_ns.push_back(CAPTURE_START_NS + at_ns);
    };
    std::vector<std::pair<std::uint16_t, std::uint16_t>> programs;
    for (std::size_t c = 0; c < plan.clocks.size(); ++c)
        programs.push_back({std::uint16_t(c + 1), plan.clocks[c].pmt_pid});
    section_fields pat;
    pat.body = pat_body(programs);
    put(section_packets(0, {long_section(pat)}), 0);
    for (std::size_t c = 0; c < plan.clocks.size(); ++c) {
        section_fields pmt;
        pmt.table_id = 0x02;
        pmt.table_id_extension = std::uint16_t(c + 1);
        pmt.body = pmt_body(plan.clocks[c].pid, {});
        put(section_packets(plan.clocks[c].pmt_pid, {long_section(pmt)}), 0);
    }
    const std::int64_t pattern[4] = {plan.jitter_ns, -plan.jitter_ns, -plan.jitter_ns, plan.jitter_ns};
    for (int k = 0; k < plan.steps; ++k) {
        const std::int64_t nominal_ns = k * STEP_MS * NS_PER_MS;
        for (const pcr_clock &c : plan.clocks) {
            const std::int64_t pcr = FIRST_PCR + std::llround(double(nominal_ns) * 0.027 * (1 + c.ppm * 1e-6));
            const bytes packet =
                pcr_packet({.pid = c.pid, .base = std::uint64_t(pcr / 300), .extension = std::uint16_t(pcr % 300)});
            put(packet, NS_PER_MS + nominal_ns + c.phase_ms * NS_PER_MS + pattern[k % 4]);
        }
    }
    return feed;
}

// What the series of a PID must hold: each residual that its PCRs give
// against arrival (pcr_arrival_add, whose values arrival_figures_test
// checks), at the stream time and offset of its PCR, in the columns of the
// final grid.
struct expected_series {
    std::uint64_t values = 0;
    std::vector<plot_column> columns[AXIS_COUNT];
};

expected_series residuals_of(const arrival_feed &feed, std::uint16_t pid, const plot_state &g)
{
    expected_series e;
    for (auto &columns : e.columns)
        columns.assign(PLOT_COLUMNS, plot_column{3e38f, -3e38f});
    pcr_arrival a;
    pcr_arrival_reset(a);
    std::int64_t first_pcr = -1;
    for (std::size_t i = 0; i < feed.packets.size(); ++i) {
        const bytes &p = feed.packets[i];
        if (pid_of(p) != pid || !has_pcr(p))
            continue;
        first_pcr = first_pcr < 0 ? pcr_of(p) : first_pcr;
        double r = 0;
        if (!pcr_arrival_add(a, pcr_of(p), false, feed.arrival_ns[i] - feed.arrival_ns[0], 0, &r))
            continue;
        ++e.values;
        const std::int64_t x[AXIS_COUNT] = {pcr_of(p) - first_pcr, std::int64_t(offset_of(i))};
        for (unsigned axis = 0; axis < AXIS_COUNT; ++axis) {
            plot_column &c = e.columns[axis][std::size_t(x[axis] / g.grids[axis].width)];
            c.min = std::fmin(c.min, float(r));
            c.max = std::fmax(c.max, float(r));
        }
    }
    return e;
}

struct arrival_case {
    const char *name;
    arrival_plan plan;
    bool arrival_times;
    std::vector<std::uint16_t> with_series;  // PIDs that get one, in this order
};

// The clocks of a step in the order of their phase, so that arrival never
// goes back.
const pcr_clock CLOCK_A{0x100, 0x1000, 20, 0};

const arrival_case ARRIVAL_CASES[] = {
    {"one PCR PID, 30 s", {.clocks = {CLOCK_A}, .steps = 1000}, true, {0x100}},
    // The higher PID first: its series is the first, and no residual of
    // one goes to the other.
    {"two PCR PIDs, 30 s, each its own residuals",
     {.clocks = {{0x200, 0x1001, -5, 0}, {0x100, 0x1000, 20, 15}}, .steps = 1000}, true, {0x200, 0x100}},
    {"9.99 s: no PCR 10 s into its run", {.clocks = {CLOCK_A}, .steps = 334}, true, {}},
    {"no arrival times", {.clocks = {CLOCK_A}, .steps = 1000}, false, {}},
};

TEST(plot_series, residuals_against_arrival_per_pcr_pid_from_10_s_into_the_run)
{
    for (const arrival_case &k : ARRIVAL_CASES) {
        SCOPED_TRACE(k.name);
        const arrival_feed feed = build_arrival_feed(k.plan);
        checked c(feed.packets, k.arrival_times ? feed.arrival_ns : std::vector<std::int64_t>{});
        const plot_state &g = c.plot();
        ASSERT_EQ(g.arrival_count, k.with_series.size());
        EXPECT_EQ(g.arrival_left_out, 0u);
        for (std::size_t i = 0; i < k.with_series.size(); ++i)
            EXPECT_EQ(g.arrival[i].pid, k.with_series[i]) << i;
        for (const pcr_clock &clock : k.plan.clocks) {
            SCOPED_TRACE(clock.pid);
            const plot_series *series = plot_find(g, SERIES_PCR_ARRIVAL, clock.pid);
            // The interval series is there in every case, the residuals
            // only where some PCR is 10 s into its run.
            EXPECT_NE(plot_find(g, SERIES_PCR_INTERVAL, clock.pid), nullptr);
            if (k.with_series.empty()) {
                EXPECT_EQ(series, nullptr);
                continue;
            }
            ASSERT_NE(series, nullptr);
            EXPECT_EQ(series->kind, SERIES_PCR_ARRIVAL);
            const expected_series e = residuals_of(feed, clock.pid, g);
            EXPECT_EQ(series->values, e.values);
            EXPECT_EQ(series->values, c.s->pcr_arrivals[c.s->pids[clock.pid].clock].oj_count);
            for (unsigned axis = 0; axis < AXIS_COUNT; ++axis)
                for (unsigned col = 0; col < PLOT_COLUMNS; ++col) {
                    const plot_column &got = series->columns[axis][col], &want = e.columns[axis][col];
                    ASSERT_EQ(column_used(got), column_used(want)) << axis << " " << col;
                    if (column_used(want)) {
                        ASSERT_EQ(got.min, want.min) << axis << " " << col;
                        ASSERT_EQ(got.max, want.max) << axis << " " << col;
                    }
                }
            // What that means: nothing before 10 s of stream time, and the
            // jitter of +-0.3 ms around 0 with the slope taken out.
            const std::int64_t width = g.grids[AXIS_TIME].width;
            const std::vector<unsigned> used = used_columns(series->columns[AXIS_TIME]);
            ASSERT_FALSE(used.empty());
            EXPECT_GE(std::int64_t(used.front() + 1) * width, 10 * std::int64_t(27'000'000));
            float lo = 3e38f, hi = -3e38f;
            for (unsigned col : used) {
                lo = std::fmin(lo, series->columns[AXIS_TIME][col].min);
                hi = std::fmax(hi, series->columns[AXIS_TIME][col].max);
            }
            EXPECT_LT(lo, -0.29f);
            EXPECT_GT(lo, -0.31f);
            EXPECT_GT(hi, 0.29f);
            EXPECT_LT(hi, 0.31f);
        }
    }
}

}  // namespace
