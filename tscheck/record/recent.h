// Record layer, a listener: the last hour of a stream, for the pages of
// --metrics. Per stream, a ring of RECENT_COLUMNS columns of
// RECENT_COLUMN_NS each over time; a column keeps the minimum and the
// maximum of every series that the picture of --svg draws (PCR interval per
// PCR PID, PTS and DTS minus PCR per PES PID, the transport bitrate, PCR
// against arrival per clock), the events of each check, the discontinuities
// of the clocks and the TS packets that came in it.
//
// Its x is the time of arrival where the stream has one: the kernel's
// receive time of a live feed and the time stamps of a capture (both ns
// since 1970, so that its picture tells the time of day), the unwrapped
// stamps of 192-byte packets; else the stream time. When time moves on,
// the columns it passes are cleared, so that a silent stretch is a row of
// empty columns; a jump back past the whole ring (a wall clock set back)
// starts the ring again.
//
// Set up only with --metrics, for the single stream and for each feed of
// --feeds as it joins; the state is one allocation of fixed size (at most
// RECENT_BYTES_MAX), freed when the feed leaves. The series are bounded
// per panel, as the picture's are; PIDs beyond are counted as left out.
#pragma once

#include "finding.h"
#include "plot.h"
#include "state.h"

#include <cstdint>

constexpr unsigned RECENT_COLUMNS = 1000;
constexpr std::int64_t RECENT_COLUMN_NS = 3'600'000'000;  // 1000 of them: one hour
constexpr unsigned RECENT_PCR_SERIES = 8;
constexpr unsigned RECENT_PES_SERIES = 14;  // PTS and DTS series, of any PIDs
constexpr unsigned RECENT_ARRIVAL_SERIES = MAX_CLOCKS;
constexpr unsigned RECENT_PID_MAX = RECENT_PCR_SERIES + RECENT_PES_SERIES + RECENT_ARRIVAL_SERIES;
// So that 200 feeds take at most 64 MiB more.
constexpr std::size_t RECENT_BYTES_MAX = 320 * 1024;

// Picture minutes: 1 to RECENT_MINUTES_MAX, the whole ring.
constexpr unsigned RECENT_MINUTES_MAX = 60;

// What x counts.
enum recent_time : std::uint8_t {
    RECENT_STREAM_TIME,  // stream time, ns since the first PCR, epochs end to end
    RECENT_ARRIVAL,      // arrival time of 192-byte packets, ns since the first stamp
    RECENT_WALL_CLOCK,   // arrival time of a capture or a live feed, ns since 1970 UTC
};

struct recent_series {
    std::uint16_t pid;
    series_kind kind;
    plot_column columns[RECENT_COLUMNS];  // min <= max: the column holds values
};

// Which series a PID has, as index + 1 into its panel (0: none).
struct recent_pid {
    std::uint16_t pid;
    std::uint8_t pcr, pts, dts, arrival;
};

// The left-out PIDs of one kind, one bit each, so that each counts once.
struct recent_left_out {
    unsigned count;
    std::uint8_t bits[PID_COUNT / 8];
};

enum recent_panel : std::uint8_t { RECENT_PANEL_PCR, RECENT_PANEL_PTS, RECENT_PANEL_DTS, RECENT_PANEL_ARRIVAL, RECENT_PANELS };

struct recent_state {
    // Column number n covers x from n * RECENT_COLUMN_NS on, and lives in
    // slot n % RECENT_COLUMNS; the ring holds the columns newest -
    // RECENT_COLUMNS + 1 to newest. Before any x (started false) it holds none.
    bool started;
    recent_time time;
    std::int64_t newest;
    unsigned newest_slot;
    std::int64_t newest_start;  // x where the newest column starts
    std::int64_t first_x, last_x;  // the first x of the ring, the latest
    std::uint64_t packets_heard;   // s.packets as last counted into a column

    recent_series pcr[RECENT_PCR_SERIES];          // PCR interval, ms
    unsigned pcr_count;
    recent_series pes[RECENT_PES_SERIES];          // PTS and DTS minus the program clock, ms
    unsigned pes_count;
    recent_series arrival[RECENT_ARRIVAL_SERIES];  // PCR - arrival less the fitted line, ms
    unsigned arrival_count;
    recent_series bitrate;                         // Mbit/s, reference clock
    bool bitrate_heard;                            // it had a value

