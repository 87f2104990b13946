// The exposition writer of tscheck --metrics: the exact bytes of each kind
// of family in the Prometheus text format and in OpenMetrics, the spelling
// of values, escaping, and a full buffer that stops the writer between two
// calls and never past its capacity. Where promtool is installed, it checks
// a body with every family tscheck exposes. The body of the widest stream
// state fits METRICS_BODY_MAX.
#include "exposition.h"
#include "metrics.h"
#include "metrics_figures.h"
#include "si.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace {

// Runs one writer function on an empty 64 KiB buffer and returns just the bytes it counted in
// x.size. The buffer is static and reused by the next call, which is why the result is a copy.
std::string written(exposition_format format, void (*write)(exposition &))
{
    static char buf[1 << 16];
    exposition x{buf, sizeof buf, 0, false, format};
    write(x);
    // A body cut short would fail the comparison in a confusing way; this names the cause first.
    EXPECT_FALSE(x.overflow);
    return std::string(buf, x.size);
}

// Labels are flat arrays of name, value, name, value. The count passed with them is of pairs, so
// PID_INFO with its six strings goes with 3.
const char *const PAT_ERROR[] = {"check", "PAT_error"};
const char *const SYNC_LOSS[] = {"check", "TS_sync_loss"};
const char *const PID_0100[] = {"pid", "0x0100"};
const char *const PID_INFO[] = {"pid", "0x0100", "stream_type", "0x1B", "program", "1"};
const char *const VERSION[] = {"version", "0.1.0"};
const double PCR_BOUNDS[] = {0.01, 0.02, 0.04, 0.1};
const std::uint64_t PCR_COUNTS[] = {2, 40, 41, 41};

// One family, one format and the exact text wanted; the same writer function stands in two rows,
// once for each format.
struct family_case {
    const char *what;
    exposition_format format;
    // A plain function pointer, so a writer function can't carry state of its own; what it writes
    // comes from the constants above.
    void (*write)(exposition &);
    const char *expected;
};

// The name is given with its _total. Prometheus text keeps it throughout, while OpenMetrics drops
// it from the TYPE and HELP lines and keeps it on the samples. The zero count must be written too,
// not left out.
void counter_family(exposition &x)
{
    expo_family(x, "tscheck_check_events_total", "counter", "Events of each check.");
    expo_counter(x, "tscheck_check_events_total", PAT_ERROR, 1, 3);
    expo_counter(x, "tscheck_check_events_total", SYNC_LOSS, 1, 0);
    expo_end(x);
}

void counter_with_unit(exposition &x)
{
    expo_family(x, "tscheck_input_bytes_total", "counter", "Bytes read.", "bytes");
    // 2^64 - 1 can't pass through a double unchanged, so this shows that counters are written as
    // integers. No labels means no braces either.
    expo_counter(x, "tscheck_input_bytes_total", nullptr, 0, 18446744073709551615u);
    expo_end(x);
}

// The unit gives a UNIT line in OpenMetrics and nothing in Prometheus text, which has no such
// line.
void gauge_with_unit(exposition &x)
{
    expo_family(x, "tscheck_period_pts_pcr_min_seconds", "gauge", "Least PTS ahead of the PCR.",
                "seconds");
    expo_gauge(x, "tscheck_period_pts_pcr_min_seconds", PID_0100, 1, 0.025);
    expo_end(x);
}

void histogram_family(exposition &x)
{
    expo_family(x, "tscheck_pcr_interval_seconds", "histogram", "Time between PCRs.", "seconds");
    // The four bounds don't include +Inf, so the writer adds that bucket itself from the total,
    // 42. The last argument, 1.25, is the sum.
    expo_histogram(x, "tscheck_pcr_interval_seconds", PID_0100, 1, PCR_BOUNDS, PCR_COUNTS, 4, 42,
                   1.25);
    expo_end(x);
}

// Whole-number bounds, +Inf given as the last bound, no labels.
void histogram_whole_bounds(exposition &x)
{
    // The last bound is infinite already, and the output must still hold a single +Inf bucket. The
    // bounds 1 and 10 turn into 1.0 and 10.0 in OpenMetrics and stay bare in Prometheus text; 2.5
    // is the same in both.
    static const double bounds[] = {1, 2.5, 10, INFINITY};
    static const std::uint64_t counts[] = {1, 2, 3, 4};
    // Null help text leaves out the HELP line.
    expo_family(x, "h", "histogram", nullptr);
    expo_histogram(x, "h", nullptr, 0, bounds, counts, 4, 4, 7.5);
    expo_end(x);
}

// Prometheus text has no info type, so the family is declared a gauge under its full name;
// OpenMetrics declares it info, without the _info suffix. The samples are the same in both, a
// gauge of value 1.
void info_family(exposition &x)
{
    expo_family(x, "tscheck_build_info", "info", "The build.");
    expo_gauge(x, "tscheck_build_info", VERSION, 1, 1);
    expo_family(x, "tscheck_pid_info", "info", "What the PMT says of a PID.");
    expo_gauge(x, "tscheck_pid_info", PID_INFO, 3, 1);
    expo_end(x);
}

