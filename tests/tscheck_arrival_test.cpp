// Tests of tscheck end to end, through every layer (input: captures and
// M2TS; analysis: the arrival figures; output: the --json report and the
// --every lines): the PCRs against the clock of arrival, ETSI TR 101 290
// section 5.3.2 (frequency offset, overall jitter, drift), for captures
// built here from named fields, for ffmpeg's M2TS files and for streams
// without arrival times. Each figure is checked against a reference that
// is computed here, by brute force, from the constructed PCRs and times.
#include "json_counts.h"
#include "net_build.h"
#include "run_program.h"
#include "ts_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t US = 1'000;  // ns
constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000'000'000;
constexpr double TICKS_PER_S = 27e6;

constexpr std::uint16_t PCR_PID = 0x100;
constexpr std::uint16_t PMT_PID = 0x1000;
constexpr std::uint16_t NULL_PID = 0x1FFF;
constexpr std::uint16_t PROGRAM_NUMBER = 1;

// The encoder's PCR every 40 ms of its own clock from 100 s on, and a PAT
// and a PMT due every 100 ms of it (sent after the PCR before).
constexpr std::int64_t PCR_INTERVAL_TICKS = 40 * 27'000;
constexpr std::int64_t PSI_INTERVAL_TICKS = 100 * 27'000;
constexpr std::int64_t FIRST_PCR = 100 * 27'000'000LL;
// The capture's first record: a CLOCK_REALTIME of 2023.
constexpr std::int64_t CAPTURE_START_NS = 1'700'000'000 * S;

// What tscheck asks of a run before it fits it (arrival.h); a period of
// --every asks for 90 % of its length when that is less.
constexpr std::int64_t FIT_MIN_NS = 10 * S;
constexpr double PERIOD_FIT_SHARE = 0.9;

const std::string CAPTURES = std::string(TSPEEK_SOURCE_DIR) + "/tests/captures/";

// --- Building the feed --------------------------------------------------------

// A stretch of the encoder's PCR clock: so many PCRs, the clock ahead of
// arrival by ppm, going linearly from ppm_from at the first step to ppm_to
// at the last. The capture's own clock steps by arrival_step_ns just before
// the stretch's first PCR (a host clock set while capturing).
struct clock_segment {
    int pcrs = 0;
    double ppm_from = 0, ppm_to = 0;
    std::int64_t arrival_step_ns = 0;
};

struct feed_plan {
    std::vector<clock_segment> segments = {};
    // The datagrams that carry PCRs arrive this much late and early by turns
    // (late first); the others on time.
    std::int64_t jitter_ns = 300 * US;
    unsigned packets_per_datagram = 1;  // else each datagram filled up with null packets
    bool rtp = true;
    bool pcapng = false;
};

struct pcr_point {
    std::int64_t pcr;         // 27 MHz, as in the stream
    std::int64_t arrival_ns;  // the capture record's time
    int segment;
};

struct built_feed {
    bytes ts;                         // the TS packets in order, as a 188-byte stream
    std::vector<unsigned char> capture;
    std::vector<pcr_point> pcrs;
    std::int64_t first_record_ns = 0;
};

bytes null_packet(std::uint8_t cc) { return payload_packet(cc, NULL_PID); }

bytes pat_packet(std::uint8_t cc)
{
    section_fields f;
    f.table_id = 0x00;
    f.table_id_extension = 1;  // transport_stream_id
    f.body = pat_body({{PROGRAM_NUMBER, PMT_PID}});
    return section_packets(0, {long_section(f)}, cc);
}

bytes pmt_packet(std::uint8_t cc)
{
    section_fields f;
    f.table_id = 0x02;
    f.table_id_extension = PROGRAM_NUMBER;
    f.body = pmt_body(PCR_PID, {{0x02, PCR_PID, ""}});  // MPEG-2 video, its own PCR
    return section_packets(PMT_PID, {long_section(f)}, cc);
}

// One datagram: its packets and the time the capture gives it.
struct datagram_plan {
    std::int64_t time_ns;
    bytes packets;
};

