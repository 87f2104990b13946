// Tests of the analysis layer's PCR figures against the clock of arrival
// (arrival.h): the arrival clock's unwrapping and breaks, PCR_FO and PCR_OJ
// over runs of continuous PCRs with the residual of each PCR, and the
// per-period PCR_FO and PCR_DR. The
// PCR series are built from named segments, and the figures are checked
// against references computed here from the stored points.
#include "arrival.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t WRAP = (std::int64_t(1) << 33) * 300;
constexpr std::int64_t MS = 1'000'000;  // ns
constexpr std::int64_t S = 1'000'000'000;
constexpr std::int64_t TICKS_PER_MS = 27'000;
constexpr std::int64_t REALTIME_START = 1'700'000'000 * S;  // a CLOCK_REALTIME of 2023

// --- Building PCR series ----------------------------------------------------

// Consecutive PCRs of one clock: count of them, interval_ns between them in
// arrival, the encoder ahead of arrival by ppm. Every jitter_every-th PCR
// (from the first) arrives jitter_ns late, the others jitter_rest_ns.
struct segment {
    double ppm = 0;
    int count = 0;
    std::int64_t interval_ns = 40 * MS;
    int jitter_every = 2;
    std::int64_t jitter_ns = 0, jitter_rest_ns = 0;
};

// From the last PCR of a segment to the first of the next.
struct join {
    std::int64_t pcr_step_ticks = 40 * TICKS_PER_MS;
    std::int64_t arrival_step_ns = 40 * MS;
    bool discontinuity_indicator = false;
};

struct pcr_at {
    std::int64_t pcr;           // as in the stream: modulo the wrap
    bool discontinuity_indicator;
    std::int64_t arrival_raw;   // the capture's stamp, ns
    std::int64_t pcr_unwrapped; // for the references
    int segment;
};

struct series_plan {
    std::int64_t first_pcr = 1000;
    std::int64_t first_arrival = REALTIME_START;
    segment segments[3] = {};
    join joins[2] = {};  // joins[k] leads into segments[k + 1]
};

std::vector<pcr_at> build_series(const series_plan &plan)
{
    std::vector<pcr_at> out;
    // The encoder's clock unrounded, so that a join adds no rounding step.
    double pcr0 = double(plan.first_pcr), exact = pcr0;
    std::int64_t arrival0 = plan.first_arrival, arrival = arrival0;
    for (int k = 0; k < 3 && plan.segments[k].count > 0; ++k) {
        const segment &g = plan.segments[k];
        for (int j = 0; j < g.count; ++j) {
            const double elapsed_ns = double(j) * double(g.interval_ns);
            exact = pcr0 + elapsed_ns * (1.0 + g.ppm * 1e-6) * 27.0 / 1000.0;
            const std::int64_t pcr = std::llround(exact);
            arrival = arrival0 + j * g.interval_ns;
            const std::int64_t jitter = j % g.jitter_every == 0 ? g.jitter_ns : g.jitter_rest_ns;
            const bool di = k > 0 && j == 0 && plan.joins[k - 1].discontinuity_indicator;
            out.push_back({pcr % WRAP, di, arrival + jitter, pcr, k});
        }
        if (k < 2) {
            pcr0 = exact + double(plan.joins[k].pcr_step_ticks);
            arrival0 = arrival + plan.joins[k].arrival_step_ns;
        }
    }
    return out;
}

// The clock of a capture and the figures of one PID, fed as tscheck will.
struct probe {
    arrival_clock clock;
    pcr_arrival figures;
};

probe run_series(const std::vector<pcr_at> &series, arrival_source source = ARRIVAL_CAPTURE)
{
    probe p;
    arrival_clock_init(p.clock, source);
    pcr_arrival_reset(p.figures);
    for (const pcr_at &x : series) {
        const std::int64_t t = arrival_stamp(p.clock, x.arrival_raw);
        pcr_arrival_add(p.figures, x.pcr, x.discontinuity_indicator, t, p.clock.breaks);
    }
    return p;
}

// --- References, by brute force on stored points ---------------------------

struct point {
    long double t, e;  // s from the run's first PCR
};

