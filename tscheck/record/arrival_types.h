// Record layer: the state behind the PCR figures against the clock of
// arrival (ETSI TR 101 290 PCR_FO, PCR_DR, PCR_OJ). Types only, all of
// fixed size: running sums, nothing kept per PCR, so a PID costs the same
// after a day as after a second.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the arrival time of a packet comes from.
enum arrival_source : std::uint8_t {
    ARRIVAL_NONE,     // no arrival time: stamps are ignored
    ARRIVAL_CAPTURE,  // a pcap/pcapng record's timestamp, ns
    ARRIVAL_M2TS,     // the 30-bit arrival_time_stamp of a 192-byte packet, 27 MHz
    ARRIVAL_KERNEL,   // the kernel's receive timestamp of a datagram, ns
};

// The arrival clock, unwrapped and cut where it cannot be trusted.
struct arrival_clock {
    arrival_source source;
    bool started;
    std::int64_t last_raw;    // the previous stamp as given
    std::int64_t time_ns;     // unwrapped, ns since the first stamp; never goes back
    std::int64_t time_ticks;  // ARRIVAL_M2TS: the same in 27 MHz ticks, so that
                              // rounding to ns does not add up over the steps
    std::uint64_t steps;      // steps between consecutive stamps
    std::uint64_t breaks;     // steps that broke the clock
};

// A running least-squares fit of e (s) against t (s), both relative to the
// first PCR of a run. Means and co-moments (sums of products of deviations
// from the means) are updated one point at a time, which stays accurate
// where sums of squares of t would cancel out over a day.
struct arrival_fit {
    std::uint64_t n;
    double mean_t, mean_e;
    double c_tt, c_te;
    std::int64_t span_ns;  // arrival time from the first PCR to the last
};

// The figures of one PCR PID.
struct pcr_arrival {
    arrival_fit run;                // the current run
    arrival_fit best;               // the earlier run with the most PCRs
    std::int64_t run_first_ns;      // arrival time of the current run's first PCR
    std::int64_t run_pcr_ticks;     // PCR advance since then, summed over the steps
    bool have_last;
    std::int64_t last_pcr;
    std::int64_t last_arrival_ns;
    std::uint64_t last_breaks;      // the arrival clock's break count at the last PCR
    std::uint64_t oj_count;         // PCRs that gave a residual
    double oj_min_s, oj_max_s;
};

// The figures of one period of tscheck --every, for the reference PCR PID.
struct period_arrival {
    pcr_arrival figures;     // fed only with the period's PCRs
    std::int64_t start_ns;   // arrival time at the period's start
    std::int64_t fit_min_ns; // the least span of arrival time that gives PCR_FO
};

// PCR_DR: the first and the last period that had a frequency offset.
struct arrival_drift {
    std::uint64_t periods;   // periods with a frequency offset
    double first_fo_ppm, last_fo_ppm;
    std::int64_t first_start_ns, last_start_ns;
};