built_feed build_feed(const feed_plan &plan)
{
    built_feed out;
    std::vector<datagram_plan> datagrams;
    std::uint8_t pat_cc = 0, pmt_cc = 0, null_cc = 0;
    auto add = [&](std::int64_t time_ns, bytes packets) {
        while (packets.size() < plan.packets_per_datagram * 188)
            packets += null_packet(null_cc++ & 0x0F);
        datagrams.push_back({time_ns, packets});
    };

    // Arrival of PCR i: the previous one's plus 40 ms of the encoder's clock
    // as arrival sees it, 40 ms / (1 + ppm 1e-6): the integral of the rate,
    // in ns from the first (a double holds ns since 1970 only to 256 ns).
    double arrival = 0;
    std::int64_t pcr = FIRST_PCR, next_psi = FIRST_PCR;
    int index = 0;
    for (std::size_t k = 0; k < plan.segments.size(); ++k) {
        const clock_segment &g = plan.segments[k];
        for (int j = 0; j < g.pcrs; ++j, ++index) {
            if (index > 0) {
                const double share = g.pcrs > 1 ? double(j) / double(g.pcrs - 1) : 0;
                const double ppm = g.ppm_from + (g.ppm_to - g.ppm_from) * share;
                arrival += double(PCR_INTERVAL_TICKS) / TICKS_PER_S * 1e9 / (1 + ppm * 1e-6);
                pcr += PCR_INTERVAL_TICKS;
            }
            if (j == 0)
                arrival += double(g.arrival_step_ns);
            const std::int64_t slot_ns = CAPTURE_START_NS + std::llround(arrival);
            const std::int64_t jitter = index % 2 == 0 ? plan.jitter_ns : -plan.jitter_ns;
            add(slot_ns + jitter, pcr_packet({.pid = PCR_PID,
                                                   .base = std::uint64_t(pcr / 300),
                                                   .extension = std::uint16_t(pcr % 300)}));
            out.pcrs.push_back({pcr, slot_ns + jitter, int(k)});
            // Two more datagrams 10 and 12 ms after the PCR's, never near one
            // whatever its jitter: the PAT and the PMT when one is due before
            // the next PCR, else null packets. So every PCR is as many bytes
            // from the last as the stream time between them asks at a constant
            // rate, and the PCR_accuracy estimate has nothing to find.
            const bool psi = next_psi < pcr + PCR_INTERVAL_TICKS;
            add(slot_ns + 10 * MS, psi ? pat_packet(pat_cc++ & 0x0F) : null_packet(null_cc++ & 0x0F));
            add(slot_ns + 12 * MS, psi ? pmt_packet(pmt_cc++ & 0x0F) : null_packet(null_cc++ & 0x0F));
            if (psi)
                next_psi += PSI_INTERVAL_TICKS;
        }
    }

    out.first_record_ns = datagrams.front().time_ns;
    // The RTP timestamps count from first_time_ns, which must be the first
    // record's time (times of 1970 + 53 years times 9 overflow otherwise).
    feed_fields f{.packets_per_datagram = plan.packets_per_datagram,
                  .rtp = plan.rtp,
                  .first_time_ns = out.first_record_ns};
    for (const datagram_plan &d : datagrams) {
        out.ts += d.packets;
        f.times_ns.push_back(d.time_ns);
    }
    const std::vector<capture_record> records = feed_records(out.ts, f);
    out.capture = plan.pcapng ? pcapng_file({link_type_number(link_kind::ethernet)}, records)
                              : pcap_file({}, records);
    return out;
}

// --- The reference figures ----------------------------------------------------

// e and t (s) of the PCRs of a run, from its first.
struct run_points {
    std::vector<long double> t, e;
    std::int64_t span_ns = 0;
};

// The feed's runs are its segments: each starts after a break of the
// capture's clock (or is the only one).
std::vector<run_points> runs_of(const std::vector<pcr_point> &pcrs, std::size_t from = 0,
                                std::size_t to = std::size_t(-1))
{
    std::vector<run_points> runs;
    to = std::min(to, pcrs.size());
    for (std::size_t i = from; i < to; ++i) {
        if (i == from || pcrs[i].segment != pcrs[i - 1].segment)
            runs.push_back({});
        run_points &r = runs.back();
        const pcr_point &first = pcrs[i - r.t.size()];
        const std::int64_t t_ns = pcrs[i].arrival_ns - first.arrival_ns;
        r.t.push_back((long double)t_ns / 1e9L);
        r.e.push_back((long double)(pcrs[i].pcr - first.pcr) / 27e6L - (long double)t_ns / 1e9L);
        r.span_ns = t_ns;
    }
    return runs;
}