// A unit that is not the name's suffix, and an untyped family.
void odd_families(exposition &x)
{
    // The name ends in _seconds, not in _bytes, so the UNIT line is left out instead of
    // contradicting the name.
    expo_family(x, "tscheck_stream_time_seconds", "gauge", "Stream time.", "bytes");
    expo_gauge(x, "tscheck_stream_time_seconds", nullptr, 0, 12.5);
    // The type unknown is spelled untyped in Prometheus text.
    expo_family(x, "tscheck_other", "unknown", "Other.");
    expo_gauge(x, "tscheck_other", nullptr, 0, 2);
    expo_end(x);
}

// Compares whole bodies, so the order of lines counts: HELP before TYPE in Prometheus text, TYPE
// then UNIT then HELP in OpenMetrics, and "# EOF" as the last line of OpenMetrics alone.
TEST(exposition, families_in_both_formats)
{
    const family_case cases[] = {
        {"counter", FORMAT_PROMETHEUS, counter_family,
         "# HELP tscheck_check_events_total Events of each check.\n"
         "# TYPE tscheck_check_events_total counter\n"
         "tscheck_check_events_total{check=\"PAT_error\"} 3\n"
         "tscheck_check_events_total{check=\"TS_sync_loss\"} 0\n"},
        {"counter", FORMAT_OPENMETRICS, counter_family,
         "# TYPE tscheck_check_events counter\n"
         "# HELP tscheck_check_events Events of each check.\n"
         "tscheck_check_events_total{check=\"PAT_error\"} 3\n"
         "tscheck_check_events_total{check=\"TS_sync_loss\"} 0\n"
         "# EOF\n"},
        {"counter with unit", FORMAT_PROMETHEUS, counter_with_unit,
         "# HELP tscheck_input_bytes_total Bytes read.\n"
         "# TYPE tscheck_input_bytes_total counter\n"
         "tscheck_input_bytes_total 18446744073709551615\n"},
        {"counter with unit", FORMAT_OPENMETRICS, counter_with_unit,
         "# TYPE tscheck_input_bytes counter\n"
         "# UNIT tscheck_input_bytes bytes\n"
         "# HELP tscheck_input_bytes Bytes read.\n"
         "tscheck_input_bytes_total 18446744073709551615\n"
         "# EOF\n"},
        {"gauge", FORMAT_PROMETHEUS, gauge_with_unit,
         "# HELP tscheck_period_pts_pcr_min_seconds Least PTS ahead of the PCR.\n"
         "# TYPE tscheck_period_pts_pcr_min_seconds gauge\n"
         "tscheck_period_pts_pcr_min_seconds{pid=\"0x0100\"} 0.025\n"},
        {"gauge", FORMAT_OPENMETRICS, gauge_with_unit,
         "# TYPE tscheck_period_pts_pcr_min_seconds gauge\n"
         "# UNIT tscheck_period_pts_pcr_min_seconds seconds\n"
         "# HELP tscheck_period_pts_pcr_min_seconds Least PTS ahead of the PCR.\n"
         "tscheck_period_pts_pcr_min_seconds{pid=\"0x0100\"} 0.025\n"
         "# EOF\n"},
        {"histogram", FORMAT_PROMETHEUS, histogram_family,
         "# HELP tscheck_pcr_interval_seconds Time between PCRs.\n"
         "# TYPE tscheck_pcr_interval_seconds histogram\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.01\"} 2\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.02\"} 40\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.04\"} 41\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.1\"} 41\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"+Inf\"} 42\n"
         "tscheck_pcr_interval_seconds_sum{pid=\"0x0100\"} 1.25\n"
         "tscheck_pcr_interval_seconds_count{pid=\"0x0100\"} 42\n"},
        {"histogram", FORMAT_OPENMETRICS, histogram_family,
         "# TYPE tscheck_pcr_interval_seconds histogram\n"
         "# UNIT tscheck_pcr_interval_seconds seconds\n"
         "# HELP tscheck_pcr_interval_seconds Time between PCRs.\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.01\"} 2\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.02\"} 40\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.04\"} 41\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"0.1\"} 41\n"
         "tscheck_pcr_interval_seconds_bucket{pid=\"0x0100\",le=\"+Inf\"} 42\n"
         "tscheck_pcr_interval_seconds_sum{pid=\"0x0100\"} 1.25\n"
         "tscheck_pcr_interval_seconds_count{pid=\"0x0100\"} 42\n"
         "# EOF\n"},
        {"histogram, whole bounds", FORMAT_PROMETHEUS, histogram_whole_bounds,
         "# TYPE h histogram\n"
         "h_bucket{le=\"1\"} 1\n"
         "h_bucket{le=\"2.5\"} 2\n"
         "h_bucket{le=\"10\"} 3\n"
         "h_bucket{le=\"+Inf\"} 4\n"
         "h_sum 7.5\n"
         "h_count 4\n"},
        {"histogram, whole bounds", FORMAT_OPENMETRICS, histogram_whole_bounds,
         "# TYPE h histogram\n"
         "h_bucket{le=\"1.0\"} 1\n"
         "h_bucket{le=\"2.5\"} 2\n"
         "h_bucket{le=\"10.0\"} 3\n"
         "h_bucket{le=\"+Inf\"} 4\n"
         "h_sum 7.5\n"
         "h_count 4\n"
         "# EOF\n"},
        {"info", FORMAT_PROMETHEUS, info_family,
         "# HELP tscheck_build_info The build.\n"
         "# TYPE tscheck_build_info gauge\n"
         "tscheck_build_info{version=\"0.1.0\"} 1\n"
         "# HELP tscheck_pid_info What the PMT says of a PID.\n"
         "# TYPE tscheck_pid_info gauge\n"
         "tscheck_pid_info{pid=\"0x0100\",stream_type=\"0x1B\",program=\"1\"} 1\n"},
        {"info", FORMAT_OPENMETRICS, info_family,
         "# TYPE tscheck_build info\n"
         "# HELP tscheck_build The build.\n"
         "tscheck_build_info{version=\"0.1.0\"} 1\n"
         "# TYPE tscheck_pid info\n"
         "# HELP tscheck_pid What the PMT says of a PID.\n"
         "tscheck_pid_info{pid=\"0x0100\",stream_type=\"0x1B\",program=\"1\"} 1\n"
         "# EOF\n"},
        {"unit not a suffix, unknown type", FORMAT_PROMETHEUS, odd_families,
         "# HELP tscheck_stream_time_seconds Stream time.\n"
         "# TYPE tscheck_stream_time_seconds gauge\n"
         "tscheck_stream_time_seconds 12.5\n"
         "# HELP tscheck_other Other.\n"
         "# TYPE tscheck_other untyped\n"
         "tscheck_other 2\n"},
        {"unit not a suffix, unknown type", FORMAT_OPENMETRICS, odd_families,
         "# TYPE tscheck_stream_time_seconds gauge\n"
         "# HELP tscheck_stream_time_seconds Stream time.\n"
         "tscheck_stream_time_seconds 12.5\n"
         "# TYPE tscheck_other unknown\n"
         "# HELP tscheck_other Other.\n"
         "tscheck_other 2\n"
         "# EOF\n"},
    };
    for (const auto &c : cases) {
        // Both rows of a family share their name, so the trace adds the format to tell them apart.
        SCOPED_TRACE(std::string(c.what) +
                     (c.format == FORMAT_OPENMETRICS ? ", OpenMetrics" : ", Prometheus text"));
        EXPECT_EQ(written(c.format, c.write), c.expected);
    }
}

