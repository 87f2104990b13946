// Tests of the analysis layer's network figures (network.h): inter-arrival
// time, RTP sequence and jitter, MDI per RFC 4445 and the list of other
// flows. Feeds are built from named fields (segments of evenly spaced
// datagrams, or one datagram at a time); expected values are worked out by
// hand or, for the DF of large intervals, by a direct computation of every
// datagram's VB in the test.
#include "network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000'000'000;

std::unique_ptr<network_state> fresh_state()
{
    auto n = std::make_unique<network_state>();
    network_reset(*n);
    return n;
}

// One datagram of the selected flow as handed to network_datagram.
struct datagram {
    std::int64_t at_ns = 0;
    bool rtp = false;
    std::uint16_t sequence_number = 0;
    std::uint32_t rtp_timestamp = 0;
    unsigned ts_packets = 7;
    std::uint32_t ssrc = 0x5EED;
};

void feed(network_state &n, const datagram &d)
{
    network_datagram(n, d.at_ns, d.rtp, rtp_in{d.sequence_number, d.rtp_timestamp, d.ssrc}, d.ts_packets);
}

// count datagrams from from_ns on, spacing_ns apart. With rtp, sequence
// numbers run on from the previous segment's, seq_gap of them skipped
// before this segment. ts_lost >= 0: network_ts_lost(ts_lost) after the
// segment's first datagram.
struct segment {
    std::int64_t from_ns = 0;
    unsigned count = 1;
    std::int64_t spacing_ns = 0;
    unsigned ts_packets = 7;
    bool rtp = false;
    unsigned seq_gap = 0;
    int ts_lost = -1;
};

void feed_segments(network_state &n, const std::vector<segment> &segments)
{
    std::uint16_t seq = 0;
    for (const segment &g : segments) {
        seq = std::uint16_t(seq + g.seq_gap);
        for (unsigned i = 0; i < g.count; ++i) {
            feed(n, datagram{.at_ns = g.from_ns + std::int64_t(i) * g.spacing_ns,
                             .rtp = g.rtp,
                             .sequence_number = seq++,
                             .ts_packets = g.ts_packets});
            if (i == 0 && g.ts_lost >= 0)
                network_ts_lost(n, unsigned(g.ts_lost));
        }
    }
}

ip_endpoint ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port)
{
    ip_endpoint e{};
    e.family = 4;
    e.address[0] = a;
    e.address[1] = b;
    e.address[2] = c;
    e.address[3] = d;
    e.port = port;
    return e;
}

ip_endpoint ipv6(std::uint8_t first, std::uint8_t last, std::uint16_t port)
{
    ip_endpoint e{};
    e.family = 6;
    e.address[0] = first;
    e.address[15] = last;
    e.port = port;
    return e;
}

// --- MDI ---------------------------------------------------------------------

// 7 TS packets (1316 bytes) per datagram unless said otherwise; 100 of them
// evenly over a second give MR = 131600 bytes/s and DF = 1316 / 131600 s.
struct mdi_case {
    const char *name;
    std::vector<segment> feed;
    std::uint64_t intervals;
    std::uint64_t df_intervals;
    double df_min, df_mean, df_max;
    std::uint64_t mlr_max, lost_ts_packets;
};

