// Record layer: see recent.h.
#include "recent.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr plot_column EMPTY_COLUMN{3.0e38f, -3.0e38f};

void init_series(recent_series &series, series_kind kind, std::uint16_t pid)
{
    series.pid = pid;
    series.kind = kind;
    for (plot_column &c : series.columns)
        c = EMPTY_COLUMN;
}

// Empties one slot in every series and strip.
void clear_slot(recent_state &r, unsigned slot)
{
    for (unsigned i = 0; i < r.pcr_count; ++i)
        r.pcr[i].columns[slot] = EMPTY_COLUMN;
    for (unsigned i = 0; i < r.pes_count; ++i)
        r.pes[i].columns[slot] = EMPTY_COLUMN;
    for (unsigned i = 0; i < r.arrival_count; ++i)
        r.arrival[i].columns[slot] = EMPTY_COLUMN;
    r.bitrate.columns[slot] = EMPTY_COLUMN;
    for (auto &check : r.events)
        check[slot] = 0;
    r.breaks[slot] = 0;
    r.packets[slot] = 0;
}

// The ring made to end at column: the columns after the newest up to it
// cleared (all of them, at most, once it moves on by a whole ring).
void move_to(recent_state &r, std::int64_t column)
{
    std::int64_t from = r.newest + 1;
    if (!r.started || column - r.newest >= std::int64_t(RECENT_COLUMNS) || column < r.newest)
        from = column - RECENT_COLUMNS + 1;
    for (std::int64_t c = from; c <= column; ++c)
        clear_slot(r, recent_slot(c));
    r.started = true;
    r.newest = column;
    r.newest_slot = recent_slot(column);
    r.newest_start = column * RECENT_COLUMN_NS;
}

// A zeroed state made ready for a stream. Every column is written here,
// so that the memory of the ring is taken whole when the stream or feed
// starts, not page by page over its first hour.
void start(recent_state &r)
{
    for (recent_series &series : r.pcr)
        init_series(series, SERIES_PCR_INTERVAL, NO_PCR_PID);
    for (recent_series &series : r.pes)
        init_series(series, SERIES_PTS, NO_PCR_PID);
    for (recent_series &series : r.arrival)
        init_series(series, SERIES_PCR_ARRIVAL, NO_PCR_PID);
    init_series(r.bitrate, SERIES_BITRATE, NO_PCR_PID);
    std::memset(r.events, 0, sizeof r.events);
    std::memset(r.breaks, 0, sizeof r.breaks);
    std::memset(r.packets, 0, sizeof r.packets);
}

recent_time time_of(const stream_state &s)
{
    return s.arrival.source == ARRIVAL_NONE ? RECENT_STREAM_TIME
           : s.arrival.source == ARRIVAL_M2TS ? RECENT_ARRIVAL
                                              : RECENT_WALL_CLOCK;
}

std::int64_t ns_of_ticks(std::int64_t ticks)
{
    return ticks / TICKS_PER_US * 1000 + ticks % TICKS_PER_US * 1000 / TICKS_PER_US;
}

// The x of what is heard now: the arrival time of the packet being
// examined where the stream has them, else stream_time (ticks) in ns.
std::int64_t x_now(stream_state &s, std::int64_t stream_time)
{
    recent_state &r = *s.recent;
    r.time = time_of(s);
    return r.time == RECENT_STREAM_TIME ? ns_of_ticks(stream_time)
           : r.time == RECENT_ARRIVAL   ? s.packet_arrival_ns
                                        : s.arrival.last_raw;
}

// A panel of series: where they are, how many are in use, how many fit.
struct panel_of {
    recent_series *series;
    unsigned &count;
    unsigned capacity;
    series_kind kind;
};

panel_of panel(recent_state &r, recent_panel p)
{
    switch (p) {
    case RECENT_PANEL_PCR: return {r.pcr, r.pcr_count, RECENT_PCR_SERIES, SERIES_PCR_INTERVAL};
    case RECENT_PANEL_ARRIVAL: return {r.arrival, r.arrival_count, RECENT_ARRIVAL_SERIES, SERIES_PCR_ARRIVAL};
    case RECENT_PANEL_PTS: return {r.pes, r.pes_count, RECENT_PES_SERIES, SERIES_PTS};
    default: return {r.pes, r.pes_count, RECENT_PES_SERIES, SERIES_DTS};
    }
}

std::uint8_t &series_index(recent_pid &e, recent_panel p)
{
    return p == RECENT_PANEL_PCR ? e.pcr : p == RECENT_PANEL_PTS ? e.pts : p == RECENT_PANEL_DTS ? e.dts : e.arrival;
}