// A value is spelled with as few digits as read back to the same double, the same way in both
// formats. That differs from histogram bounds, where OpenMetrics adds .0 to whole numbers.
TEST(exposition, values_as_both_parsers_read_them)
{
    struct value_case {
        double value;
        const char *text;
    };
    // 0.1 must not grow to 17 digits, while the largest double needs all 17. Whole values have no
    // decimal point, large and tiny ones an exponent, and the values that are not finite the exact
    // words that the formats define.
    const value_case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-3.0, "-3"},
        {0.1, "0.1"},  // not 0.10000000000000001
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0025, "0.0025"},
        {1e-7, "1e-07"},
        {123456789.0, "123456789"},
        {1e21, "1e+21"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {NAN, "NaN"},
        {INFINITY, "+Inf"},
        {-INFINITY, "-Inf"},
    };
    for (exposition_format format : {FORMAT_PROMETHEUS, FORMAT_OPENMETRICS}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            char buf[64];
            // Only the sample is written, with no family before it, so the buffer holds one line
            // to compare.
            exposition x{buf, sizeof buf, 0, false, format};
            expo_gauge(x, "g", nullptr, 0, c.value);
            EXPECT_EQ(std::string(buf, x.size), std::string("g ") + c.text + "\n");
            // NaN is unequal to itself, so the reading back is limited to finite values. -0.0
            // equals 0.0 in this comparison; its sign is checked by the text above.
            if (std::isfinite(c.value)) {
                EXPECT_EQ(std::strtod(c.text, nullptr), c.value);  // reads back the same
            }
        }
    }
}

TEST(exposition, escaping)
{
    // HELP: backslash and newline in both, the double quote in OpenMetrics
    // only; label values: backslash, double quote and newline in both.
    static const char *const labels[] = {"path", "C:\\feeds\\\"a\"\nb"};
    // The lambda captures nothing, which lets it convert to the function pointer that written
    // takes; labels is static so that it can be used inside without a capture.
    auto write = [](exposition &x) {
        expo_family(x, "tscheck_x", "gauge", "Back\\slash, \"quoted\"\nnext line");
        expo_gauge(x, "tscheck_x", labels, 1, 1);
    };
    // The value C:\feeds\"a", a newline and b shows the hard case: a backslash directly before a
    // quote becomes three backslashes and a quote. The quotes in the help text stay as they are in
    // this format.
    EXPECT_EQ(written(FORMAT_PROMETHEUS, write),
              "# HELP tscheck_x Back\\\\slash, \"quoted\"\\nnext line\n"
              "# TYPE tscheck_x gauge\n"
              "tscheck_x{path=\"C:\\\\feeds\\\\\\\"a\\\"\\nb\"} 1\n");
    // The label value is the same as above; only the help text differs, its quotes now escaped as
    // well.
    EXPECT_EQ(written(FORMAT_OPENMETRICS, write),
              "# TYPE tscheck_x gauge\n"
              "# HELP tscheck_x Back\\\\slash, \\\"quoted\\\"\\nnext line\n"
              "tscheck_x{path=\"C:\\\\feeds\\\\\\\"a\\\"\\nb\"} 1\n");
}

