// Record layer, a listener: what tscheck --metrics shows beyond the
// stream's counts, gathered from what the analysis publishes (finding.h):
// the histogram of the PCR intervals of each clock, and the figures of the
// last period of --every that closed, for the gauges between periods.
#pragma once

#include "finding.h"
#include "period_types.h"
#include "state.h"

// Bounds of the PCR interval histogram: the limits of ETSI TR 101 290 show
// as buckets (10, 20 and 40 ms, and 100 ms for a jump).
constexpr unsigned PCR_INTERVAL_BUCKETS = 4;
constexpr std::int64_t PCR_INTERVAL_BOUNDS[PCR_INTERVAL_BUCKETS] = {
    10 * TICKS_PER_MS, 20 * TICKS_PER_MS, 40 * TICKS_PER_MS, PCR_INTERVAL_MAX};

// The intervals of one clock's PCRs, without discontinuity_indicator.
struct pcr_interval_histogram {
    std::uint64_t intervals;
    std::int64_t interval_sum;  // ticks
    std::uint64_t at_most[PCR_INTERVAL_BUCKETS];
};

struct metrics_state {
    pcr_interval_histogram clocks[MAX_CLOCKS];  // as the stream state numbers its clocks
    bool period_known;                          // a period has closed
    period_report last_period;                  // its events not kept
};

// Set up with --metrics; false when memory could not be had.
bool metrics_init(stream_state &s);
void metrics_reset(metrics_state &m);
void metrics_free(metrics_state *m);

void metrics_hear(metrics_state &m, const finding &f);

// Whether the figures hear f at all, asked by publish before the call: a
// closed period or a PCR.
inline bool metrics_listen(const finding &f) { return f.kind == FOUND_PERIOD || f.kind == FOUND_PCR; }
