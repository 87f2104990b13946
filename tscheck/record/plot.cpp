// Record layer: see plot.h.
#include "plot.h"

#include <cstdlib>
#include <cstring>

namespace {

// An empty column has min above max, which column_used tests, and the sentinels lose every
// comparison in plot_put and merge to an ordinary value.
constexpr float EMPTY_MIN = 3.0e38f;
constexpr float EMPTY_MAX = -3.0e38f;

void clear(plot_column *columns, unsigned from)
{
    for (unsigned c = from; c < PLOT_COLUMNS; ++c)
        columns[c] = plot_column{EMPTY_MIN, EMPTY_MAX};
}

void merge(plot_column *columns)
{
    // Works in place: column c is written only after columns 2c and 2c + 1 are read, and c never
    // runs ahead of the pairs still to come. A pair with one empty column takes the other's
    // values, and two empty ones stay empty.
    for (unsigned c = 0; c < PLOT_COLUMNS / 2; ++c) {
        const plot_column &a = columns[2 * c], &b = columns[2 * c + 1];
        columns[c] = plot_column{a.min < b.min ? a.min : b.min, a.max > b.max ? a.max : b.max};
    }
    clear(columns, PLOT_COLUMNS / 2);
}

void merge(std::uint32_t *counts)
{
    for (unsigned c = 0; c < PLOT_COLUMNS / 2; ++c) {
        // Added in 64 bits so that two large counts stop at UINT32_MAX instead of wrapping.
        std::uint64_t sum = std::uint64_t(counts[2 * c]) + counts[2 * c + 1];
        counts[c] = sum > UINT32_MAX ? UINT32_MAX : std::uint32_t(sum);
    }
    for (unsigned c = PLOT_COLUMNS / 2; c < PLOT_COLUMNS; ++c)
        counts[c] = 0;
}

// Doubles the column width of an axis, in every series and strip at once,
// so that all keep one grid.
void widen(plot_state &g, plot_axis axis)
{
    // Only series in use are merged; one set up later starts with empty columns, which fit
    // whatever width the grid has by then.
    for (unsigned i = 0; i < g.pcr_count; ++i)
        merge(g.pcr[i].columns[axis]);
    for (unsigned i = 0; i < g.pes_count; ++i)
        merge(g.pes[i].columns[axis]);
    merge(g.bitrate.columns[axis]);
    for (unsigned i = 0; i < g.arrival_count; ++i)
        merge(g.arrival[i].columns[axis]);
    for (auto &check : g.events)
        merge(check[axis]);
    merge(g.breaks[axis]);
    // width and shift describe the same column size and must change together, after all the data
    // has been merged.
    g.grids[axis].width *= 2;
    ++g.grids[axis].shift;
}

// The column of x on an axis, widening the axis until x fits.
unsigned place(plot_state &g, plot_axis axis, std::int64_t x)
{
    plot_grid &grid = g.grids[axis];
    // plot_put skips a negative x before it gets here, so this only moves events and breaks into
    // the first column.
    if (x < 0)
        x = 0;
    // Each pass halves the column number. From shift 0, x = 2500 does not fit in 1000 columns, nor
    // does 1250 at shift 1; at shift 2 it lands in column 625.
    while ((x >> grid.shift) >= PLOT_COLUMNS)
        widen(g, axis);
    if (x > grid.high)
        grid.high = x;
    return unsigned(x >> grid.shift);
}

void count(plot_state &g, std::uint32_t (&strip)[AXIS_COUNT][PLOT_COLUMNS], std::int64_t x_time,
           std::int64_t x_offset)
{
    // place may merge this very strip, so the count is read and raised only after it has returned
    // the column on the final grid.
    std::uint32_t &at_time = strip[AXIS_TIME][place(g, AXIS_TIME, x_time)];
    if (at_time != UINT32_MAX)
        ++at_time;
    std::uint32_t &at_offset = strip[AXIS_OFFSET][place(g, AXIS_OFFSET, x_offset)];
    if (at_offset != UINT32_MAX)
        ++at_offset;
}

void init_series(plot_series &series, series_kind kind, std::uint16_t pid)
{
    series.pid = pid;
    series.kind = kind;
    series.values = 0;
    for (auto &columns : series.columns)
        clear(columns, 0);
}

// The series of pid in a panel, set up on first use; nullptr when the
// panel is full, and the PID then counts as left out.
plot_series *series_of(std::uint8_t *slots, plot_series *panel, unsigned capacity,
                       unsigned &used, unsigned &left_out, series_kind kind, std::uint16_t pid)
{
    std::uint8_t &slot = slots[pid];
    if (slot == SLOT_LEFT_OUT)
        return nullptr;
    if (slot != 0)
        return &panel[slot - 1];
    // The mark left in the slot makes later values of this PID return early, so left_out rises
    // once per slot and not once per value.
    if (used == capacity) {
        slot = SLOT_LEFT_OUT;
        ++left_out;
        return nullptr;
    }
    init_series(panel[used], kind, pid);
    // The slot holds index + 1, so that 0 can mean none: the first series is panel[0] with slot 1.
    // A panel's capacity has to stay below SLOT_LEFT_OUT for the two to remain distinct.
    slot = std::uint8_t(++used);
    return &panel[used - 1];
}

// The stream time of a PID's last PCR: its clock's, or for a PID that got
// no clock the latest of any.
std::int64_t pcr_time(const stream_state &s, const pid_state &p)
{
    return p.clock >= 0 ? s.clocks[p.clock].stream_time : s.stream_time_high;
}

// A zeroed state made ready for a stream.
void start(plot_state &g)
{
    for (plot_grid &grid : g.grids)
        grid = plot_grid{1, 0, -1};
    init_series(g.bitrate, SERIES_BITRATE, NO_PCR_PID);
}

}  // namespace