// Each step makes a single call of the writer, since a call is what is kept or dropped as a whole.
// The steps run in this order, on a full-size buffer first and then on each smaller one.
void step_family(exposition &x) { expo_family(x, "tscheck_x_total", "counter", "X.", nullptr); }
void step_counter_a(exposition &x) { expo_counter(x, "tscheck_x_total", PAT_ERROR, 1, 7); }
void step_counter_b(exposition &x) { expo_counter(x, "tscheck_x_total", SYNC_LOSS, 1, 8); }
void step_histogram_family(exposition &x)
{
    expo_family(x, "tscheck_pcr_interval_seconds", "histogram", "Y.", "seconds");
}
void step_histogram(exposition &x)
{
    expo_histogram(x, "tscheck_pcr_interval_seconds", PID_0100, 1, PCR_BOUNDS, PCR_COUNTS, 4, 42,
                   1.25);
}
void step_gauge(exposition &x) { expo_gauge(x, "tscheck_stream_time_seconds", nullptr, 0, 0.5); }
void step_end(exposition &x) { expo_end(x); }

// At every capacity from 0 to the whole body: the writer keeps whole calls
// only, sets overflow exactly when something was left out, writes nothing
// after that (no "# EOF" on a cut body), and touches nothing past capacity.
TEST(exposition, full_buffer_stops_between_calls)
{
    // The long histogram comes before a short gauge on purpose: where the histogram doesn't fit,
    // the gauge often would, and it must still not be written.
    void (*const steps[])(exposition &) = {step_family, step_counter_a, step_counter_b,
                                           step_histogram_family, step_histogram, step_gauge,
                                           step_end};
    constexpr std::size_t STEPS = sizeof steps / sizeof steps[0];
    for (exposition_format format : {FORMAT_PROMETHEUS, FORMAT_OPENMETRICS}) {
        static char whole[4096];
        exposition w{whole, sizeof whole, 0, false, format};
        // boundary[i] is the body's size after step i with room for everything. These sizes are
        // the only ones a cut body may have. They never fall, and in Prometheus text the last two
        // are equal, as the end adds nothing there.
        std::size_t boundary[STEPS];
        for (std::size_t i = 0; i < STEPS; ++i) {
            steps[i](w);
            boundary[i] = w.size;
        }
        // The boundaries hold only if the reference body is whole.
        ASSERT_FALSE(w.overflow);
        // Bytes after the capacity that must keep their fill. Capacity goes no higher than w.size,
        // at most 4096, so the 32 bytes checked stay inside buf.
        constexpr std::size_t CANARY = 32;
        for (std::size_t capacity = 0; capacity <= w.size; ++capacity) {
            SCOPED_TRACE("capacity " + std::to_string(capacity));
            char buf[4096 + CANARY];
            std::memset(buf, '~', sizeof buf);
            // The writer is told of capacity bytes only, though buf is larger, so a write past the
            // limit lands on the fill and is seen.
            exposition x{buf, capacity, 0, false, format};
            for (auto step : steps)
                step(x);
            // The largest boundary within the capacity. In Prometheus text the first family's head
            // takes 57 bytes and its first counter 37, so each capacity from 57 to 93 must give
            // 57, and 94 gives 94.
            std::size_t expected = 0;
            for (std::size_t b : boundary)
                if (b <= capacity)
                    expected = b;
            EXPECT_EQ(x.size, expected);
            // An exact fit is not an overflow: at capacity w.size the flag stays false.
            EXPECT_EQ(x.overflow, capacity < w.size);
            EXPECT_EQ(std::string(buf, x.size), std::string(whole, expected));
            // Looks only from the capacity on; what a dropped call left between x.size and
            // capacity is not checked.
            EXPECT_EQ(std::string(buf + capacity, CANARY), std::string(CANARY, '~'));
        }
    }
}