std::vector<point> run_points(const std::vector<pcr_at> &series, int segment)
{
    std::vector<point> out;
    const pcr_at *first = nullptr;
    for (const pcr_at &x : series) {
        if (x.segment != segment)
            continue;
        if (!first)
            first = &x;
        const long double t = (long double)(x.arrival_raw - first->arrival_raw) / 1e9L;
        const long double e = (long double)(x.pcr_unwrapped - first->pcr_unwrapped) / 27e6L - t;
        out.push_back({t, e});
    }
    return out;
}

struct line {
    long double a, b;  // e = a + b t
};

// Two passes: the means first, then the sums of deviations.
line least_squares(const point *p, std::size_t n)
{
    long double mt = 0, me = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mt += p[i].t;
        me += p[i].e;
    }
    mt /= n;
    me /= n;
    long double stt = 0, ste = 0;
    for (std::size_t i = 0; i < n; ++i) {
        stt += (p[i].t - mt) * (p[i].t - mt);
        ste += (p[i].t - mt) * (p[i].e - me);
    }
    const long double b = ste / stt;
    return {me - b * mt, b};
}

// Each PCR 10 s into its run against the line of the PCRs before it.
void causal_residuals(const std::vector<point> &run, long double &min_s, long double &max_s,
                      bool &any)
{
    for (std::size_t i = 2; i < run.size(); ++i) {
        if (run[i].t < 10.0L)
            continue;
        const line l = least_squares(run.data(), i);
        const long double r = run[i].e - (l.a + l.b * run[i].t);
        if (!any || r < min_s)
            min_s = r;
        if (!any || r > max_s)
            max_s = r;
        any = true;
    }
}

// --- The arrival clock ------------------------------------------------------

struct clock_case {
    const char *name;
    arrival_source source;
    int count;
    std::int64_t raw[6];
    std::int64_t time_ns[6];  // what arrival_stamp returns for each
    std::uint64_t breaks;
    bool unusable;
};

constexpr std::int64_t M2TS_TOP = (std::int64_t(1) << 30) - 1;

const clock_case CLOCK_CASES[] = {
    {"capture: equal stamps are packets of one record", ARRIVAL_CAPTURE, 4,
     {REALTIME_START, REALTIME_START, REALTIME_START + 1500, REALTIME_START + 1500},
     {0, 0, 1500, 1500}, 0, false},
    {"capture: 1 s is a step, 1 s + 1 ns breaks", ARRIVAL_CAPTURE, 3,
     {REALTIME_START, REALTIME_START + S, REALTIME_START + 2 * S + 1}, {0, S, S}, 1, false},
    {"capture: a step back breaks, time goes on from the new stamp", ARRIVAL_CAPTURE, 4,
     {REALTIME_START + 5000, REALTIME_START + 9000, REALTIME_START + 8999, REALTIME_START + 9999},
     {0, 4000, 4000, 5000}, 1, false},
    {"kernel: as a capture", ARRIVAL_KERNEL, 4,
     {REALTIME_START, REALTIME_START + 700, REALTIME_START + 600, REALTIME_START + 600 + 2 * S},
     {0, 700, 700, 700}, 2, false},
    {"capture: every step broke", ARRIVAL_CAPTURE, 3,
     {REALTIME_START, REALTIME_START - 1, REALTIME_START + 5 * S}, {0, 0, 0}, 2, true},
    {"capture: one stamp has no step", ARRIVAL_CAPTURE, 1, {REALTIME_START}, {0}, 0, false},
    {"m2ts: unwrapped across 2^30", ARRIVAL_M2TS, 4,
     {M2TS_TOP - 20000, M2TS_TOP, 20303, 40607},
     {0, 740740, 1492740, 2244740}, 0, false},
    {"m2ts: 1 s of ticks is a step, one more tick breaks", ARRIVAL_M2TS, 3,
     {100, 100 + 27'000'000, 100 + 54'000'001}, {0, S, S}, 1, false},
    {"m2ts: a step back is a long step forward and breaks", ARRIVAL_M2TS, 3,
     {5000, 25304, 25303}, {0, 752000, 752000}, 1, false},
    // What ffmpeg 5.1 writes with -mpegts_m2ts_mode 1 -muxrate 2M: one
    // packet every 20304 ticks (752 us at 2 Mbit/s).
    {"m2ts: as ffmpeg writes with -muxrate", ARRIVAL_M2TS, 4,
     {18901188, 18921492, 18941796, 18962100}, {0, 752000, 1504000, 2256000}, 0, false},
    // And without -muxrate: steps of 879552550 or 879552549 ticks modulo
    // 2^30, 32.6 s forward (7.2 s back), between every two packets.
    {"m2ts: as ffmpeg writes without -muxrate", ARRIVAL_M2TS, 5,
     {247416354, 53227080, 932779629, 738590355, 544401081}, {0, 0, 0, 0, 0}, 4, true},
    // A stamp that never advances is not a running 27 MHz clock.
    {"m2ts: all zero", ARRIVAL_M2TS, 4, {0, 0, 0, 0}, {0, 0, 0, 0}, 3, true},
    {"m2ts: a repeated stamp breaks once", ARRIVAL_M2TS, 4, {1000, 1270, 1270, 1540},
     {0, 10000, 10000, 20000}, 1, false},
    {"none: stamps are ignored", ARRIVAL_NONE, 3, {5, 1, 9}, {0, 0, 0}, 0, false},
};