TEST(network_figures, mdi_intervals_df_and_mlr)
{
    const mdi_case cases[] = {
        {"constant rate: DF is one datagram's worth",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 2 * S}},
         2, 2, 10, 10, 10, 0, 0},
        {"a burst at the interval's start holds the whole second",
         {{.from_ns = 0, .count = 50, .spacing_ns = 0},
          {.from_ns = S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 2 * S}},
         2, 2, 10, 505, 1000, 0, 0},
        // m at 0, then 49 m at 0.5 s: min VB_pre -24 m, max VB_post 25 m, MR 50 m/s.
        {"a burst in the middle of the interval",
         {{.from_ns = 0}, {.from_ns = S / 2, .count = 49, .spacing_ns = 0}, {.from_ns = S}},
         1, 1, 980, 980, 980, 0, 0},
        // A step over 1 s breaks: the interval it falls in is dropped,
        // partial, and the next starts at the datagram after the step.
        {"a pause just over 1 s restarts the intervals",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 2 * S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 3 * S}},
         1, 1, 10, 10, 10, 0, 0},
        // One datagram alone in its interval: VB goes from -M T to M - M T.
        {"a pause of exactly 1 s is no break",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 990 * MS + S},
          {.from_ns = 2 * S + S / 2}},
         2, 2, 10, 505, 1000, 0, 0},
        {"arrival an hour ahead: the intervals of the good datagrams only",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 3600 * S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 3601 * S}},
         2, 2, 10, 10, 10, 0, 0},
        {"arrival decades ahead",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 1'000'000'000 * S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 1'000'000'001 * S}},
         1, 1, 10, 10, 10, 0, 0},
        // Stamps of 2023, one of 1970 in the middle: two breaks around it.
        {"one datagram decades back: the intervals of the others only",
         {{.from_ns = 1'700'000'000 * S, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 1'700'000'001 * S, .count = 50, .spacing_ns = 10 * MS},
          {.from_ns = 0},
          {.from_ns = 1'700'000'002 * S, .count = 200, .spacing_ns = 10 * MS},
          {.from_ns = 1'700'000'004 * S}},
         3, 3, 10, 10, 10, 0, 0},
        // Losses of the interval a break drops go with it.
        {"a break drops the losses of its partial interval",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS, .rtp = true},
          {.from_ns = S, .count = 50, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 2},
          {.from_ns = 5 * S, .count = 100, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 1},
          {.from_ns = 6 * S, .rtp = true}},
         2, 2, 10, 10, 10, 7, 7},
        {"the partial last interval and its losses do not count",
         {{.from_ns = 0, .count = 120, .spacing_ns = 10 * MS, .rtp = true},
          {.from_ns = 1200 * MS, .count = 30, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 5}},
         1, 1, 10, 10, 10, 0, 0},
        // Interval 0: one number missing (7 TS packets), then three (21).
        // Interval 1: one (7), counted where the gap ends.
        {"MLR from RTP sequence gaps",
         {{.from_ns = 0, .count = 30, .spacing_ns = 10 * MS, .rtp = true},
          {.from_ns = 300 * MS, .count = 30, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 1},
          {.from_ns = 600 * MS, .count = 40, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 3},
          {.from_ns = S, .count = 100, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 1},
          {.from_ns = 2 * S, .rtp = true}},
         2, 2, 10, 10, 10, 28, 35},
        {"a gap ending at a datagram of 2 TS packets counts 2 per number",
         {{.from_ns = 0, .count = 5, .spacing_ns = 100 * MS, .ts_packets = 2, .rtp = true},
          {.from_ns = 500 * MS, .count = 5, .spacing_ns = 100 * MS, .ts_packets = 2, .rtp = true,
           .seq_gap = 4},
          {.from_ns = S, .ts_packets = 2, .rtp = true}},
         1, 1, 100, 100, 100, 8, 8},
        {"MLR from continuity gaps without RTP, a repeat adding 0",
         {{.from_ns = 0, .count = 50, .spacing_ns = 10 * MS},
          {.from_ns = 500 * MS, .count = 50, .spacing_ns = 10 * MS, .ts_lost = 3},
          {.from_ns = S, .count = 50, .spacing_ns = 10 * MS, .ts_lost = 0},
          {.from_ns = 1500 * MS, .count = 50, .spacing_ns = 10 * MS, .ts_lost = 5},
          {.from_ns = 2 * S}},
         2, 2, 10, 10, 10, 5, 8},
        {"continuity gaps in RTP datagrams are left to the sequence numbers",
         {{.from_ns = 0, .count = 50, .spacing_ns = 10 * MS, .rtp = true},
          {.from_ns = 500 * MS, .count = 50, .spacing_ns = 10 * MS, .rtp = true, .ts_lost = 4},
          {.from_ns = S, .rtp = true}},
         1, 1, 10, 10, 10, 0, 0},
        {"datagrams without TS packets give no DF",
         {{.from_ns = 0, .count = 10, .spacing_ns = 100 * MS, .ts_packets = 0},
          {.from_ns = S, .ts_packets = 0}},
         1, 0, 0, 0, 0, 0, 0},
        // Stamps 0 to 1.49 s, then 1.1 s on: the step back drops the
        // interval from 1 s, and the next starts at 1.1 s.
        {"a step back of the clock restarts the intervals",
         {{.from_ns = 0, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = S, .count = 50, .spacing_ns = 10 * MS},
          {.from_ns = S + 100 * MS, .count = 100, .spacing_ns = 10 * MS},
          {.from_ns = 2 * S + 100 * MS}},
         2, 2, 10, 10, 10, 0, 0},
    };
    for (const mdi_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto n = fresh_state();
        feed_segments(*n, c.feed);
        network_end(*n);
        const ms_figures df = df_ms(*n);
        EXPECT_EQ(n->mdi.intervals, c.intervals);
        EXPECT_EQ(n->mdi.whole_interval, c.intervals > 0);
        EXPECT_EQ(n->mdi.df_intervals, c.df_intervals);
        EXPECT_EQ(df.min, c.df_min);
        EXPECT_EQ(df.mean, c.df_mean);
        EXPECT_EQ(df.max, c.df_max);
        EXPECT_EQ(n->mdi.mlr_max, c.mlr_max);
        EXPECT_EQ(n->mdi.lost_ts_packets, c.lost_ts_packets);
    }
}