// Every family tscheck exposes, two PIDs, in the Prometheus text format.
void every_family(exposition &x)
{
    // Label values of one family, so the head is written once and the samples follow it together;
    // a head for each value would repeat the family, which the format forbids.
    static const char *const checks[] = {
        "TS_sync_loss",       "PAT_error",          "Continuity_count_error",
        "PMT_error",          "Transport_error",    "CRC_error",
        "PCR_repetition_error", "PCR_discontinuity_indicator_error",
        "PCR_accuracy_error", "PTS_error",          "CAT_error"};
    expo_family(x, "tscheck_check_events_total", "counter",
                "Events of each ETSI TR 101 290 check.");
    for (const char *check : checks) {
        const char *labels[] = {"check", check};
        expo_counter(x, "tscheck_check_events_total", labels, 1, 2);
    }
    static const char *const totals[] = {
        "tscheck_input_packets_total", "tscheck_input_bytes_total",
        "tscheck_input_skipped_bytes_total", "tscheck_input_datagrams_total",
        "tscheck_rtp_lost_total", "tscheck_rtp_duplicates_total",
        "tscheck_rtp_reordered_total", "tscheck_rtp_restarts_total", "tscheck_receive_drops_total",
        "tscheck_lost_ts_packets_total"};
    for (const char *name : totals) {
        expo_family(x, name, "counter", "A count of the input.");
        expo_counter(x, name, nullptr, 0, 1000);
    }
    static const char *const pids[] = {"0x0100", "0x0101"};
    static const char *const per_pid[] = {
        "tscheck_pid_packets_total", "tscheck_pid_continuity_errors_total",
        "tscheck_pid_transport_errors_total", "tscheck_pid_scrambled_packets_total"};
    for (const char *name : per_pid) {
        // The head goes outside the loop over PIDs, which keeps the samples of a family in one
        // group.
        expo_family(x, name, "counter", "A count of one PID.");
        for (const char *pid : pids) {
            const char *labels[] = {"pid", pid};
            expo_counter(x, name, labels, 1, 10);
        }
    }
    expo_family(x, "tscheck_pid_info", "info", "What the PMT says of each PID.");
    for (const char *pid : pids) {
        // Six strings make three pairs, the count passed below.
        const char *labels[] = {"pid", pid, "stream_type", "0x1B", "program", "1"};
        expo_gauge(x, "tscheck_pid_info", labels, 3, 1);
    }
    expo_family(x, "tscheck_pcr_interval_seconds", "histogram", "Time between two PCRs of a PID.",
                "seconds");
    for (const char *pid : pids) {
        const char *labels[] = {"pid", pid};
        expo_histogram(x, "tscheck_pcr_interval_seconds", labels, 1, PCR_BOUNDS, PCR_COUNTS, 4, 42,
                       1.25);
    }
    expo_family(x, "tscheck_period_mdi_delay_factor_seconds", "gauge",
                "MDI delay factor of the last period.", "seconds");
    expo_gauge(x, "tscheck_period_mdi_delay_factor_seconds", nullptr, 0, 0.004);
    static const char *const per_pid_gauges[] = {"tscheck_period_pts_pcr_min_seconds",
                                                 "tscheck_period_pts_pcr_max_seconds"};
    for (const char *name : per_pid_gauges) {
        expo_family(x, name, "gauge", "PTS ahead of the PCR in the last period.", "seconds");
        for (const char *pid : pids) {
            const char *labels[] = {"pid", pid};
            expo_gauge(x, name, labels, 1, 0.7);
        }
    }
    expo_family(x, "tscheck_period_pcr_frequency_offset_ratio", "gauge",
                "PCR frequency offset in the last period.", "ratio");
    for (const char *pid : pids) {
        const char *labels[] = {"pid", pid};
        // A small negative ratio, so that promtool also reads a sign and an exponent.
        expo_gauge(x, "tscheck_period_pcr_frequency_offset_ratio", labels, 1, -1.5e-6);
    }
    expo_family(x, "tscheck_period_end_timestamp_seconds", "gauge",
                "When the last period ended, Unix time.", "seconds");
    expo_gauge(x, "tscheck_period_end_timestamp_seconds", nullptr, 0, 1734530000.5);
    expo_family(x, "tscheck_stream_time_seconds", "gauge", "Stream time so far.", "seconds");
    expo_gauge(x, "tscheck_stream_time_seconds", nullptr, 0, 3600.04);
    expo_family(x, "tscheck_build_info", "info", "The version of tscheck.");
    expo_gauge(x, "tscheck_build_info", VERSION, 1, 1);
    expo_end(x);
}