    std::uint16_t events[CHECK_COUNT][RECENT_COLUMNS];  // saturating at UINT16_MAX
    std::uint16_t breaks[RECENT_COLUMNS];               // new epochs of a clock that had run
    std::uint32_t packets[RECENT_COLUMNS];              // TS packets of 188 bytes

    unsigned pid_count;
    recent_pid pids[RECENT_PID_MAX];
    std::uint8_t pid_entry[PID_COUNT];  // index + 1 into pids, 0: none
    recent_left_out left_out[RECENT_PANELS];

    bool clock_started[MAX_CLOCKS];
    std::uint32_t clock_epoch[MAX_CLOCKS];
};
static_assert(sizeof(recent_state) <= RECENT_BYTES_MAX, "the ring of a stream is at most 320 KiB");

// Set up with --metrics, into s.recent; false when memory could not be had.
bool recent_init(stream_state &s);
// The state made ready for another stream, as recent_init leaves it.
void recent_reset(recent_state &r);
void recent_free(recent_state *r);

// Whether the ring hears f at all, asked by publish before the call: what
// the picture hears.
inline bool recent_listen(const finding &f) { return plot_listen(f); }

// What the analysis found, while s.recent is set.
void recent_hear(stream_state &s, const finding &f);

// Puts value into series at x, the building block of the hooks, open to
// tests, as is recent_advance: the ring moved on to the column of x, the
// columns it passes cleared.
void recent_put(recent_state &r, recent_series &series, std::int64_t x, float value);

// The slot of the column of x, after moving the ring on to it when it is
// newer than the newest, or starting it again there when it is older than
// the ring holds (a late x within the ring goes to its own column).
unsigned recent_place(recent_state &r, std::int64_t x);

// The column number of x: floor(x / RECENT_COLUMN_NS).
constexpr std::int64_t recent_column(std::int64_t x)
{
    return x >= 0 ? x / RECENT_COLUMN_NS : -((-x + RECENT_COLUMN_NS - 1) / RECENT_COLUMN_NS);
}
constexpr unsigned recent_slot(std::int64_t column)
{
    std::int64_t slot = column % std::int64_t(RECENT_COLUMNS);
    return unsigned(slot < 0 ? slot + RECENT_COLUMNS : slot);
}

// The columns that a window of the last `seconds` takes: whole columns,
// ceil(seconds / 3.6 s) of them (at most RECENT_COLUMNS), the last one
// holding "now": the column of realtime_now_ns for a live stream (so that
// a silence up to now is counted as one), the newest column for a file or
// a capture; but never before column 0 of stream or arrival time, which
// start there (a stream shorter than the window fills it from the left).
// Columns the ring does not hold (older than its start, newer than its
// newest) are empty. count is 0 when the ring holds nothing.
struct recent_window {
    std::int64_t last;       // column number of the last column
    unsigned count;          // columns, the first being last - count + 1
    std::int64_t start_x;    // x where the first column starts
    std::int64_t end_x;      // x where the last column ends
    std::int64_t now_x;      // where it ends in time: now for a live stream, else the latest x
};
recent_window recent_window_of(const stream_state &s, unsigned seconds, std::int64_t realtime_now_ns);

// Whether column number n of the ring holds what it says: inside the
// columns the ring holds now.
bool recent_held(const recent_state &r, std::int64_t column);

// What a tile of the pages says of the last `seconds` (up to 3600) of a
// stream: the events counted per check in the columns of
// recent_window_of, the discontinuities of its clocks, the TS bytes that
// arrived, and the bitrate they make over the time they cover (from the
// later of the window's start and the ring's first x, to now for a live
// stream, or else to the latest x). known: the stream has --metrics and
// its ring has heard something (else all counts are 0). Counts of a
// column saturate at 65535 events a check, so a flood is counted short,
// never as fewer than 65535 every 3.6 s.
struct recent_summary {
    bool known;
    recent_time time;          // what its x counts
    double seconds;            // the time the window covers, for the bitrate
    std::uint64_t events[CHECK_COUNT];
    std::uint64_t events_total;
    std::uint64_t breaks;
    std::uint64_t ts_bytes;    // 188 bytes a packet
    double bitrate;            // bit/s of TS over seconds; 0 when seconds is 0
};
void recent_summarize(const stream_state &s, unsigned seconds, std::int64_t realtime_now_ns, recent_summary &out);

// The PIDs that have a series, ascending, as the picture colours them.
// Returns how many (at most RECENT_PID_MAX).
unsigned recent_pids(const recent_state &r, std::uint16_t *pids);