TEST(network_figures, no_whole_interval)
{
    auto n = fresh_state();
    feed_segments(*n, {{.from_ns = 0, .count = 99, .spacing_ns = 10 * MS}});
    network_end(*n);
    EXPECT_FALSE(n->mdi.whole_interval);
    EXPECT_EQ(n->mdi.intervals, 0u);
    EXPECT_EQ(n->mdi.df_intervals, 0u);
}

// The DF of one interval by its definition, from every datagram's
// arrival (ns from the interval's start) and TS packets.
double reference_df_ms(const std::vector<std::int64_t> &t, const std::vector<unsigned> &ts_packets)
{
    __extension__ typedef __int128 wide;
    std::uint64_t media = 0;
    for (unsigned k : ts_packets)
        media += std::uint64_t{188} * k;
    // VB scaled by 1e9: bytes * 1e9 - (media per second) * T in ns.
    wide min_pre = 0, max_post = 0;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const wide pre = wide(before) * 1'000'000'000 - wide(media) * t[i];
        const wide post = pre + wide(std::uint64_t{188} * ts_packets[i]) * 1'000'000'000;
        if (i == 0 || pre < min_pre)
            min_pre = pre;
        if (i == 0 || post > max_post)
            max_post = post;
        before += std::uint64_t{188} * ts_packets[i];
    }
    return double(max_post - min_pre) / (double(media) * 1e6);
}

// Deterministic pseudo-random numbers.
std::uint32_t next_random(std::uint64_t &state)
{
    state = state * 6364136223846793005u + 1442695040888963407u;
    return std::uint32_t(state >> 33);
}

enum arrival_shape { SHAPE_SLOWING, SHAPE_SPEEDING, SHAPE_SLOWING_NOISY, SHAPE_RANDOM };

struct large_interval_case {
    const char *name;
    arrival_shape shape;
    unsigned datagrams;
    bool overflows;  // a hull needs more than MDI_HULL_POINTS points
};

// Arrival times in [0, 1 s) and TS packet counts of one interval.
void make_interval(const large_interval_case &c, std::vector<std::int64_t> &t,
                   std::vector<unsigned> &k)
{
    std::uint64_t random = 12345;
    const std::int64_t n = c.datagrams;
    const std::int64_t scale = 900'000'000 / (n * n);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t at = 0;
        unsigned packets = 7;
        switch (c.shape) {
        case SHAPE_SLOWING:  // gaps grow: (T, B + m) is concave, all on the upper hull
            at = scale * i * i;
            break;
        case SHAPE_SPEEDING:  // gaps shrink: (T, B) is convex, all on the lower hull
            at = 900'000'000 - scale * (n - 1 - i) * (n - 1 - i);
            break;
        case SHAPE_SLOWING_NOISY: {
            // Gap k (40 + i) * 5 ns plus noise below 5 k for k packets: the
            // bytes per ns still fall from each gap to the next, so every
            // point stays on the upper hull.
            packets = 1 + next_random(random) % 7;
            const std::int64_t gap = packets * (40 + i) * 5 + next_random(random) % (5 * packets);
            at = t.empty() ? 0 : t.back() + gap;
            break;
        }
        case SHAPE_RANDOM:
            at = i * (990'000'000 / n) + next_random(random) % 3'000'000;
            packets = 1 + next_random(random) % 7;
            break;
        }
        if (!t.empty() && at < t.back())
            at = t.back();
        t.push_back(at);
        k.push_back(packets);
    }
    // The interval starts at its first datagram.
    const std::int64_t first = t.front();
    for (std::int64_t &at : t)
        at -= first;
}