struct line_fit {
    long double a, b;  // e = a + b t
};

// Least squares over the first n points, the plain two-pass way.
line_fit fit(const run_points &r, std::size_t n)
{
    long double mean_t = 0, mean_e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mean_t += r.t[i];
        mean_e += r.e[i];
    }
    mean_t /= (long double)n;
    mean_e /= (long double)n;
    long double tt = 0, te = 0;
    for (std::size_t i = 0; i < n; ++i) {
        tt += (r.t[i] - mean_t) * (r.t[i] - mean_t);
        te += (r.t[i] - mean_t) * (r.e[i] - mean_e);
    }
    const long double b = te / tt;
    return {mean_e - b * mean_t, b};
}

// The slope of the run with the most PCRs (the first of equal ones), when
// it spans span_min_ns (10 s for the whole stream).
std::optional<double> reference_fo_ppm(const std::vector<run_points> &runs, std::int64_t span_min_ns = FIT_MIN_NS)
{
    const run_points *best = nullptr;
    for (const run_points &r : runs)
        if (best == nullptr || r.t.size() > best->t.size())
            best = &r;
    if (best == nullptr || best->span_ns < span_min_ns)
        return std::nullopt;
    return double(fit(*best, best->t.size()).b * 1e6L);
}

struct oj_range {
    double min_ms, max_ms;
};

// Each PCR 10 s or more into its run against the line of the run's PCRs
// before it, refitted from scratch for every one.
std::optional<oj_range> reference_oj(const std::vector<run_points> &runs)
{
    std::optional<oj_range> out;
    for (const run_points &r : runs)
        for (std::size_t j = 2; j < r.t.size(); ++j) {
            if (r.t[j] * 1e9L < (long double)FIT_MIN_NS)
                continue;
            const line_fit l = fit(r, j);
            const double ms = double((r.e[j] - (l.a + l.b * r.t[j])) * 1e3L);
            if (!out)
                out = oj_range{ms, ms};
            out->min_ms = std::min(out->min_ms, ms);
            out->max_ms = std::max(out->max_ms, ms);
        }
    return out;
}

// --every: a period closes at the PCR whose stream time (from the first
// PCR) reaches its end, that PCR still in its fit; the next starts at that
// PCR's arrival with that PCR in its fit too, the first at the first
// record's.
struct reference_period {
    std::int64_t start_ns;
    std::optional<double> fo_ppm;
};

std::vector<reference_period> reference_periods(const built_feed &feed, double every_s)
{
    const std::vector<pcr_point> &pcrs = feed.pcrs;
    const std::int64_t length = std::llround(every_s * 27e6);
    const std::int64_t span_min_ns = std::min(FIT_MIN_NS, std::int64_t(every_s * PERIOD_FIT_SHARE * 1e9));
    std::vector<reference_period> periods;
    std::size_t from = 0;
    std::int64_t start_ns = feed.first_record_ns;
    std::int64_t end = length;
    for (std::size_t i = 0; i < pcrs.size(); ++i) {
        if (pcrs[i].pcr - pcrs[0].pcr < end)
            continue;
        periods.push_back({start_ns, reference_fo_ppm(runs_of(pcrs, from, i + 1), span_min_ns)});
        from = i;  // the closing PCR opens the next period too
        start_ns = pcrs[i].arrival_ns;
        end += length;
    }
    periods.push_back({start_ns, reference_fo_ppm(runs_of(pcrs, from), span_min_ns)});
    return periods;
}

// (last fo - first fo) / hours between those periods' starts.
std::optional<double> reference_dr(const std::vector<reference_period> &periods)
{
    const reference_period *first = nullptr, *last = nullptr;
    for (const reference_period &p : periods)
        if (p.fo_ppm) {
            if (first == nullptr)
                first = &p;
            last = &p;
        }
    if (first == nullptr || first == last)
        return std::nullopt;
    return (*last->fo_ppm - *first->fo_ppm) / (double(last->start_ns - first->start_ns) / 3600e9);
}

