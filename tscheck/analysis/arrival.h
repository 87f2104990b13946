// Analysis layer: the PCRs against the clock of arrival, ETSI TR 101 290
// section 5.3.2: frequency offset (PCR_FO), overall jitter (PCR_OJ) and
// drift (PCR_DR). Pure functions on the state of arrival_types.h: no I/O,
// no allocation, constant work per stamp and per PCR.
#pragma once

#include "arrival_types.h"
#include "packet.h"

#include <cstdint>

// A step of the arrival clock above this breaks it: nothing that feeds a
// stream pauses that long and keeps its timing.
constexpr std::int64_t ARRIVAL_STEP_MAX_NS = 1'000'000'000;
constexpr std::int64_t ARRIVAL_M2TS_STEP_MAX_TICKS = SYSTEM_CLOCK_FREQUENCY;  // the same, at 27 MHz
constexpr std::int64_t ARRIVAL_M2TS_WRAP = std::int64_t(1) << 30;  // arrival_time_stamp
// PCR_FO needs a run this long; PCR_OJ counts PCRs this far into a run.
constexpr std::int64_t ARRIVAL_FIT_MIN_NS = 10'000'000'000;

// --- The arrival clock ------------------------------------------------------

void arrival_clock_init(arrival_clock &c, arrival_source source);

// A new stamp: ns for ARRIVAL_CAPTURE and ARRIVAL_KERNEL, the 30-bit
// arrival_time_stamp for ARRIVAL_M2TS (steps taken modulo 2^30). A step
// above 1 s breaks the clock (breaks += 1), as does, for ns stamps, a step
// back, and, for M2TS, a step of 0 (see arrival.cpp); a broken step adds
// nothing to time_ns. Returns the arrival time in ns since the first stamp;
// 0 and no change for ARRIVAL_NONE.
std::int64_t arrival_stamp(arrival_clock &c, std::int64_t raw);

// Every step broke: the stamps do not come from a running clock.
bool arrival_unusable(const arrival_clock &c);

// --- Per PCR PID ------------------------------------------------------------

void pcr_arrival_reset(pcr_arrival &a);

// A PCR (27 MHz, wraps at 2^33 * 300), its discontinuity_indicator, the
// arrival time of its packet (from arrival_stamp) and the arrival clock's
// break count so far. True when the PCR is 10 s or more into its run: it
// then has a residual against the causal fit of the run's earlier PCRs (one
// of the values PCR_OJ takes the extremes of), which goes to *residual_ms
// when residual_ms is not nullptr.
bool pcr_arrival_add(pcr_arrival &a, std::int64_t pcr, bool discontinuity_indicator,
                     std::int64_t arrival_ns, std::uint64_t arrival_breaks,
                     double *residual_ms = nullptr);

// PCR_FO in ppm: the slope of the run with the most PCRs; false (null) when
// that run spans less than 10 s of arrival time.
bool pcr_fo_ppm(const pcr_arrival &a, double &ppm);

// PCR_OJ in ms: the least and greatest residual against the causal fit;
// false (null) when no PCR was 10 s into its run.
bool pcr_oj_ms(const pcr_arrival &a, double &min_ms, double &max_ms);

// --- Per period (tscheck --every) ------------------------------------------

// At each period's start, with the arrival time there and the period's
// length (ticks of 27 MHz PCR time).
void period_arrival_start(period_arrival &p, std::int64_t start_ns, std::int64_t length_ticks);

// The PCRs of the reference PCR PID within the period.
void period_arrival_add(period_arrival &p, std::int64_t pcr, bool discontinuity_indicator,
                        std::int64_t arrival_ns, std::uint64_t arrival_breaks);

// The period's PCR_FO, as pcr_fo_ppm over its PCRs alone: null when its
// longest run spans less than 90 % of the period's length or 10 s,
// whichever is less.
bool period_fo_ppm(const period_arrival &p, double &ppm);

void arrival_drift_reset(arrival_drift &d);

// At a period's close: counts its PCR_FO if it has one.
void arrival_drift_add(arrival_drift &d, const period_arrival &p);

// PCR_DR: (last period's PCR_FO - first period's) / hours of arrival time
// between their starts; null with fewer than two periods with a value.
bool pcr_dr_ppm_per_hour(const arrival_drift &d, double &ppm_per_hour);