// Every PID, clock and period PID there is, every count and figure at its
// widest.
stream_state *widest_state()
{
    // calloc makes each field not set below zero or null, and the pointers set later are owned by
    // this state until free_widest.
    auto *s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
    // The table of every PID, each in its own place, as a single stream has it.
    s->pids.pool = static_cast<pid_state *>(std::calloc(PID_COUNT + 1, sizeof(pid_state)));
    s->pids.capacity = s->pids.used = PID_COUNT;
    // Slot and PID are the same number here, so a PID's entry is found at its own place in the
    // pool.
    for (unsigned pid = 0; pid < PID_COUNT; ++pid)
        s->pids.slot[pid] = std::uint16_t(pid);
    // 2^64 - 1, the 20 digits that are the most a 64-bit count can take.
    constexpr std::uint64_t WIDEST = ~std::uint64_t(0);
    // Width counts here, not size: a sign, 17 digits and a three-digit exponent make 24
    // characters, more than a huge round number would.
    constexpr double WIDEST_DOUBLE = -1.2345678901234567e-300;
    for (std::uint64_t &c : s->counts)
        c = WIDEST;
    s->bytes = s->packets = s->skipped_bytes = s->receive_drops = WIDEST;
    s->network.datagrams = s->network.rtp_seq.duplicates = s->network.rtp_seq.reordered = WIDEST;
    s->network.rtp_seq.restarts = s->network.mdi.lost_ts_packets = s->figures.rtp_lost = WIDEST;
    // Five digits, the widest number of 16 bits.
    s->programs[0].program_number = 65535;
    for (pid_state &p : s->pids) {
        p.packets = p.cc_errors = p.tei = p.scrambled = WIDEST;
        p.stream_type_known = true;
        p.stream_type = 0xFF;
        p.program = 0;
    }
    s->clock_count = MAX_CLOCKS;
    // 0x1FFF is the highest PID of 13 bits. The clocks share it, which does no harm to a test of
    // length.
    for (clock_state &c : s->clocks)
        c.pcr_pid = 0x1FFF;
    // Must come before the lines below, which write through s->metrics. EXPECT is used because
    // ASSERT needs a function that returns void, and this one returns the state.
    EXPECT_TRUE(metrics_init(*s));
    for (pcr_interval_histogram &h : s->metrics->clocks) {
        h.intervals = WIDEST;
        // The sum is signed, so its largest value is 2^63 - 1, which the shift by one gives; the
        // wall time and the duration below are set the same way.
        h.interval_sum = std::int64_t(WIDEST >> 1);
        for (std::uint64_t &b : h.at_most)
            b = WIDEST;
    }
    // The figures of the last period are filled in together with the flags that mark them as
    // known.
    s->metrics->period_known = true;
    period_report &c = s->metrics->last_period;
    c.df_known = c.fo_known = true;
    c.end_wall_ns = std::int64_t(WIDEST >> 1);
    c.df_ms_max = c.fo_ppm = WIDEST_DOUBLE;
    c.pid_count = CLOSED_PERIOD_PIDS;
    for (unsigned i = 0; i < CLOSED_PERIOD_PIDS; ++i) {
        // Counting down from the highest PID keeps the period's PIDs distinct.
        c.pids[i] = std::uint16_t(0x1FFF - i);
        c.pts_pcr_min_ms[i] = c.pts_pcr_max_ms[i] = WIDEST_DOUBLE;
    }
    s->reference_clock = 0;
    s->duration = std::int64_t(WIDEST >> 1);
    // Services with the longest names of characters that are escaped, and
    // the longest type name.
    auto *si = static_cast<si_state *>(std::calloc(1, sizeof(si_state)));
    si->service_count = SI_SERVICES_MAX;
    for (unsigned i = 0; i < SI_SERVICES_MAX; ++i) {
        si_service &v = si->services[i];
        v.actual = v.described = v.has_descriptor = true;
        // Distinct ids, again from the top down, so that no two services are the same.
        v.service_id = std::uint16_t(65535 - i);
        v.service_type = 0x1D;
        // A backslash or quote takes two characters once escaped, so these names double in length.
        // One byte less than SI_NAME_SIZE is filled, and the zero that calloc left after it ends
        // the string.
        std::memset(v.name, '\\', SI_NAME_SIZE - 1);
        std::memset(v.provider, '"', SI_NAME_SIZE - 1);
    }
    s->si = si;
    return s;
}

// Frees what the state points to before the state itself. The metrics go through metrics_free as
// they came from metrics_init; the rest came from calloc here. Copies made with memcpy share these
// pointers, so this is called once, for the original, after the last use of a copy.
void free_widest(stream_state *s)
{
    std::free(s->si);
    metrics_free(s->metrics);
    std::free(s->pids.pool);
    std::free(s);
}

// The widest state: its body fits METRICS_BODY_MAX in both formats.
TEST(exposition, the_widest_state_fits_the_body_bound)
{
    stream_state *s = widest_state();
    std::string body(METRICS_BODY_MAX, '\0');
    for (exposition_format f : {FORMAT_PROMETHEUS, FORMAT_OPENMETRICS}) {
        const std::size_t size = write_metrics(*s, f, body.data(), body.size());
        // METRICS_OVERFLOW comes back in place of a size, so the test must stop before using it as
        // a length.
        ASSERT_NE(size, METRICS_OVERFLOW) << f;
        std::printf("widest body, format %d: %zu bytes of %zu\n", int(f), size, METRICS_BODY_MAX);
        const std::string text = body.substr(0, size);
        // 0x01FF is the last PID with a series of its own and 0x0200 has none: 512 PIDs are
        // listed, and the other 8192 - 512 = 7680 are added up under pid="other". Their sum, 7680
        // * (2^64 - 1), wraps to 2^64 - 7680 = 18446744073709543936.
        EXPECT_NE(text.find("tscheck_pid_packets_total{pid=\"0x01FF\"} 18446744073709551615\n"), std::string::npos);
        EXPECT_EQ(text.find("pid=\"0x0200\""), std::string::npos);
        // The sum of 7680 PIDs' counts, modulo 2^64 as a counter wraps.
        EXPECT_NE(text.find("tscheck_pid_packets_total{pid=\"other\"} 18446744073709543936\n"), std::string::npos);
    }
    free_widest(s);
}