// --- Reading the report -------------------------------------------------------

std::string as_string(const std::vector<unsigned char> &b) { return std::string(b.begin(), b.end()); }

// A number as the report writes it (3 decimals), or nullopt for null.
std::optional<double> number_of(const std::optional<std::string> &text)
{
    EXPECT_TRUE(text.has_value());
    if (!text || *text == "null")
        return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    EXPECT_EQ(*end, '\0') << *text;
    return v;
}

// The figures are written with 3 decimals: half a unit of the last from
// rounding, and as much again for the sums of a fit in double.
constexpr double THIRD_DECIMAL = 0.001;

void expect_near_or_null(const std::optional<double> &got, const std::optional<double> &want, double within,
                         const std::string &what)
{
    ASSERT_EQ(got.has_value(), want.has_value()) << what << (want ? " should be a number" : " should be null");
    if (want) {
        EXPECT_NEAR(*got, *want, within) << what;
    }
}

// fo, oj min/max and dr of the PCR PID's "arrival" in the report.
void expect_pcr_figures(const std::string &json, const std::optional<double> &fo, const std::optional<oj_range> &oj,
                        const std::optional<double> &dr, const std::string &name)
{
    const std::string entry = pid_entry(json, PCR_PID);
    ASSERT_NE(entry, "") << name;
    expect_near_or_null(number_of(json_value(entry, "fo_ppm")), fo, THIRD_DECIMAL, name + ": fo_ppm");
    const std::optional<std::string> oj_text = json_value(entry, "oj_ms");
    ASSERT_TRUE(oj_text) << name;
    expect_near_or_null(number_of(json_value(*oj_text, "min")), oj ? std::optional(oj->min_ms) : std::nullopt,
                        THIRD_DECIMAL, name + ": oj_ms min");
    expect_near_or_null(number_of(json_value(*oj_text, "max")), oj ? std::optional(oj->max_ms) : std::nullopt,
                        THIRD_DECIMAL, name + ": oj_ms max");
    expect_near_or_null(number_of(json_value(entry, "dr_ppm_per_hour")), dr, THIRD_DECIMAL,
                        name + ": dr_ppm_per_hour");
}

struct period_read {
    std::string line;
    std::optional<std::string> fo_ppm;  // its text; nullopt when the line has none
};

// The JSON Lines of --every before the final report.
std::vector<period_read> period_lines(const std::string &out)
{
    std::vector<period_read> lines;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.rfind("{\"period\": ", 0) == 0)
            lines.push_back({line, json_value(line, "fo_ppm")});
        at = end + 1;
    }
    return lines;
}

// --- 1. A steady clock off by some ppm, with jitter ---------------------------

struct steady_case {
    const char *name;
    double ppm;
    unsigned packets_per_datagram;
    bool rtp;
    bool pcapng;
};

// 60 s of arrival, PCRs every 40 ms, the datagrams of PCRs ±300 µs off:
// fo is the slope of the one run, oj the ±300 µs against the causal line.
TEST(tscheck_arrival, steady_offset_with_jitter)
{
    const steady_case cases[] = {
        {"+20 ppm, RTP, one packet per datagram, pcap", 20, 1, true, false},
        {"-5 ppm, raw UDP, 7 packets per datagram, pcapng", -5, 7, false, true},
    };
    for (const steady_case &c : cases) {
        const built_feed feed = build_feed({.segments = {{.pcrs = 1500, .ppm_from = c.ppm, .ppm_to = c.ppm}},
                                            .packets_per_datagram = c.packets_per_datagram,
                                            .rtp = c.rtp,
                                            .pcapng = c.pcapng});
        const std::vector<run_points> runs = runs_of(feed.pcrs);
        const std::optional<double> fo = reference_fo_ppm(runs);
        const std::optional<oj_range> oj = reference_oj(runs);
        // The references themselves: the construction is what it says. The
        // jitter, late first and early last, tilts the fit by about
        // 6 J / (n^2 40 ms): 0.02 ppm here.
        ASSERT_TRUE(fo && oj) << c.name;
        EXPECT_NEAR(*fo, c.ppm, 0.05) << c.name;
        EXPECT_NEAR(oj->min_ms, -0.3, 0.01) << c.name;
        EXPECT_NEAR(oj->max_ms, 0.3, 0.01) << c.name;

        const run_result r = tscheck(as_string(feed.capture), {"--json"});
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(json_value(r.out, "arrival"), "{\"source\": \"capture\", \"breaks\": 0, \"usable\": true}")
            << c.name;
        expect_pcr_figures(r.out, fo, oj, std::nullopt, c.name);
    }
}