TEST(network_figures, df_of_large_intervals_against_the_definition)
{
    const large_interval_case cases[] = {
        {"arrivals slowing down", SHAPE_SLOWING, 6000, true},
        {"arrivals speeding up", SHAPE_SPEEDING, 6000, true},
        {"arrivals slowing down, with noise and mixed sizes", SHAPE_SLOWING_NOISY, 8000, true},
        {"arrivals at random around a constant rate", SHAPE_RANDOM, 20000, false},
    };
    const double bound_ms = double(MDI_CELL_NS) / 1e6;
    for (const large_interval_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> t;
        std::vector<unsigned> k;
        make_interval(c, t, k);
        ASSERT_LT(t.back(), S);
        auto n = fresh_state();
        for (std::size_t i = 0; i < t.size(); ++i)
            feed(*n, datagram{.at_ns = t[i], .ts_packets = k[i]});
        EXPECT_EQ(n->open.post.cells || n->open.pre.cells, c.overflows);
        feed(*n, datagram{.at_ns = S});
        const double expected = reference_df_ms(t, k);
        const double got = df_ms(*n).max;
        ASSERT_EQ(n->mdi.df_intervals, 1u);
        if (c.overflows) {
            EXPECT_LT(std::fabs(got - expected), bound_ms);
            std::printf("%s: DF %.6f ms, by definition %.6f ms\n", c.name, got, expected);
        } else {
            EXPECT_EQ(got, expected);
        }
        // The next interval starts exact again.
        EXPECT_FALSE(n->open.post.cells);
        EXPECT_FALSE(n->open.pre.cells);
        EXPECT_EQ(n->open.post.size, 1u);
    }
}

// Random schedules of a few seconds: runs of evenly spaced datagrams (every
// point on one line, where the chains pop and keep on ties), bursts under
// one stamp (equal x), gaps small and large, and 0 to 7 TS packets a
// datagram, now and then far more. Fewer than MDI_HULL_POINTS datagrams in all, so no hull can
// overflow: each interval's DF must be the definition's, to the bit.
TEST(network_figures, df_of_random_schedules_against_the_definition)
{
    constexpr unsigned SCHEDULES = 300, DATAGRAMS = 4000;
    std::uint64_t random = 2026;
    unsigned compared = 0;
    for (unsigned schedule = 0; schedule < SCHEDULES; ++schedule) {
        SCOPED_TRACE(schedule);
        auto n = fresh_state();
        std::int64_t at = std::int64_t(next_random(random)) * 1000;  // anywhere in 36 minutes
        std::int64_t start = 0;  // of the open interval: the first datagram's
        std::vector<std::int64_t> t;
        std::vector<unsigned> k;
        unsigned run = 0, packets = 7;
        std::int64_t gap = 0;
        for (unsigned i = 0; i < DATAGRAMS; ++i) {
            if (run == 0) {  // a new run: how its gaps and sizes go
                run = 1 + next_random(random) % 200;
                const unsigned kind = next_random(random) % 4;
                gap = kind == 0 ? 0 : kind == 1 ? next_random(random) % 100'000
                                                : next_random(random) % 4'000'000;
                packets = next_random(random) % 9 == 0 ? 0 : 1 + next_random(random) % 7;
            }
            --run;
            const bool even = gap == 0 || next_random(random) % 2 == 0;
            at += even ? gap : next_random(random) % (2 * gap + 1);
            if (next_random(random) % 500 == 0)
                at += 200'000'000 + next_random(random) % 700'000'000;  // a pause under 1 s
            unsigned m = even ? packets : next_random(random) % 8;
            if (next_random(random) % 300 == 0)
                m = 40'000'000;  // 7.5 GB: media bytes past 32 bits, products past 64
            if (i == 0)
                start = at;
            if (at - start >= S) {  // the interval before closes, whole
                const std::uint64_t intervals = n->mdi.intervals, dfs = n->mdi.df_intervals;
                feed(*n, datagram{.at_ns = at, .ts_packets = m});
                ASSERT_EQ(n->mdi.intervals, intervals + 1);
                const bool media = std::any_of(k.begin(), k.end(), [](unsigned p) { return p > 0; });
                ASSERT_EQ(n->mdi.df_intervals, dfs + (media ? 1 : 0));
                if (media) {
                    EXPECT_EQ(n->mdi.last_df_ms, reference_df_ms(t, k));
                    ++compared;
                }
                start += S;
                t.clear();
                k.clear();
            } else {
                feed(*n, datagram{.at_ns = at, .ts_packets = m});
            }
            t.push_back(at - start);
            k.push_back(m);
        }
        EXPECT_FALSE(n->open.post.cells || n->open.pre.cells);
    }
    EXPECT_GT(compared, SCHEDULES);
}

