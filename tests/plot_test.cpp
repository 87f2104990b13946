// The data that tscheck --svg draws from, tested as data: the columns keep
// every minimum and maximum whatever the length, and on streams made faulty
// by named operations (a PCR gap, a PTS gap, a lost packet) the point or
// mark is in the column where it belongs. The picture itself is tested in
// svg_option_test and svg_render_test.sh.
#include "checks.h"
#include "events.h"
#include "plot.h"
#include "setup.h"
#include "svg.h"
#include "packet_edit.h"
#include "ts_build.h"
#include "xml_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::int64_t MS = 27000;       // 27 MHz ticks

std::uint64_t offset_of(std::size_t index) { return index * PACKET; }

// The checks with the picture on, packet by packet, in one state that is
// given back whole at the end (the sanitizer pass looks for leaks).
struct checked {
    stream_state *s;
    explicit checked(const std::vector<bytes> &packets)
    {
        s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
        EXPECT_TRUE(stream_state_init(*s, 16));
        s->plot = plot_create();
        for (std::size_t i = 0; i < packets.size(); ++i) {
            s->bytes += PACKET;
            examine_packet(*s, packet_in{reinterpret_cast<const unsigned char *>(packets[i].data()), offset_of(i), offset_of(i), false, 0});
        }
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

TEST(plot_picture, stays_under_2_mb_with_every_series_and_column_full)
{
    // The most a picture can hold: every series there is, each column with
    // values far past the window on both sides, every check with events in
    // every other column, discontinuities in every column.
    stream_state *s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
    ASSERT_TRUE(stream_state_init(*s, 16));
    s->plot = plot_create();
    plot_state &g = *s->plot;
    auto fill = [&](plot_series &series, std::uint16_t pid, series_kind kind, std::uint8_t *slots,
                    unsigned index) {
        series.pid = pid;
        series.kind = kind;
        slots[pid] = std::uint8_t(index + 1);
        for (unsigned c = 0; c < PLOT_COLUMNS; ++c)
            for (float v : {-123456.7f, 33.3f, 987654.3f})
                plot_put(g, series, std::int64_t(c) * 1000000 + 1, std::int64_t(c) * 5000000 + 1, v);
    };
    for (unsigned i = 0; i < PLOT_PCR_SERIES; ++i, ++g.pcr_count)
        fill(g.pcr[i], std::uint16_t(0x100 + i), SERIES_PCR_INTERVAL, g.pcr_slot, i);
    for (unsigned i = 0; i < PLOT_PES_SERIES; ++i, ++g.pes_count)
        fill(g.pes[i], std::uint16_t(0x200 + i / 2), i % 2 ? SERIES_DTS : SERIES_PTS,
             i % 2 ? g.dts_slot : g.pts_slot, i);
    fill(g.bitrate, NO_PCR_PID, SERIES_BITRATE, g.pcr_slot, 0);
    g.pcr_slot[NO_PCR_PID] = 0;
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

    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    write_svg(*s, out);
    std::fclose(out);
    EXPECT_LT(size, std::size_t(2) << 20);
    EXPECT_EQ(xml_problem(std::string(text, size)), "");
    std::free(text);
    stream_state_free(*s);
    std::free(s);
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
    EXPECT_LE(marks[0], used[2]);
    EXPECT_GE(std::int64_t(marks[0] + 1) * width, std::int64_t(used[2]) * width - 80 * MS);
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
    std::uint16_t pids[PLOT_PCR_SERIES + PLOT_PES_SERIES];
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

}  // namespace