// --- 3. The capture's clock breaks once ---------------------------------------

struct break_case {
    const char *name;
    std::vector<clock_segment> segments = {};
};

// One break cuts the PCRs into two runs, there and only there: each side
// has a clock of its own rate, so fo tells which side it came from, and oj
// takes the residuals of both sides against their own lines.
TEST(tscheck_arrival, one_break_of_the_capture_clock)
{
    const break_case cases[] = {
        {"+5 s at 24 s: the longer side after it",
         {{.pcrs = 600, .ppm_from = 20, .ppm_to = 20}, {.pcrs = 900, .ppm_from = -5, .ppm_to = -5, .arrival_step_ns = 5 * S}}},
        {"1 s back at 36 s: the longer side before it",
         {{.pcrs = 900, .ppm_from = 20, .ppm_to = 20}, {.pcrs = 600, .ppm_from = -5, .ppm_to = -5, .arrival_step_ns = -1 * S}}},
    };
    for (const break_case &c : cases) {
        const built_feed feed = build_feed({.segments = c.segments});
        const std::vector<run_points> runs = runs_of(feed.pcrs);
        ASSERT_EQ(runs.size(), 2u);
        const std::optional<double> fo = reference_fo_ppm(runs);
        const std::optional<oj_range> oj = reference_oj(runs);
        ASSERT_TRUE(fo && oj) << c.name;
        EXPECT_NEAR(*fo, c.segments[0].pcrs > c.segments[1].pcrs ? 20 : -5, 0.1) << c.name;  // jitter: 0.06

        const run_result r = tscheck(as_string(feed.capture), {"--json"});
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(json_value(r.out, "arrival"), "{\"source\": \"capture\", \"breaks\": 1, \"usable\": true}")
            << c.name;
        expect_pcr_figures(r.out, fo, oj, std::nullopt, c.name);
    }
}

// --- 4. A clock whose offset changes: --every and the drift -------------------

// The offset going from +10 to +16 ppm over 60 s, without jitter so that
// each period's slope is the offset halfway through it.
const feed_plan DRIFTING = {.segments = {{.pcrs = 1500, .ppm_from = 10, .ppm_to = 16}}, .jitter_ns = 0};

struct drift_case {
    const char *name;
    const char *every;
    std::size_t periods;  // period lines
};

// The period lines carry each period's fo, the report the drift from the
// first period with one to the last. A period of S s spans S s of stream
// time from the PCR that opens it to the one that closes it; this clock
// runs fast, so with S = 10 each spans a little less than 10 s of arrival
// time, and a period's fit asks for 90 % of it: every period has its fo.
TEST(tscheck_arrival, drift_over_periods)
{
    const drift_case cases[] = {
        {"--every 10: each period a little short of 10 s", "10", 6},
        {"--every 10.5: the last period too short", "10.5", 6},
        {"--every 20", "20", 3},
        {"--every 5", "5", 12},
    };
    const built_feed feed = build_feed(DRIFTING);
    const std::vector<run_points> runs = runs_of(feed.pcrs);
    for (const drift_case &c : cases) {
        const std::vector<reference_period> periods = reference_periods(feed, std::atof(c.every));
        ASSERT_EQ(periods.size(), c.periods) << c.name;
        const std::optional<double> dr = reference_dr(periods);

        const run_result r = tscheck(as_string(feed.capture), {"--json", "--every", c.every});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        const std::vector<period_read> lines = period_lines(r.out);
        ASSERT_EQ(lines.size(), periods.size()) << c.name << "\n" << r.out;
        for (std::size_t k = 0; k < lines.size(); ++k)
            expect_near_or_null(number_of(lines[k].fo_ppm), periods[k].fo_ppm, THIRD_DECIMAL,
                                std::string(c.name) + ": period " + std::to_string(k) + " fo_ppm");
        expect_pcr_figures(r.out, reference_fo_ppm(runs), reference_oj(runs), dr, c.name);
    }
}