// --- RTP sequence ----------------------------------------------------------

constexpr std::uint32_t SSRC_A = 0x5EED, SSRC_B = 0xB0B0, SSRC_C = 0xC0C0;

struct sequence_case {
    const char *name;
    std::vector<std::uint16_t> sequence_numbers;
    std::uint64_t lost, duplicates, reordered;
    std::uint64_t restarts = 0;
    std::vector<std::uint32_t> ssrcs = {};  // of each datagram; SSRC_A when empty
};

TEST(network_figures, rtp_sequence)
{
    const sequence_case cases[] = {
        {"in order", {100, 101, 102, 103, 104, 105}, 0, 0, 0},
        {"wrap at 65535", {65533, 65534, 65535, 0, 1, 2}, 0, 0, 0},
        {"loss across the wrap", {65534, 65535, 2, 3}, 2, 0, 0},
        {"drops", {0, 1, 2, 5, 6, 10}, 5, 0, 0},
        {"duplicates", {0, 1, 1, 2, 2, 2}, 0, 3, 0},
        {"reordered", {0, 2, 1, 3, 5, 4}, 0, 0, 2},
        {"lost, then late", {0, 1, 3, 4, 2}, 0, 0, 1},
        {"an old one again: late, and lost never below 0", {0, 1, 2, 3, 1}, 0, 0, 1},
        {"a step of 32767 is forward", {0, 32767}, 32766, 0, 0},
        {"a step of 32768 is far behind: a stray when not followed on", {0, 32768, 1}, 0, 0, 1},
        {"steps of 30000 over five wraps",
         {0, 30000, 60000, 24464, 54464, 18928, 48928, 13392, 43392, 7856, 37856},
         299990, 0, 0},
        // RFC 3550 A.1: two in sequence after a jump are a new sequence.
        {"a restart far behind", {30000, 30001, 30002, 30003, 100, 101, 102, 103}, 0, 0, 0, 1},
        {"a restart far behind, then a loss", {1000, 1001, 1002, 50, 51, 53, 54}, 1, 0, 0, 1},
        {"late by 100 is reordering, never a restart", {200, 201, 202, 102, 103, 203}, 0, 0, 2},
        {"one far behind, not followed on: a stray", {0, 1, 2, 3, 40000, 4, 5}, 0, 0, 1},
        {"held at the end: not counted until the next tells", {0, 1, 2, 40000}, 0, 0, 0},
        {"a new SSRC numbering on", {0, 1, 2, 3, 4, 5}, 0, 0, 0, 1,
         {SSRC_A, SSRC_A, SSRC_A, SSRC_B, SSRC_B, SSRC_B}},
        {"a new SSRC ahead: no loss", {0, 1, 2, 20000, 20001, 20002}, 0, 0, 0, 1,
         {SSRC_A, SSRC_A, SSRC_A, SSRC_B, SSRC_B, SSRC_B}},
        {"one datagram of another SSRC: a stray", {0, 1, 2, 500, 3, 4}, 0, 0, 1, 0,
         {SSRC_A, SSRC_A, SSRC_A, SSRC_B, SSRC_A, SSRC_A}},
        {"two restarts", {10, 11, 50000, 50001, 5, 6}, 0, 0, 0, 2,
         {SSRC_A, SSRC_A, SSRC_B, SSRC_B, SSRC_C, SSRC_C}},
        {"losses before and after a restart add up", {0, 2, 3, 60000, 60001, 60004}, 3, 0, 0, 1},
    };
    for (const sequence_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto n = fresh_state();
        std::int64_t at = 0;
        std::uint64_t reordered = 0, restarts = 0;
        for (std::size_t i = 0; i < c.sequence_numbers.size(); ++i) {
            feed(*n, datagram{.at_ns = at, .rtp = true, .sequence_number = c.sequence_numbers[i],
                              .ssrc = c.ssrcs.empty() ? SSRC_A : c.ssrcs[i]});
            // Scraped after any datagram, no counter has fallen.
            EXPECT_GE(n->rtp_seq.reordered, reordered) << "datagram " << i;
            EXPECT_GE(n->rtp_seq.restarts, restarts) << "datagram " << i;
            reordered = n->rtp_seq.reordered;
            restarts = n->rtp_seq.restarts;
            // Non-RTP datagrams of the flow leave the sequence alone.
            feed(*n, datagram{.at_ns = at + MS, .sequence_number = 999});
            at += 20 * MS;
        }
        EXPECT_TRUE(n->rtp_seq.any);
        EXPECT_EQ(rtp_lost(*n), c.lost);
        EXPECT_EQ(n->rtp_seq.duplicates, c.duplicates);
        EXPECT_EQ(n->rtp_seq.reordered, c.reordered);
        EXPECT_EQ(n->rtp_seq.restarts, c.restarts);
    }
}