// A fleet body in pieces: the bytes of the whole body, whatever the size of
// the pieces, each piece whole families' samples of whole feeds within its
// capacity; a piece too small for the next part writes nothing and leaves
// the cursor. Feeds of the widest state under the longest names: every part
// fits METRICS_BODY_MAX.
TEST(exposition, a_fleet_body_in_pieces_is_the_whole_body)
{
    constexpr unsigned FEEDS = 3;
    stream_state *widest = widest_state();
    std::string names[FEEDS];
    stream_state *copies[FEEDS];
    const std::uint32_t keys[FEEDS] = {2, 5, 9};  // rising, not the places
    for (unsigned i = 0; i < FEEDS; ++i) {
        // 64 characters, different for each feed by the letter repeated in them.
        names[i] = std::string(63, char('a' + i)) + "-";
        copies[i] = static_cast<stream_state *>(std::malloc(sizeof(stream_state)));
        // A shallow copy: the feeds share the PID pool, metrics and services of widest and differ
        // in their name alone. widest must therefore outlive them.
        std::memcpy(static_cast<void *>(copies[i]), widest, sizeof(stream_state));
        // Points into names[i], which must not be changed or destroyed while the copy is in use.
        copies[i]->feed_name = names[i].c_str();
    }
    struct fleet_case {
        unsigned feeds;
        std::size_t capacity;
    };
    // The one-feed case shows that a single feed is split between families too, not only between
    // feeds.
    const fleet_case CASES[] = {{FEEDS, METRICS_BODY_MAX}, {FEEDS, 100'000}, {1, METRICS_BODY_MAX}};
    std::string whole(FEEDS * 2 * METRICS_BODY_MAX, '\0'), piece;
    for (exposition_format f : {FORMAT_PROMETHEUS, FORMAT_OPENMETRICS}) {
        for (const fleet_case &c : CASES) {
            // The reference: the same feeds written by the call that gives the body in one go.
            const std::size_t size = write_metrics_feeds(copies, c.feeds, f, whole.data(), whole.size());
            ASSERT_NE(size, METRICS_OVERFLOW);
            std::string joined;
            unsigned pieces = 0;
            metrics_cursor cursor{};
            // The cursor alone carries the progress from one call to the next. The limit of 1000
            // pieces ends the loop if it never gets to done.
            while (!cursor.done && pieces < 1000) {
                // Cleared for each piece, so that bytes left by the piece before can't pass for
                // new ones.
                piece.assign(c.capacity, '\0');
                const std::size_t n = write_metrics_feeds_parts(copies, keys, c.feeds, f, cursor, piece.data(), piece.size());
                ASSERT_LE(n, c.capacity) << f << " piece " << pieces;
                // An empty piece before the end would mean a call without progress.
                ASSERT_NE(n, 0u) << f << " piece " << pieces;
                joined.append(piece.data(), n);
                ++pieces;
            }
            std::printf("fleet of %u widest feeds, format %d: %zu bytes in %u pieces of %zu\n", c.feeds, int(f),
                        size, pieces, c.capacity);
            // More pieces than feeds, so the body really was divided and the comparison below
            // tests the joins.
            EXPECT_GT(pieces, c.feeds) << f;
            EXPECT_EQ(joined.size(), size) << f;
            // EXPECT_TRUE instead of EXPECT_EQ keeps two very large bodies out of the failure
            // message.
            EXPECT_TRUE(joined == whole.substr(0, size)) << f << " capacity " << c.capacity;
            // Once the cursor is done, a further call gives 0 and not an overflow.
            EXPECT_EQ(write_metrics_feeds_parts(copies, keys, c.feeds, f, cursor, piece.data(), piece.size()), 0u);
        }
        // A piece of 200 bytes takes the first part (the build's info); one
        // of 20 bytes takes none.
        metrics_cursor cursor{};
        piece.assign(200, '\0');
        ASSERT_NE(write_metrics_feeds_parts(copies, keys, FEEDS, f, cursor, piece.data(), piece.size()), METRICS_OVERFLOW);
        // Kept to show that a failed call leaves the cursor as it was, so that the caller can try
        // again with a larger piece and lose nothing.
        const metrics_cursor stuck = cursor;
        piece.assign(20, '\0');
        EXPECT_EQ(write_metrics_feeds_parts(copies, keys, FEEDS, f, cursor, piece.data(), piece.size()), METRICS_OVERFLOW);
        EXPECT_TRUE(same_cursor(cursor, stuck));
        EXPECT_FALSE(cursor.done);
    }
    // Plain free of each copy only; what they point to belongs to widest, which goes last.
    for (stream_state *copy : copies)
        std::free(copy);
    free_widest(widest);
}

// The lines of body that hold needle, in order.
std::vector<std::string> lines_with(const std::string &body, const std::string &needle)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size();) {
        std::size_t end = body.find('\n', at);
        // Each line keeps its newline, so a line cut short differs from a whole one. A last line
        // without a newline runs to the end of the body.
        end = end == std::string::npos ? body.size() : end + 1;
        std::string line = body.substr(at, end - at);
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
        at = end;
    }
    return out;
}

