// Record layer, a listener: the data of the picture that --svg draws,
// gathered from what the analysis publishes (finding.h) and bounded whatever its length: every series keeps the
// minimum and the maximum of its values per column of the x axis, and when a
// value falls past the last column, neighbouring columns are merged pairwise
// and the column width doubles. So a series never holds more than 2 *
// PLOT_COLUMNS points, and a spike survives every merge as some column's
// maximum or minimum.
//
// With arrival times, each PCR that is 10 s or more into its run of
// continuous PCRs also gives its residual against its clock's fitted line
// (ETSI TR 101 290 5.3.2, the values of PCR_OJ), one series per PCR PID.
//
// Two x axes are kept side by side, since which one is drawn is known only
// at the end: the stream time (ticks, epochs end to end) and the byte
// offset, drawn when no stream time passed at all (no PCR, or every PCR
// interval discontinuous).
#pragma once

#include "finding.h"
#include "state.h"

#include <cstdio>

constexpr unsigned PLOT_COLUMNS = 1000;
constexpr unsigned PLOT_PCR_SERIES = 16;  // PCR PIDs drawn; beyond, left out
constexpr unsigned PLOT_PES_SERIES = 32;  // PTS and DTS series drawn, of any PIDs
// Only the PCRs of a PID with a clock are measured against arrival.
constexpr unsigned PLOT_ARRIVAL_SERIES = MAX_CLOCKS;
// The most PIDs that can have a series, each in its own colour.
constexpr unsigned PLOT_PID_MAX = PLOT_PCR_SERIES + PLOT_PES_SERIES + PLOT_ARRIVAL_SERIES;

enum plot_axis : std::uint8_t { AXIS_TIME, AXIS_OFFSET, AXIS_COUNT };

enum series_kind : std::uint8_t {
    SERIES_PCR_INTERVAL,
    SERIES_PTS,
    SERIES_DTS,
    SERIES_BITRATE,
    SERIES_PCR_ARRIVAL,  // PCR - arrival with the run's fitted line taken out, ms
};

// A column holds values when min <= max.
struct plot_column {
    float min, max;
};

struct plot_series {
    std::uint16_t pid;
    series_kind kind;
    std::uint64_t values;  // values put in, over the whole stream
    plot_column columns[AXIS_COUNT][PLOT_COLUMNS];
};

// Column c of an axis covers x from c * width up to (c + 1) * width.
struct plot_grid {
    std::int64_t width;  // 1 << shift
    unsigned shift;
    std::int64_t high;   // the largest x placed, -1 before any
};

constexpr std::uint8_t SLOT_LEFT_OUT = 0xFF;

struct plot_state {
    plot_grid grids[AXIS_COUNT];

    plot_series pcr[PLOT_PCR_SERIES];  // PCR interval in ms, per PCR PID
    unsigned pcr_count, pcr_left_out;
    plot_series pes[PLOT_PES_SERIES];  // PTS and DTS minus the program clock in ms
    unsigned pes_count, pes_left_out;
    plot_series bitrate;               // Mbit/s between PCRs of the reference clock
    plot_series arrival[PLOT_ARRIVAL_SERIES];  // residual against arrival in ms, per PCR PID
    unsigned arrival_count, arrival_left_out;

    // Events per column, per check; epoch starts of a clock that had run.
    std::uint32_t events[CHECK_COUNT][AXIS_COUNT][PLOT_COLUMNS];
    std::uint32_t breaks[AXIS_COUNT][PLOT_COLUMNS];
    std::uint64_t break_count;

    // Series of each PID, as index + 1 (0: none yet, SLOT_LEFT_OUT: no room).
    std::uint8_t pcr_slot[PID_COUNT], pts_slot[PID_COUNT], dts_slot[PID_COUNT];
    std::uint8_t arrival_slot[PID_COUNT];
    // The epoch each clock was in at its last PCR, to see a new one start.
    bool clock_started[MAX_CLOCKS];
    std::uint32_t clock_epoch[MAX_CLOCKS];
};

// The state for one stream, allocated once; nullptr when memory for it
// could not be had. plot_free gives it back.
plot_state *plot_create();
void plot_free(plot_state *g);
// The state made ready for another stream, as plot_create leaves it.
void plot_reset(plot_state &g);

// What the analysis found, while s.plot is set: a PCR (its interval, its
// residual against arrival, the bitrate for the reference clock, a new
// epoch), a PTS or DTS timed on its program clock, an event.
void plot_hear(stream_state &s, const finding &f);

// Whether the picture hears f at all, asked by publish before the call.
inline bool plot_listen(const finding &f)
{
    switch (f.kind) {
    case FOUND_PCR:
    case FOUND_EVENT:
        return true;
    case FOUND_OCCURRENCE:
        return (f.occurrence->kinds & (OCC_PTS_PCR | OCC_DTS_PCR)) && f.occurrence->at.timed;
    default:
        return false;
    }
}

// An event of check at offset. It is placed at the stream time of the
// latest PCR when it is recorded, which is within one PCR interval of the
// packet's own time (events of repetition checks are recorded when the PCR
// after them arrives); before any PCR, at the start of the axis.
void plot_event(stream_state &s, check_id check, std::uint64_t offset);

// Puts value at x on both axes (x_time < 0: not on the time axis); the
// building block of the hooks, open to tests.
void plot_put(plot_state &g, plot_series &series, std::int64_t x_time, std::int64_t x_offset,
              float value);

// The axis the picture uses: time when any stream time passed.
plot_axis plot_drawn_axis(const stream_state &s);

// The series of kind for pid, or nullptr when it has none.
const plot_series *plot_find(const plot_state &g, series_kind kind, std::uint16_t pid);

// The PIDs that have a series, ascending; each one's colour is its rank
// here. Returns how many (at most PLOT_PID_MAX).
unsigned plot_pids(const plot_state &g, std::uint16_t *pids);

constexpr bool column_used(const plot_column &c) { return c.min <= c.max; }