// --- RTP jitter ------------------------------------------------------------

// 20 ms of media per datagram: 1800 ticks of 90 kHz.
constexpr std::int64_t PERIOD_NS = 20 * MS;
constexpr std::uint32_t PERIOD_TICKS = 1800;

struct jitter_case {
    const char *name;
    datagram (*make)(unsigned i);
    unsigned datagrams;
    double (*abs_d)(unsigned i);  // |D| between datagrams i - 1 and i, worked out by hand
};

TEST(network_figures, rtp_jitter)
{
    const jitter_case cases[] = {
        {"a constant feed",
         [](unsigned i) {
             return datagram{.at_ns = i * PERIOD_NS, .rtp = true,
                             .sequence_number = std::uint16_t(i),
                             .rtp_timestamp = 5000 + i * PERIOD_TICKS};
         },
         200, [](unsigned) { return 0.0; }},
        {"a constant feed across the timestamp's wrap",
         [](unsigned i) {
             return datagram{.at_ns = i * PERIOD_NS, .rtp = true,
                             .sequence_number = std::uint16_t(i),
                             .rtp_timestamp = 0u - 5 * PERIOD_TICKS + i * PERIOD_TICKS};
         },
         10, [](unsigned) { return 0.0; }},
        // Delays of +300 us and -300 us in turn: each D is 600 us, 54 ticks.
        {"delay alternating by 300 us either way",
         [](unsigned i) {
             const std::int64_t delay = i % 2 == 0 ? 300'000 : -300'000;
             return datagram{.at_ns = 1 * S + i * PERIOD_NS + delay, .rtp = true,
                             .sequence_number = std::uint16_t(i),
                             .rtp_timestamp = i * PERIOD_TICKS};
         },
         300, [](unsigned) { return 54.0; }},
        // Datagram 5 delayed by 1 ms: D = +90 ticks into it, -90 out of it.
        {"one datagram 1 ms late",
         [](unsigned i) {
             return datagram{.at_ns = i * PERIOD_NS + (i == 5 ? MS : 0), .rtp = true,
                             .sequence_number = std::uint16_t(i),
                             .rtp_timestamp = i * PERIOD_TICKS};
         },
         40, [](unsigned i) { return i == 5 || i == 6 ? 90.0 : 0.0; }},
        // Datagram 5 is a copy of 4 (same number and timestamp) in the next
        // slot; those after it run one slot late: only D into the copy, 1800.
        {"a duplicate counts",
         [](unsigned i) {
             const unsigned media = i <= 4 ? i : i - 1;
             return datagram{.at_ns = i * PERIOD_NS, .rtp = true,
                             .sequence_number = std::uint16_t(media),
                             .rtp_timestamp = media * PERIOD_TICKS};
         },
         20, [](unsigned i) { return i == 5 ? 1800.0 : 0.0; }},
        // A sender that restarts with new numbers and timestamps: no D
        // across the restart, none into the datagram held on probation.
        {"a restart",
         [](unsigned i) {
             const bool after = i >= 10;
             return datagram{.at_ns = i * PERIOD_NS, .rtp = true,
                             .sequence_number = std::uint16_t(after ? 40000 + i : i),
                             .rtp_timestamp = (after ? 777777u : 0u) + i * PERIOD_TICKS};
         },
         20, [](unsigned) { return 0.0; }},
        // Numbers 0 1 3 2 4, one per slot: D against the previous in
        // arrival order, 1800 - (S_i - S_i-1).
        {"a swapped pair",
         [](unsigned i) {
             const unsigned order[] = {0, 1, 3, 2, 4};
             const unsigned media = order[i];
             return datagram{.at_ns = i * PERIOD_NS, .rtp = true,
                             .sequence_number = std::uint16_t(media),
                             .rtp_timestamp = media * PERIOD_TICKS};
         },
         5, [](unsigned i) { return i == 2 || i == 4 ? 1800.0 : i == 3 ? 3600.0 : 0.0; }},
    };
    for (const jitter_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto n = fresh_state();
        double j = 0, j_max = 0;
        for (unsigned i = 0; i < c.datagrams; ++i) {
            feed(*n, c.make(i));
            if (i > 0) {
                j += (c.abs_d(i) - j) / 16.0;  // RFC 3550, section 6.4.1
                j_max = std::max(j_max, j);
            }
        }
        EXPECT_EQ(rtp_jitter_ms_max(*n), j_max / 90.0);
    }
}