// A fleet body whose feeds change between two of its pieces, after each
// piece in turn: each family's head once, every feed that stayed with all
// its samples once, a feed that left with the samples it had until then,
// "# EOF" once at the end; whether the feeds that left were those written
// of the family in progress, or ones still to come.
TEST(exposition, a_fleet_body_goes_on_after_its_feeds_change)
{
    constexpr unsigned FEEDS = 4;
    stream_state *widest = widest_state();
    std::string names[FEEDS];
    stream_state *copies[FEEDS];
    // Keys stay with their feeds while places shift: when the second feed leaves, the feed with
    // key 6 moves from place 2 to place 1.
    const std::uint32_t keys[FEEDS] = {3, 4, 6, 10};
    for (unsigned i = 0; i < FEEDS; ++i) {
        names[i] = std::string(8, char('a' + i));
        copies[i] = static_cast<stream_state *>(std::malloc(sizeof(stream_state)));
        std::memcpy(static_cast<void *>(copies[i]), widest, sizeof(stream_state));
        copies[i]->feed_name = names[i].c_str();
    }
    struct change {
        const char *what;
        // Places in copies, rising, so that the keys picked by them rise as well.
        std::vector<unsigned> after;  // the feeds that stay, by place
    };
    const change CHANGES[] = {{"the second leaves", {0, 2, 3}},
                              {"the first two leave", {2, 3}},
                              {"the last leaves", {0, 1, 2}},
                              {"all but the last leave", {3}}};
    constexpr std::size_t CAPACITY = 100'000;
    std::string whole(FEEDS * 2 * METRICS_BODY_MAX, '\0'), piece(CAPACITY, '\0');
    for (exposition_format f : {FORMAT_PROMETHEUS, FORMAT_OPENMETRICS}) {
        // The argument is evaluated before substr copies, so the body is already in whole when its
        // first bytes are taken.
        const std::string body = whole.substr(0, write_metrics_feeds(copies, FEEDS, f, whole.data(), whole.size()));
        const std::vector<std::string> heads = lines_with(body, "# TYPE ");
        for (const change &c : CHANGES) {
            // The shorter list handed over after the change, states and keys side by side in the
            // same order.
            const stream_state *states[FEEDS];
            std::uint32_t kept_keys[FEEDS];
            for (unsigned i = 0; i < c.after.size(); ++i) {
                states[i] = copies[c.after[i]];
                kept_keys[i] = keys[c.after[i]];
            }
            // Moves the change one piece later in each round. There is no limit here; the loop
            // ends below, once the body is out before the change.
            for (unsigned change_at = 1;; ++change_at) {
                SCOPED_TRACE(std::string(c.what) + " after piece " + std::to_string(change_at) + ", format " +
                             std::to_string(int(f)));
                std::string joined;
                metrics_cursor cursor{};
                unsigned pieces = 0;
                for (; !cursor.done && pieces < 1000; ++pieces) {
                    // With change_at 1, piece 0 is written with all four feeds and each later one
                    // with those that stay, on the same cursor.
                    const bool before = pieces < change_at;
                    const std::size_t n = before ? write_metrics_feeds_parts(copies, keys, FEEDS, f, cursor,
                                                                             piece.data(), piece.size())
                                                 : write_metrics_feeds_parts(states, kept_keys, unsigned(c.after.size()),
                                                                             f, cursor, piece.data(), piece.size());
                    ASSERT_LE(n, CAPACITY);
                    joined.append(piece.data(), n);
                }
                // With no more pieces than change_at, each was written before the change, so this
                // round and any later one would test nothing.
                if (pieces <= change_at)
                    break;  // the body was out before the change
                // Equal lists in the same order: no family's head is missing, repeated or moved,
                // even where the feeds left in the middle of a family.
                EXPECT_EQ(lines_with(joined, "# TYPE "), heads);
                for (unsigned i = 0; i < FEEDS; ++i) {
                    // The closing quote is part of the label, so one name can't match as the
                    // beginning of another.
                    const std::string label = "feed=\"" + names[i] + "\"";
                    const std::vector<std::string> all = lines_with(body, label), got = lines_with(joined, label);
                    const bool stayed = std::find(c.after.begin(), c.after.end(), i) != c.after.end();
                    if (stayed) {
                        EXPECT_TRUE(got == all) << names[i] << ": " << got.size() << " lines of " << all.size();
                    } else {
                        // Must hold before std::equal, which reads as many lines of all as got
                        // has.
                        ASSERT_LE(got.size(), all.size()) << names[i];
                        // The lines of a feed that left are the beginning of its full list, with
                        // no gap and nothing out of order.
                        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << names[i];
                        // Strictly fewer, as the feed left before the body was finished and its
                        // later samples can't be there.
                        EXPECT_LT(got.size(), all.size()) << names[i];
                    }
                }
                if (f == FORMAT_OPENMETRICS) {
                    EXPECT_EQ(lines_with(joined, "# EOF").size(), 1u);
                    // "# EOF" and its newline are six characters, so nothing may follow them.
                    EXPECT_EQ(joined.substr(joined.size() - 6), "# EOF\n");
                }
            }
        }
    }
    for (stream_state *copy : copies)
        std::free(copy);
    free_widest(widest);
}

// promtool's own parser and linter: it prints nothing for a good body.
TEST(exposition, promtool_accepts_every_family)
{
    // The shell's own lookup sets the exit status; where it finds no promtool, the test is skipped
    // and does not fail.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool not found (Debian: prometheus)";
    std::string body = written(FORMAT_PROMETHEUS, every_family);
    // The process id keeps test programs that run at the same time from writing to one file.
    std::string path = testing::TempDir() + "exposition-" + std::to_string(getpid()) + ".prom";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    // Errors are sent to the same pipe as the output, so complaints on either stream end up in
    // said.
    std::string command = "promtool check metrics < '" + path + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char line[512];
    // Reads to the end of the output before pclose, so that promtool isn't stopped by a closed
    // pipe.
    while (std::fgets(line, sizeof line, p))
        said += line;
    int status = pclose(p);
    std::remove(path.c_str());
    EXPECT_EQ(said, "");
    // pclose gives the wait status, which is 0 only for a normal exit with code 0. It is checked
    // besides the output, as a failure may print nothing.
    EXPECT_EQ(status, 0);
}

}  // namespace