TEST(arrival_clock, unwraps_and_breaks)
{
    for (const clock_case &k : CLOCK_CASES) {
        SCOPED_TRACE(k.name);
        arrival_clock c;
        arrival_clock_init(c, k.source);
        for (int i = 0; i < k.count; ++i) {
            EXPECT_EQ(arrival_stamp(c, k.raw[i]), k.time_ns[i]) << "stamp " << i;
            EXPECT_EQ(c.time_ns, k.time_ns[i]) << "stamp " << i;
        }
        EXPECT_EQ(c.breaks, k.breaks);
        EXPECT_EQ(arrival_unusable(c), k.unusable);
    }
}

// Steps that are not a whole number of ns, over 19 wraps of 2^30: the
// time is that of the sum of the ticks, not the sum of truncated steps.
TEST(arrival_clock, m2ts_rounding_does_not_add_up)
{
    constexpr std::int64_t STEP = 20305;  // 752037.037... ns
    constexpr int STEPS = 1'000'000;
    arrival_clock c;
    arrival_clock_init(c, ARRIVAL_M2TS);
    std::int64_t raw = ARRIVAL_M2TS_WRAP - 12345;
    std::int64_t t = arrival_stamp(c, raw);
    for (int i = 0; i < STEPS; ++i) {
        raw = (raw + STEP) % ARRIVAL_M2TS_WRAP;
        t = arrival_stamp(c, raw);
    }
    EXPECT_EQ(t, std::int64_t(STEPS) * STEP * 1000 / 27);
    EXPECT_EQ(c.breaks, 0u);
}

// --- PCR_FO and PCR_OJ ------------------------------------------------------

struct accuracy_case {
    const char *name;
    series_plan plan;
    double nominal_ppm;  // of the longest run
};

