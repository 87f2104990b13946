// Record layer: a period of tscheck --every as it closed, the message from
// its listener (periods.h) to its output (period_lines.h) and to --metrics.
// A plain copy: what the period's state was when it closed, so that it can
// be written later, after the read it closed in.
#pragma once

#include "state.h"

// The PES PIDs whose PTS-PCR a period keeps: the first ones.
constexpr unsigned CLOSED_PERIOD_PIDS = 64;

// One period as written: stream times in ticks, offsets of its first byte
// and of the byte after it.
struct period_line {
    bool from_known;
    std::int64_t from;
    bool to_known;
    std::int64_t to;
    std::uint64_t offset_from, offset_to;
};

struct period_report {
    bool json;                          // the line's form
    period_line line;
    std::uint64_t counts[CHECK_COUNT];  // in the period
    std::uint64_t totals[CHECK_COUNT];  // from the start up to its end
    std::uint32_t ongoing;              // checks with an absence open at its end, bit c for check c
    event_list events;                  // its first events, in its queue slot
    bool live;
    std::uint64_t receive_drops;        // in the period
    bool arrival_known;                 // the input has arrival times
    bool arrival_usable;                // and not every step of them broke
    bool fo_known;                      // of the reference clock in the period
    double fo_ppm;

    // For --metrics between periods.
    std::int64_t end_wall_ns;           // CLOCK_REALTIME when it closed
    bool df_known;
    double df_ms_max;                   // MDI delay factor, largest in the period
    unsigned pid_count;
    std::uint16_t pids[CLOSED_PERIOD_PIDS];
    double pts_pcr_min_ms[CLOSED_PERIOD_PIDS], pts_pcr_max_ms[CLOSED_PERIOD_PIDS];
};