// The references of drift_over_periods are what the construction says:
// a period's slope is the offset halfway through it, 6 ppm a minute is
// 360 ppm an hour.
TEST(tscheck_arrival, drift_references_follow_the_construction)
{
    const built_feed feed = build_feed(DRIFTING);
    auto ppm_at_s = [](double t) { return 10 + 6 * t / 59.96; };  // the first PCR to the last

    const std::vector<reference_period> twenty = reference_periods(feed, 20);
    ASSERT_EQ(twenty.size(), 3u);
    const double halfway_s[] = {10, 30.02, 50};  // 0 to 20, 20.04 to 40, 40.04 to 59.96
    for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(twenty[k].fo_ppm) << k;
        EXPECT_NEAR(*twenty[k].fo_ppm, ppm_at_s(halfway_s[k]), 0.01) << k;
    }
    const std::optional<double> dr = reference_dr(twenty);
    ASSERT_TRUE(dr);
    EXPECT_NEAR(*dr, 360, 1);

    // --every 10: every period, the last (9.96 s) too, though each spans
    // less than 10 s of arrival time; the drift from the first to the last.
    const std::vector<reference_period> ten = reference_periods(feed, 10);
    ASSERT_EQ(ten.size(), 6u);
    for (std::size_t k = 0; k < ten.size(); ++k) {
        ASSERT_TRUE(ten[k].fo_ppm) << k;
        EXPECT_NEAR(*ten[k].fo_ppm, ppm_at_s(k == 5 ? 54.98 : 5 + 10 * double(k)), 0.01) << k;
    }
    const std::optional<double> dr_ten = reference_dr(ten);
    ASSERT_TRUE(dr_ten);
    EXPECT_NEAR(*dr_ten, 360, 1);
}

// The case: a clock 20 ppm fast for 64 s, --every 10. Each of the
// six whole periods has its fo, and the drift (0: a steady clock) comes
// from the first and the last of them; the last 4 s are too short.
TEST(tscheck_arrival, every_10_on_a_fast_clock)
{
    const built_feed feed = build_feed({.segments = {{.pcrs = 1600, .ppm_from = 20, .ppm_to = 20}}, .jitter_ns = 0});
    const run_result r = tscheck(as_string(feed.capture), {"--json", "--every", "10"});
    EXPECT_EQ(r.status, 0);
    const std::vector<period_read> lines = period_lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    for (std::size_t k = 0; k < 6; ++k) {
        const std::optional<double> fo = number_of(lines[k].fo_ppm);
        ASSERT_TRUE(fo) << "period " << k << ": " << lines[k].fo_ppm.value_or("none");
        EXPECT_NEAR(*fo, 20, 0.01) << "period " << k;
    }
    EXPECT_EQ(lines[6].fo_ppm.value_or("none"), "null");
    const std::optional<double> dr = number_of(json_value(pid_entry(r.out, PCR_PID), "dr_ppm_per_hour"));
    ASSERT_TRUE(dr);
    EXPECT_NEAR(*dr, 0, 0.5);
}

// --- 2. ffmpeg's M2TS ----------------------------------------------------------

const std::string NO_FIGURES = "{\"fo_ppm\": null, \"oj_ms\": null, \"dr_ppm_per_hour\": null}";

// The pcr "arrival" object of a PID, whole (it holds another object).
std::string pcr_arrival_text(const std::string &json, unsigned pid)
{
    const std::string entry = pid_entry(json, pid);
    const std::string key = "\"arrival\": ";
    const std::size_t at = entry.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + key.size();
    if (entry.compare(from, 4, "null") == 0)
        return "null";
    return entry.substr(from, entry.find("}}", from) + 1 - from);
}