// The series of pid in a panel, set up on first use; nullptr when the panel
// is full, and the PID then counts as left out of it.
recent_series *series_of(recent_state &r, recent_panel p, std::uint16_t pid)
{
    std::uint8_t entry = r.pid_entry[pid];
    panel_of in = panel(r, p);
    if (entry)
        if (std::uint8_t at = series_index(r.pids[entry - 1], p))
            return &in.series[at - 1];
    recent_left_out &left = r.left_out[p];
    std::uint8_t &bits = left.bits[pid / 8];
    const std::uint8_t bit = std::uint8_t(1u << (pid % 8));
    if (bits & bit)
        return nullptr;
    if (in.count == in.capacity || (!entry && r.pid_count == RECENT_PID_MAX)) {
        bits |= bit;
        ++left.count;
        return nullptr;
    }
    recent_series &series = in.series[in.count++];
    init_series(series, in.kind, pid);
    if (!entry) {
        r.pids[r.pid_count] = recent_pid{pid, 0, 0, 0, 0};
        entry = std::uint8_t(++r.pid_count);
        r.pid_entry[pid] = entry;
    }
    series_index(r.pids[entry - 1], p) = std::uint8_t(in.count);
    return &series;
}

// The slot of x for what is heard now, and the packets since the last
// count into it.
unsigned heard_at(stream_state &s, std::int64_t x)
{
    recent_state &r = *s.recent;
    unsigned slot = recent_place(r, x);
    std::uint64_t more = s.packets - r.packets_heard;
    r.packets_heard = s.packets;
    std::uint64_t sum = r.packets[slot] + more;
    r.packets[slot] = sum > UINT32_MAX ? UINT32_MAX : std::uint32_t(sum);
    return slot;
}

void put(recent_series &series, unsigned slot, float value)
{
    plot_column &c = series.columns[slot];
    if (value < c.min)
        c.min = value;
    if (value > c.max)
        c.max = value;
}

void pcr_heard(stream_state &s, const found_pcr &f)
{
    recent_state &r = *s.recent;
    const pid_state &p = pid_of(s, f.pid);
    unsigned slot = heard_at(s, x_now(s, p.clock >= 0 ? s.clocks[p.clock].stream_time : s.stream_time_high));
    if (f.clock >= 0) {
        const clock_state &c = s.clocks[f.clock];
        if (r.clock_started[f.clock] && c.epoch != r.clock_epoch[f.clock] && r.breaks[slot] != UINT16_MAX)
            ++r.breaks[slot];
        r.clock_started[f.clock] = true;
        r.clock_epoch[f.clock] = c.epoch;
    }
    if (f.residual_known)
        if (recent_series *series = series_of(r, RECENT_PANEL_ARRIVAL, f.pid))
            put(*series, slot, float(f.residual_ms));
    if (!f.interval_known)
        return;
    if (recent_series *series = series_of(r, RECENT_PANEL_PCR, f.pid))
        put(*series, slot, float(double(f.interval) / double(TICKS_PER_MS)));
    if (f.interval > 0 && f.clock >= 0 && f.reference) {
        put(r.bitrate, slot, float(f.bitrate / 1e6));
        r.bitrate_heard = true;
    }
}

void timestamp_heard(stream_state &s, const found_occurrence &o)
{
    if (!(o.kinds & (OCC_PTS_PCR | OCC_DTS_PCR)) || !o.at.timed)
        return;
    unsigned slot = heard_at(s, x_now(s, o.at.stream_time));
    float ms = float(double(o.stamp_ticks) / double(TICKS_PER_MS));
    if (o.kinds & OCC_PTS_PCR)
        if (recent_series *series = series_of(*s.recent, RECENT_PANEL_PTS, o.pid))
            put(*series, slot, ms);
    if (o.kinds & OCC_DTS_PCR)
        if (recent_series *series = series_of(*s.recent, RECENT_PANEL_DTS, o.pid))
            put(*series, slot, ms);
}

void event_heard(stream_state &s, const event &e)
{
    unsigned slot = heard_at(s, x_now(s, s.stream_time_high));
    std::uint16_t &n = s.recent->events[e.check][slot];
    if (n != UINT16_MAX)
        ++n;
}

}  // namespace

bool recent_init(stream_state &s)
{
    // calloc, then the columns marked empty: all of it touched here, once.
    s.recent = static_cast<recent_state *>(std::calloc(1, sizeof(recent_state)));
    if (!s.recent)
        return false;
    start(*s.recent);
    return true;
}

void recent_reset(recent_state &r)
{
    std::memset(&r, 0, sizeof r);
    start(r);
}

void recent_free(recent_state *r) { std::free(r); }