TEST(network_figures, alternating_jitter_approaches_the_delay_step)
{
    // J after k steps of |D| = 54 is 54 (1 - (15/16)^k).
    auto n = fresh_state();
    constexpr unsigned datagrams = 60;
    for (unsigned i = 0; i < datagrams; ++i)
        feed(*n, datagram{.at_ns = i * PERIOD_NS + (i % 2 == 0 ? 300'000 : -300'000) + S,
                          .rtp = true,
                          .sequence_number = std::uint16_t(i),
                          .rtp_timestamp = i * PERIOD_TICKS});
    EXPECT_NEAR(rtp_jitter_ms_max(*n), 54 * (1 - std::pow(15.0 / 16, datagrams - 1)) / 90, 1e-12);
}

// --- Inter-arrival time and counts ------------------------------------------

struct iat_case {
    const char *name;
    std::vector<std::int64_t> at_ns;
    std::uint64_t samples;
    double min, mean, max;
};

TEST(network_figures, inter_arrival_time)
{
    const iat_case cases[] = {
        {"constant", {0, 10 * MS, 20 * MS, 30 * MS, 40 * MS}, 4, 10, 10, 10},
        {"varying", {0, 5 * MS, 20 * MS, 21 * MS}, 3, 1, 7, 15},
        {"equal stamps", {7 * S, 7 * S, 7 * S}, 2, 0, 0, 0},
        {"a step back is not sampled", {0, 10 * MS, 4 * MS, 14 * MS}, 2, 10, 10, 10},
        {"a step of 1 s is sampled, over 1 s not", {0, S, 2 * S + 1, 2 * S + 1 + 3 * MS}, 2, 3, 501.5, 1000},
        {"one stamp an hour ahead", {0, 10 * MS, 3600 * S, 20 * MS, 30 * MS}, 2, 10, 10, 10},
        {"one stamp of 1970 among stamps of 2023",
         {1'700'000'000 * S, 1'700'000'000 * S + 10 * MS, 0, 1'700'000'000 * S + 20 * MS}, 1, 10, 10, 10},
        {"one datagram gives no step", {5 * MS}, 0, 0, 0, 0},
    };
    for (const iat_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto n = fresh_state();
        for (std::int64_t at : c.at_ns)
            feed(*n, datagram{.at_ns = at});
        const ms_figures iat = iat_ms(*n);
        EXPECT_EQ(n->iat.samples, c.samples);
        EXPECT_EQ(iat.min, c.min);
        EXPECT_EQ(iat.mean, c.mean);
        EXPECT_EQ(iat.max, c.max);
    }
}

TEST(network_figures, datagram_counts)
{
    auto n = fresh_state();
    const unsigned packets[] = {7, 3, 0, 7, 5};
    std::int64_t at = 0;
    for (unsigned k : packets)
        feed(*n, datagram{.at_ns = at += MS, .ts_packets = k});
    EXPECT_EQ(n->datagrams, 5u);
    EXPECT_EQ(n->ts_packets, 22u);
    EXPECT_EQ(n->ts_per_datagram_min, 0u);
    EXPECT_EQ(n->ts_per_datagram_max, 7u);
    EXPECT_FALSE(n->rtp_seq.any);
    EXPECT_EQ(rtp_lost(*n), 0u);
}

TEST(network_figures, reset_forgets_the_previous_flow)
{
    const std::vector<segment> first = {
        {.from_ns = 50 * S, .count = 300, .spacing_ns = 10 * MS, .rtp = true},
        {.from_ns = 53 * S, .count = 50, .spacing_ns = 1 * MS, .rtp = true, .seq_gap = 9}};
    const std::vector<segment> second = {
        {.from_ns = 0, .count = 100, .spacing_ns = 10 * MS, .rtp = true, .seq_gap = 3},
        {.from_ns = S, .rtp = true}};
    auto used = fresh_state();
    feed_segments(*used, first);
    network_other_flow(*used, ipv4(10, 0, 0, 1, 5000));
    network_reset(*used);
    feed_segments(*used, second);
    auto clean = fresh_state();
    feed_segments(*clean, second);
    EXPECT_EQ(used->datagrams, clean->datagrams);
    EXPECT_EQ(used->other_flows_listed, 0u);
    EXPECT_EQ(used->iat.min_ns, clean->iat.min_ns);
    EXPECT_EQ(used->iat.max_ns, clean->iat.max_ns);
    EXPECT_EQ(rtp_lost(*used), rtp_lost(*clean));
    EXPECT_EQ(rtp_jitter_ms_max(*used), rtp_jitter_ms_max(*clean));
    EXPECT_EQ(used->mdi.intervals, 1u);
    EXPECT_EQ(df_ms(*used).max, df_ms(*clean).max);
    EXPECT_EQ(used->mdi.lost_ts_packets, 0u);
}

// --- Other flows -----------------------------------------------------------

TEST(network_figures, other_flows_past_the_list)
{
    constexpr unsigned flows = OTHER_FLOWS_MAX + 6;
    auto n = fresh_state();
    for (unsigned pass = 0; pass < 2; ++pass)
        for (unsigned i = 0; i < flows; ++i)
            network_other_flow(*n, ipv4(10, 0, std::uint8_t(i / 10), std::uint8_t(i), std::uint16_t(5000 + i)));
    ASSERT_EQ(n->other_flows_listed, OTHER_FLOWS_MAX);
    EXPECT_EQ(n->other_flows_not_listed, 12u);
    for (unsigned i = 0; i < OTHER_FLOWS_MAX; ++i) {
        SCOPED_TRACE(i);
        const other_flow &f = n->other_flows[i];
        EXPECT_EQ(f.flow.family, 4);
        EXPECT_EQ(f.flow.address[3], i);
        EXPECT_EQ(f.flow.port, 5000 + i);
        EXPECT_EQ(f.datagrams, 2u);
    }
}

struct flow_pair_case {
    const char *name;
    ip_endpoint a, b;
    bool same;
};

ip_endpoint with_unused_bytes(ip_endpoint e)
{
    std::memset(e.address + 4, 0xa5, sizeof e.address - 4);
    return e;
}

TEST(network_figures, what_makes_a_flow)
{
    const flow_pair_case cases[] = {
        {"same address and port", ipv4(192, 0, 2, 1, 1234), ipv4(192, 0, 2, 1, 1234), true},
        {"IPv4 ignores the unused address bytes", ipv4(192, 0, 2, 1, 1234),
         with_unused_bytes(ipv4(192, 0, 2, 1, 1234)), true},
        {"other port", ipv4(192, 0, 2, 1, 1234), ipv4(192, 0, 2, 1, 1235), false},
        {"other address", ipv4(192, 0, 2, 1, 1234), ipv4(192, 0, 2, 2, 1234), false},
        {"IPv6 compares all 16 bytes", ipv6(0x20, 1, 1234), ipv6(0x20, 2, 1234), false},
        {"IPv4 and IPv6 differ", ipv4(0x20, 0, 0, 0, 1234), ipv6(0x20, 0, 1234), false},
    };
    for (const flow_pair_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto n = fresh_state();
        network_other_flow(*n, c.a);
        network_other_flow(*n, c.b);
        EXPECT_EQ(n->other_flows_listed, c.same ? 1u : 2u);
        EXPECT_EQ(n->other_flows[0].datagrams, c.same ? 2u : 1u);
    }
}

}  // namespace