TEST(tscheck_arrival, m2ts_with_a_mux_rate)
{
    // 3 s: a running clock, but no run of 10 s.
    const run_result r = tscheck(read_file(CAPTURES + "sample.m2ts"), {"--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json_value(r.out, "arrival"), "{\"source\": \"m2ts\", \"breaks\": 0, \"usable\": true}");
    EXPECT_EQ(pcr_arrival_text(r.out, 0x1011), NO_FIGURES);

    // 15.9 s at 256 kbit/s: ffmpeg stamps arrival and PCR from one schedule.
    const run_result l = tscheck(read_file(CAPTURES + "audio-long.m2ts"), {"--json"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(json_value(l.out, "arrival"), "{\"source\": \"m2ts\", \"breaks\": 0, \"usable\": true}");
    const std::string entry = pid_entry(l.out, 0x1100);
    const std::optional<double> fo = number_of(json_value(entry, "fo_ppm"));
    const std::optional<std::string> oj = json_value(entry, "oj_ms");
    ASSERT_TRUE(fo && oj);
    EXPECT_LT(std::fabs(*fo), 1.0);
    const std::optional<double> oj_min = number_of(json_value(*oj, "min"));
    const std::optional<double> oj_max = number_of(json_value(*oj, "max"));
    ASSERT_TRUE(oj_min && oj_max);
    EXPECT_LT(std::fabs(*oj_min), 1.0);
    EXPECT_LT(std::fabs(*oj_max), 1.0);
    EXPECT_LE(*oj_min, *oj_max);
    EXPECT_EQ(json_value(entry, "dr_ppm_per_hour"), "null");  // no --every
}

TEST(tscheck_arrival, m2ts_without_a_mux_rate_is_unusable)
{
    const bytes m2ts = read_file(CAPTURES + "sample-nomuxrate.m2ts");
    const run_result j = tscheck(m2ts, {"--json"});
    EXPECT_EQ(json_value(j.out, "arrival"), "{\"source\": \"m2ts\", \"breaks\": 511, \"usable\": false}");
    EXPECT_EQ(pcr_arrival_text(j.out, 0x1011), NO_FIGURES);

    const run_result t = tscheck(m2ts, {});
    EXPECT_NE(t.out.find("\narrival    the arrival_time_stamp of each 192-byte packet, 511 breaks: "
                         "arrival stamps unusable (every step broke)\n"),
              std::string::npos)
        << t.out;
}

// --- 5. No arrival times --------------------------------------------------------

struct framing_case {
    const char *name;
    std::size_t trailer;  // bytes after each 188-byte packet
    std::vector<std::string> arguments;
};

// The TS of a steady feed as a file: without arrival times there are no
// figures, not figures of zero.
TEST(tscheck_arrival, streams_without_arrival_times)
{
    const built_feed feed = build_feed({.segments = {{.pcrs = 300, .ppm_from = 20, .ppm_to = 20}}});
    const framing_case cases[] = {
        {"188-byte packets", 0, {"--json"}},
        {"188-byte packets, --every 2", 0, {"--json", "--every", "2"}},
        {"204-byte packets", 16, {"--json", "--format", "ts204"}},
        {"208-byte packets", 20, {"--json", "--format", "ts208"}},
    };
    for (const framing_case &c : cases) {
        bytes ts;
        for (std::size_t at = 0; at < feed.ts.size(); at += 188)
            ts += feed.ts.substr(at, 188) + bytes(c.trailer, '\0');
        const run_result r = tscheck(ts, c.arguments);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(json_value(r.out, "arrival"), "null") << c.name;
        EXPECT_EQ(pcr_arrival_text(r.out, PCR_PID), "null") << c.name;
        EXPECT_NE(pid_entry(r.out, PCR_PID).find("\"pcr\": {\"count\": 300, "), std::string::npos) << c.name;
        // Nor a per-period offset.
        EXPECT_EQ(r.out.find("fo_ppm"), std::string::npos) << c.name;
        if (c.arguments.size() > 1 && c.arguments[1] == "--every") {
            EXPECT_EQ(period_lines(r.out).size(), 6u) << c.name;
        }
    }
}

}  // namespace