unsigned recent_place(recent_state &r, std::int64_t x)
{
    if (r.started && x >= r.newest_start && x - r.newest_start < RECENT_COLUMN_NS) {
        r.last_x = x > r.last_x ? x : r.last_x;
        return r.newest_slot;
    }
    std::int64_t column = recent_column(x);
    if (!r.started || column > r.newest || column <= r.newest - std::int64_t(RECENT_COLUMNS)) {
        // Newer, or a jump back past the whole ring: the ring ends there now.
        if (!r.started || column <= r.newest - std::int64_t(RECENT_COLUMNS))
            r.first_x = x;
        move_to(r, column);
        r.last_x = x;
        return r.newest_slot;
    }
    return recent_slot(column);
}

void recent_put(recent_state &r, recent_series &series, std::int64_t x, float value)
{
    put(series, recent_place(r, x), value);
}

void recent_hear(stream_state &s, const finding &f)
{
    switch (f.kind) {
    case FOUND_PCR:
        pcr_heard(s, *f.pcr);
        break;
    case FOUND_OCCURRENCE:
        timestamp_heard(s, *f.occurrence);
        break;
    case FOUND_EVENT:
        event_heard(s, *f.e);
        break;
    default:
        break;
    }
}

bool recent_held(const recent_state &r, std::int64_t column)
{
    return r.started && column <= r.newest && column > r.newest - std::int64_t(RECENT_COLUMNS);
}

recent_window recent_window_of(const stream_state &s, unsigned seconds, std::int64_t realtime_now_ns)
{
    recent_window w{};
    const recent_state *r = s.recent;
    if (!r || !r->started)
        return w;
    // A live stream's time is the wall clock: it goes on in a silence.
    bool live = s.live && r->time == RECENT_WALL_CLOCK;
    w.last = live ? recent_column(realtime_now_ns) : r->newest;
    if (w.last < r->newest)
        w.last = r->newest;  // a clock set back: the ring as it ends
    std::int64_t ns = std::int64_t(seconds) * 1'000'000'000;
    std::int64_t count = (ns + RECENT_COLUMN_NS - 1) / RECENT_COLUMN_NS;
    w.count = unsigned(count < 1 ? 1 : count > RECENT_COLUMNS ? RECENT_COLUMNS : count);
    // Stream and arrival time start at 0: a stream shorter than the
    // window is drawn from its start, not after a stretch of negative time.
    if (r->time != RECENT_WALL_CLOCK && w.last - std::int64_t(w.count) + 1 < 0 && r->newest >= 0)
        w.last = std::int64_t(w.count) - 1;
    w.start_x = (w.last - w.count + 1) * RECENT_COLUMN_NS;
    w.end_x = (w.last + 1) * RECENT_COLUMN_NS;
    // The stream read since the last x heard: its latest time.
    std::int64_t latest = r->time == RECENT_STREAM_TIME ? ns_of_ticks(s.stream_time_high)
                          : r->time == RECENT_ARRIVAL   ? s.arrival.time_ns
                                                        : s.arrival.last_raw;
    w.now_x = std::max(r->last_x, live ? realtime_now_ns : latest);
    return w;
}

void recent_summarize(const stream_state &s, unsigned seconds, std::int64_t realtime_now_ns, recent_summary &out)
{
    out = recent_summary{};
    const recent_window w = recent_window_of(s, seconds, realtime_now_ns);
    if (w.count == 0)
        return;
    const recent_state &r = *s.recent;
    out.known = true;
    out.time = r.time;
    std::uint64_t packets = 0;
    for (std::int64_t c = w.last - w.count + 1; c <= w.last; ++c) {
        if (!recent_held(r, c))
            continue;
        unsigned slot = recent_slot(c);
        for (unsigned check = 0; check < CHECK_COUNT; ++check)
            out.events[check] += r.events[check][slot];
        out.breaks += r.breaks[slot];
        packets += r.packets[slot];
    }
    for (std::uint64_t n : out.events)
        out.events_total += n;
    // The packets since the last finding belong to the newest column.
    if (recent_held(r, r.newest) && r.newest >= w.last - w.count + 1)
        packets += s.packets - r.packets_heard;
    out.ts_bytes = packets * TS_PACKET_SIZE;
    std::int64_t from = w.start_x > r.first_x ? w.start_x : r.first_x;
    std::int64_t to = w.now_x;
    out.seconds = to > from ? double(to - from) / 1e9 : 0;
    out.bitrate = out.seconds > 0 ? double(out.ts_bytes) * 8 / out.seconds : 0;
}

unsigned recent_pids(const recent_state &r, std::uint16_t *pids)
{
    unsigned n = 0;
    for (unsigned i = 0; i < r.pid_count; ++i) {
        // Insertion into the ascending list: a few dozen at most.
        unsigned at = n++;
        for (; at > 0 && pids[at - 1] > r.pids[i].pid; --at)
            pids[at] = pids[at - 1];
        pids[at] = r.pids[i].pid;
    }
    return n;
}