plot_state *plot_create()
{
    // calloc, then the columns are marked empty: all of it is touched here,
    // once, and never grows.
    plot_state *g = static_cast<plot_state *>(std::calloc(1, sizeof(plot_state)));
    if (!g)
        return nullptr;
    start(*g);
    return g;
}

void plot_reset(plot_state &g)
{
    // Clears the slots and counts along with the data, so each PID's series is set up anew on its
    // next value.
    std::memset(&g, 0, sizeof g);
    start(g);
}

void plot_free(plot_state *g) { std::free(g); }

void plot_put(plot_state &g, plot_series &series, std::int64_t x_time, std::int64_t x_offset,
              float value)
{
    // Counts the value once, even though it may go into a column on both axes.
    ++series.values;
    const std::int64_t x[AXIS_COUNT] = {x_time, x_offset};
    for (unsigned axis = 0; axis < AXIS_COUNT; ++axis) {
        if (x[axis] < 0)
            continue;
        // The column is looked up after any widening, and widening one axis leaves the other's
        // columns alone.
        plot_column &c = series.columns[axis][place(g, plot_axis(axis), x[axis])];
        if (value < c.min)
            c.min = value;
        if (value > c.max)
            c.max = value;
    }
}

namespace {

void pcr_heard(stream_state &s, const found_pcr &r)
{
    plot_state &g = *s.plot;
    const pid_state &p = pid_of(s, r.pid);
    std::int64_t x_time = pcr_time(s, p);
    std::int64_t x_offset = std::int64_t(r.offset);

    // A break is an epoch that differs from the one stored at the clock's previous PCR. The first
    // PCR of a clock only stores its epoch, so the start of the stream is not counted as a break.
    if (r.clock >= 0) {
        const clock_state &c = s.clocks[r.clock];
        if (g.clock_started[r.clock] && c.epoch != g.clock_epoch[r.clock]) {
            ++g.break_count;
            count(g, g.breaks, x_time, x_offset);
        }
        g.clock_started[r.clock] = true;
        g.clock_epoch[r.clock] = c.epoch;
    }

    // Comes before the return on interval_known, so a residual is drawn even for a PCR without a
    // known interval.
    if (r.residual_known) {
        plot_series *series = series_of(g.arrival_slot, g.arrival, PLOT_ARRIVAL_SERIES,
                                        g.arrival_count, g.arrival_left_out, SERIES_PCR_ARRIVAL, r.pid);
        if (series)
            plot_put(g, *series, x_time, x_offset, float(r.residual_ms));
    }

    // The pair that the interval figures take: both PCRs there, the second
    // without the discontinuity_indicator. A jump back is drawn too, as the
    // negative interval it is.
    if (!r.interval_known)
        return;
    plot_series *series = series_of(g.pcr_slot, g.pcr, PLOT_PCR_SERIES, g.pcr_count,
                                    g.pcr_left_out, SERIES_PCR_INTERVAL, r.pid);
    if (series)
        plot_put(g, *series, x_time, x_offset, float(double(r.interval) / double(TICKS_PER_MS)));
    // The bitrate needs a positive interval, unlike the interval series above, and comes from the
    // reference clock's PCRs alone, as there is one bitrate series for the whole stream. Dividing
    // by 1e6 gives Mbit/s.
    if (r.interval > 0 && r.clock >= 0 && r.reference)
        plot_put(g, g.bitrate, x_time, x_offset, float(r.bitrate / 1e6));
}

void timestamp_heard(stream_state &s, const found_occurrence &o)
{
    if (!(o.kinds & (OCC_PTS_PCR | OCC_DTS_PCR)) || !o.at.timed)
        return;
    plot_state &g = *s.plot;
    float ms = float(double(o.stamp_ticks) / double(TICKS_PER_MS));
    // PTS and DTS have their own slot tables but share the pes panel, its count and its left-out
    // count. A PID with both therefore takes two of the PLOT_PES_SERIES places.
    const struct {
        unsigned kind_bit;
        std::uint8_t *slots;
        series_kind kind;
    } stamps[] = {{OCC_PTS_PCR, g.pts_slot, SERIES_PTS}, {OCC_DTS_PCR, g.dts_slot, SERIES_DTS}};
    for (const auto &stamp : stamps) {
        // An occurrence with both bits set puts the same ms value into both series.
        if (!(o.kinds & stamp.kind_bit))
            continue;
        plot_series *series = series_of(stamp.slots, g.pes, PLOT_PES_SERIES, g.pes_count,
                                        g.pes_left_out, stamp.kind, o.pid);
        if (series)
            plot_put(g, *series, o.at.stream_time, std::int64_t(o.offset), ms);
    }
}

}  // namespace