const accuracy_case ACCURACY_CASES[] = {
    {"+20 ppm, jitter +-300 us",
     {.segments = {{.ppm = 20, .count = 1500, .jitter_ns = 300'000, .jitter_rest_ns = -300'000}}},
     20},
    {"-5 ppm, jitter +-300 us",
     {.segments = {{.ppm = -5, .count = 1500, .jitter_ns = 300'000, .jitter_rest_ns = -300'000}}},
     -5},
    {"+20 ppm across the PCR wrap",
     {.first_pcr = WRAP - 30 * 27'000'000,
      .segments = {{.ppm = 20, .count = 1500, .jitter_ns = 300'000, .jitter_rest_ns = -300'000}}},
     20},
    // A late PCR now and then in one run, an early one in the next: the
    // least residual comes from the first run, the greatest from the second.
    {"two runs, late PCRs in one, early in the other",
     {.segments = {{.ppm = 20, .count = 700, .jitter_every = 10, .jitter_ns = 300'000},
                   {.ppm = 20, .count = 800, .jitter_every = 10, .jitter_ns = -300'000}},
      .joins = {{.discontinuity_indicator = true}}},
     20},
};

TEST(pcr_arrival, fo_and_oj_against_references)
{
    for (const accuracy_case &k : ACCURACY_CASES) {
        SCOPED_TRACE(k.name);
        const std::vector<pcr_at> series = build_series(k.plan);
        const probe p = run_series(series);

        int longest = 0;
        long double min_s = 0, max_s = 0;
        bool any = false;
        std::size_t most = 0;
        for (int g = 0; g < 3 && k.plan.segments[g].count > 0; ++g) {
            const std::vector<point> run = run_points(series, g);
            if (run.size() > most) {
                most = run.size();
                longest = g;
            }
            causal_residuals(run, min_s, max_s, any);
        }
        const std::vector<point> run = run_points(series, longest);
        const double reference_ppm = double(least_squares(run.data(), run.size()).b * 1e6L);

        double ppm = 0;
        ASSERT_TRUE(pcr_fo_ppm(p.figures, ppm));
        EXPECT_NEAR(ppm, reference_ppm, 0.001);
        EXPECT_NEAR(ppm, k.nominal_ppm, 0.1);  // the reference means what it should

        double oj_min = 0, oj_max = 0;
        ASSERT_TRUE(any);
        ASSERT_TRUE(pcr_oj_ms(p.figures, oj_min, oj_max));
        EXPECT_NEAR(oj_min, double(min_s * 1e3L), 0.001);
        EXPECT_NEAR(oj_max, double(max_s * 1e3L), 0.001);
        EXPECT_LT(oj_min, -0.25);
        EXPECT_GT(oj_max, 0.25);
    }
}

// The residual of each PCR as pcr_arrival_add gives it: there exactly for
// the PCRs 10 s or more into their run, each equal to the reference's
// against the least-squares line of the run's PCRs before it, and no
// output written for the others; together their extremes are PCR_OJ.
TEST(pcr_arrival, residual_of_each_pcr_against_references)
{
    constexpr double UNTOUCHED = -12345;
    for (const accuracy_case &k : ACCURACY_CASES) {
        SCOPED_TRACE(k.name);
        const std::vector<pcr_at> series = build_series(k.plan);
        std::vector<std::vector<point>> runs;
        for (int g = 0; g < 3 && k.plan.segments[g].count > 0; ++g)
            runs.push_back(run_points(series, g));

        arrival_clock c;
        arrival_clock_init(c, ARRIVAL_CAPTURE);
        pcr_arrival a;
        pcr_arrival_reset(a);
        std::vector<std::size_t> next_in_run(runs.size(), 0);
        std::uint64_t residuals = 0;
        double least = 0, greatest = 0;
        for (const pcr_at &x : series) {
            const std::int64_t t = arrival_stamp(c, x.arrival_raw);
            double r = UNTOUCHED;
            const bool has = pcr_arrival_add(a, x.pcr, x.discontinuity_indicator, t, c.breaks, &r);
            const std::vector<point> &run = runs[std::size_t(x.segment)];
            const std::size_t i = next_in_run[std::size_t(x.segment)]++;
            ASSERT_EQ(has, i >= 2 && run[i].t >= 10.0L) << "PCR " << i << " of run " << x.segment;
            if (!has) {
                ASSERT_EQ(r, UNTOUCHED) << "PCR " << i << " of run " << x.segment;
                continue;
            }
            const line l = least_squares(run.data(), i);
            const double reference_ms = double((run[i].e - (l.a + l.b * run[i].t)) * 1e3L);
            ASSERT_NEAR(r, reference_ms, 1e-6) << "PCR " << i << " of run " << x.segment;
            least = residuals == 0 || r < least ? r : least;
            greatest = residuals == 0 || r > greatest ? r : greatest;
            ++residuals;
        }
        EXPECT_EQ(residuals, a.oj_count);
        double oj_min = 0, oj_max = 0;
        ASSERT_TRUE(pcr_oj_ms(a, oj_min, oj_max));
        EXPECT_EQ(oj_min, least);
        EXPECT_EQ(oj_max, greatest);
    }
}

struct run_case {
    const char *name;
    series_plan plan;
    bool has_fo;
    double fo_ppm;
};

constexpr std::int64_t JUMP_TICKS = 100 * TICKS_PER_MS + 1;

const run_case RUN_CASES[] = {
    {"discontinuity_indicator: the later, longer run",
     {.segments = {{.ppm = 20, .count = 375}, {.ppm = -5, .count = 625}},
      .joins = {{.discontinuity_indicator = true}}},
     true, -5},
    {"PCR step over 100 ms: the earlier, longer run",
     {.segments = {{.ppm = 20, .count = 625}, {.ppm = -5, .count = 375}},
      .joins = {{.pcr_step_ticks = JUMP_TICKS}}},
     true, 20},
    // 100 ms of PCR at +20 ppm is 99.998 ms of arrival.
    {"PCR step of 100 ms with arrival to match: one run of 12 s",
     {.segments = {{.ppm = 20, .count = 150}, {.ppm = 20, .count = 150}},
      .joins = {{.pcr_step_ticks = 100 * TICKS_PER_MS, .arrival_step_ns = 99'998'000}}},
     true, 20},
    {"PCR step back by one tick",
     {.segments = {{.ppm = 20, .count = 500}, {.ppm = -5, .count = 300}},
      .joins = {{.pcr_step_ticks = -1}}},
     true, 20},
    {"arrival step over 1 s: of equal runs the first",
     {.segments = {{.ppm = 20, .count = 400}, {.ppm = -5, .count = 400}},
      .joins = {{.arrival_step_ns = S + 1}}},
     true, 20},
    {"of equal runs the first, when a third has come",
     {.segments = {{.ppm = 20, .count = 400}, {.ppm = -5, .count = 400}, {.ppm = 7, .count = 100}},
      .joins = {{.arrival_step_ns = S + 1}, {.discontinuity_indicator = true}}},
     true, 20},
    {"arrival step back",
     {.segments = {{.ppm = 20, .count = 260}, {.ppm = -5, .count = 500}},
      .joins = {{.arrival_step_ns = -1 * MS}}},
     true, -5},
    {"the middle of three runs is the longest",
     {.segments = {{.ppm = 20, .count = 300}, {.ppm = -5, .count = 600}, {.ppm = 7, .count = 500}},
      .joins = {{.discontinuity_indicator = true}, {.pcr_step_ticks = JUMP_TICKS}}},
     true, -5},
    {"a run of exactly 10 s", {.segments = {{.ppm = -5, .count = 251}}}, true, -5},
    {"a run of 9.96 s: null", {.segments = {{.ppm = -5, .count = 250}}}, false, 0},
    {"PCR step of 100 ms + 1 tick splits 12 s into two short runs: null",
     {.segments = {{.ppm = 20, .count = 150}, {.ppm = 20, .count = 150}},
      .joins = {{.pcr_step_ticks = JUMP_TICKS, .arrival_step_ns = 99'998'000}}},
     false, 0},
    // The run with the most PCRs decides, even when a sparser one is longer.
    {"the run with the most PCRs is under 10 s: null",
     {.segments = {{.ppm = 20, .count = 245}, {.ppm = -5, .count = 200, .interval_ns = 90 * MS}},
      .joins = {{.discontinuity_indicator = true}}},
     false, 0},
};

TEST(pcr_arrival, fo_from_the_run_with_the_most_pcrs)
{
    for (const run_case &k : RUN_CASES) {
        SCOPED_TRACE(k.name);
        const probe p = run_series(build_series(k.plan));
        double ppm = 0;
        ASSERT_EQ(pcr_fo_ppm(p.figures, ppm), k.has_fo);
        if (k.has_fo) {
            EXPECT_NEAR(ppm, k.fo_ppm, 0.001);
        }
    }
}

TEST(pcr_arrival, no_oj_before_10_s_into_a_run)
{
    // Runs of 9.96 s each, split by discontinuity_indicator: none qualifies.
    series_plan plan{.segments = {{.ppm = 20, .count = 250, .jitter_ns = 300'000},
                                  {.ppm = 20, .count = 250, .jitter_ns = 300'000}},
                     .joins = {{.discontinuity_indicator = true}}};
    const probe p = run_series(build_series(plan));
    double oj_min = 0, oj_max = 0, ppm = 0;
    EXPECT_FALSE(pcr_oj_ms(p.figures, oj_min, oj_max));
    EXPECT_FALSE(pcr_fo_ppm(p.figures, ppm));
}

// A day of PCRs every 40 ms at +20 ppm, across the PCR wrap: the running
// fit keeps the slope to 1e-6 ppm and the causal residual within the
// rounding of the PCRs to ticks.
TEST(pcr_arrival, a_day_at_20_ppm)
{
    constexpr int COUNT = 24 * 3600 * 25;
    arrival_clock c;
    arrival_clock_init(c, ARRIVAL_CAPTURE);
    pcr_arrival a;
    pcr_arrival_reset(a);
    const std::int64_t first_pcr = WRAP - 12 * 3600 * std::int64_t(27'000'000);
    for (int i = 0; i < COUNT; ++i) {
        const std::int64_t elapsed_ns = std::int64_t(i) * 40 * MS;
        const std::int64_t pcr =
            (first_pcr + std::llround(double(elapsed_ns) * (1.0 + 20e-6) * 0.027)) % WRAP;
        const std::int64_t t = arrival_stamp(c, REALTIME_START + elapsed_ns);
        pcr_arrival_add(a, pcr, false, t, c.breaks);
    }
    double ppm = 0, oj_min = 0, oj_max = 0;
    ASSERT_TRUE(pcr_fo_ppm(a, ppm));
    EXPECT_NEAR(ppm, 20.0, 1e-6);
    ASSERT_TRUE(pcr_oj_ms(a, oj_min, oj_max));
    EXPECT_GT(oj_min, -0.00005);
    EXPECT_LT(oj_max, 0.00005);
}

// --- ffmpeg's M2TS stamps, rebuilt -------------------------------------------

// 192-byte packets every 20304 ticks with a PCR in every 27th packet. With
// -muxrate ffmpeg writes the arrival_time_stamp as the PCR modulo 2^30 and
// steps it by the packet's duration at the mux rate; without, its stamps
// step by 879552550 ticks modulo 2^30 whatever the PCRs do.
struct m2ts_case {
    const char *name;
    std::int64_t stamp_step;  // 0: the stamp is the PCR's, modulo 2^30
    bool unusable;
};

const m2ts_case M2TS_CASES[] = {
    {"-muxrate 2M", 0, false},
    {"no -muxrate", 879552550, true},
};

TEST(pcr_arrival, ffmpeg_m2ts_stamps)
{
    constexpr std::int64_t PACKET_TICKS = 20304;
    constexpr int PACKETS = 30 * 27'000'000 / PACKET_TICKS;  // 30 s
    for (const m2ts_case &k : M2TS_CASES) {
        SCOPED_TRACE(k.name);
        arrival_clock c;
        arrival_clock_init(c, ARRIVAL_M2TS);
        pcr_arrival a;
        pcr_arrival_reset(a);
        std::int64_t stamp = 247416354;
        for (int i = 0; i < PACKETS; ++i) {
            const std::int64_t pcr = 18901188 + i * PACKET_TICKS;
            if (k.stamp_step == 0)
                stamp = pcr % ARRIVAL_M2TS_WRAP;
            else if (i > 0)
                stamp = (stamp + k.stamp_step) % ARRIVAL_M2TS_WRAP;
            const std::int64_t t = arrival_stamp(c, stamp);
            if (i % 27 == 3)
                pcr_arrival_add(a, pcr, false, t, c.breaks);
        }
        EXPECT_EQ(arrival_unusable(c), k.unusable);
        double ppm = 0, oj_min = 0, oj_max = 0;
        const bool has_fo = pcr_fo_ppm(a, ppm);
        const bool has_oj = pcr_oj_ms(a, oj_min, oj_max);
        EXPECT_EQ(has_fo, !k.unusable);
        EXPECT_EQ(has_oj, !k.unusable);
        if (has_fo) {
            EXPECT_LT(std::fabs(ppm), 1e-6);
            EXPECT_LT(std::fabs(oj_min), 0.0001);
            EXPECT_LT(std::fabs(oj_max), 0.0001);
        }
    }
}

// --- Per period and PCR_DR ----------------------------------------------------

// An encoder clock whose offset changes linearly: fo(t) = FO0 + K t, so the
// PCR runs ahead by FO0 t + K t^2 / 2. The least-squares slope over a
// period of evenly spaced PCRs is fo at their mean time, so PCR_DR is K.
TEST(period_arrival, fo_per_period_and_drift)
{
    constexpr double FO0 = -3.0;          // ppm
    constexpr double K = 1.5;             // ppm per hour
    constexpr int PERIOD_PCRS = 15'000;   // 10 min at 40 ms
    constexpr int PERIODS = 12;
    constexpr double PERIOD_S = 600.0;

    arrival_clock c;
    arrival_clock_init(c, ARRIVAL_KERNEL);
    period_arrival p;
    arrival_drift d;
    arrival_drift_reset(d);
    const auto pcr_at_s = [](double t) {
        const double ahead_ppm_s = FO0 * t + K / 3600.0 * t * t / 2.0;
        return (WRAP - 27'000'000 + std::llround((t + ahead_ppm_s * 1e-6) * 27e6)) % WRAP;
    };
    double dr = 0;
    for (int m = 0; m < PERIODS; ++m) {
        for (int j = 0; j < PERIOD_PCRS; ++j) {
            const std::int64_t elapsed_ns = (std::int64_t(m) * PERIOD_PCRS + j) * 40 * MS;
            const std::int64_t t = arrival_stamp(c, REALTIME_START + elapsed_ns);
            if (j == 0)
                period_arrival_start(p, t, std::llround(PERIOD_S * 27e6));
            period_arrival_add(p, pcr_at_s(double(elapsed_ns) / 1e9), false, t, c.breaks);
        }
        double fo = 0;
        ASSERT_TRUE(period_fo_ppm(p, fo)) << "period " << m;
        const double mean_s = m * PERIOD_S + (PERIOD_PCRS - 1) * 0.040 / 2;
        EXPECT_NEAR(fo, FO0 + K * mean_s / 3600.0, 0.001) << "period " << m;
        arrival_drift_add(d, p);
        EXPECT_EQ(pcr_dr_ppm_per_hour(d, dr), m > 0) << "period " << m;
    }
    ASSERT_TRUE(pcr_dr_ppm_per_hour(d, dr));
    EXPECT_NEAR(dr, K, 0.001);

    // A last period of 5 s, whatever its clock, has no fo and leaves the
    // drift as it was.
    const std::int64_t end_ns = std::int64_t(PERIODS) * PERIOD_PCRS * 40 * MS;
    for (int j = 0; j < 125; ++j) {
        const std::int64_t t = arrival_stamp(c, REALTIME_START + end_ns + j * 40 * MS);
        if (j == 0)
            period_arrival_start(p, t, std::llround(PERIOD_S * 27e6));
        period_arrival_add(p, j * 40 * TICKS_PER_MS * 2, false, t, c.breaks);
    }
    double fo = 0;
    EXPECT_FALSE(period_fo_ppm(p, fo));
    arrival_drift_add(d, p);
    double dr_after = 0;
    ASSERT_TRUE(pcr_dr_ppm_per_hour(d, dr_after));
    EXPECT_EQ(dr_after, dr);
}

// How much arrival time a period's fit asks for: 90 % of the period's
// length, but never more than the 10 s of a whole stream's fit. A period
// of PCR time on a clock that runs fast spans a little less arrival time.
TEST(period_arrival, fit_needs_90_percent_of_the_period_at_most_10_s)
{
    const struct {
        const char *name;
        double period_s;
        std::int64_t span_ns;  // of the period's PCRs, in arrival time
        bool fo_known;
    } cases[] = {
        {"10 s at +20 ppm", 10, 9'999'800'000, true},
        {"10 s, 9 s of it", 10, 9 * S, true},
        {"10 s, under 9 s of it", 10, 9 * S - 40 * MS, false},
        {"2 s, 1.8 s of it", 2, 1800 * MS, true},
        {"2 s, under 1.8 s of it", 2, 1760 * MS, false},
        {"60 s, 10 s of it", 60, 10 * S, true},
        {"60 s, under 10 s of it", 60, 10 * S - 40 * MS, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        arrival_clock c;
        arrival_clock_init(c, ARRIVAL_KERNEL);
        period_arrival p;
        const int steps = int(k.span_ns / (40 * MS));
        for (int j = 0; j <= steps; ++j) {
            // The last PCR at the span's end, the others every 40 ms.
            const std::int64_t elapsed_ns = j == steps ? k.span_ns : j * 40 * MS;
            const std::int64_t t = arrival_stamp(c, REALTIME_START + elapsed_ns);
            if (j == 0)
                period_arrival_start(p, t, std::llround(k.period_s * 27e6));
            period_arrival_add(p, 1000 + elapsed_ns * 27 / 1000, false, t, c.breaks);
        }
        double fo = 1;
        EXPECT_EQ(period_fo_ppm(p, fo), k.fo_known);
        if (k.fo_known) {
            EXPECT_NEAR(fo, 0, 0.01);
        }
    }
}

}  // namespace