void plot_hear(stream_state &s, const finding &f)
{
    // The kind decides which pointer of the finding is read; other kinds are ignored.
    switch (f.kind) {
    case FOUND_PCR:
        pcr_heard(s, *f.pcr);
        break;
    case FOUND_OCCURRENCE:
        timestamp_heard(s, *f.occurrence);
        break;
    case FOUND_EVENT:
        plot_event(s, f.e->check, f.e->offset);
        break;
    default:
        break;
    }
}

void plot_event(stream_state &s, check_id check, std::uint64_t offset)
{
    // s.plot must be set, as it is used without a test. The count stops at UINT32_MAX.
    count(*s.plot, s.plot->events[check], s.stream_time_high, std::int64_t(offset));
}

plot_axis plot_drawn_axis(const stream_state &s)
{
    // Tests for above 0, not for any x placed: an event before the first PCR is placed at time 0
    // and raises high from -1 to 0, though no stream time has passed.
    return s.plot && s.plot->grids[AXIS_TIME].high > 0 ? AXIS_TIME : AXIS_OFFSET;
}

const plot_series *plot_find(const plot_state &g, series_kind kind, std::uint16_t pid)
{
    // There is a single bitrate series, so pid is not looked at. It may still be empty.
    if (kind == SERIES_BITRATE)
        return &g.bitrate;
    const std::uint8_t *slots = kind == SERIES_PCR_INTERVAL ? g.pcr_slot
                                : kind == SERIES_PCR_ARRIVAL ? g.arrival_slot
                                : kind == SERIES_PTS         ? g.pts_slot
                                                             : g.dts_slot;
    // pid indexes the table directly and must be below PID_COUNT. A PID that was left out is
    // answered like one never seen.
    std::uint8_t slot = slots[pid];
    if (slot == 0 || slot == SLOT_LEFT_OUT)
        return nullptr;
    return kind == SERIES_PCR_INTERVAL   ? &g.pcr[slot - 1]
           : kind == SERIES_PCR_ARRIVAL ? &g.arrival[slot - 1]
                                        : &g.pes[slot - 1];
}

unsigned plot_pids(const plot_state &g, std::uint16_t *pids)
{
    unsigned n = 0;
    // Going up through the PIDs gives the ascending order, and a PID with series in several panels
    // is listed once. pids needs room for PLOT_PID_MAX entries, as nothing here checks its size.
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        auto has = [&](std::uint8_t slot) { return slot != 0 && slot != SLOT_LEFT_OUT; };
        if (has(g.pcr_slot[pid]) || has(g.pts_slot[pid]) || has(g.dts_slot[pid]) ||
            has(g.arrival_slot[pid]))
            pids[n++] = std::uint16_t(pid);
    }
    return n;
}
