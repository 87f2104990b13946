// Output layer: see metrics.h.
#include "metrics.h"

#include "events.h"
#include "ongoing.h"
#include "metrics_figures.h"
#include "si_report.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Ticks in seconds, as Prometheus takes time.
constexpr double seconds_of(std::int64_t ticks) { return double(ticks) / double(SYSTEM_CLOCK_FREQUENCY); }

constexpr double PCR_BOUNDS_SECONDS[PCR_INTERVAL_BUCKETS] = {
    seconds_of(PCR_INTERVAL_BOUNDS[0]), seconds_of(PCR_INTERVAL_BOUNDS[1]), seconds_of(PCR_INTERVAL_BOUNDS[2]),
    seconds_of(PCR_INTERVAL_BOUNDS[3])};
static_assert(PCR_INTERVAL_BUCKETS == 4, "one bound in seconds per bucket");

void pid_label(char *text, std::size_t size, unsigned pid) { std::snprintf(text, size, "0x%04X", pid); }

// A piece of a body in parts: the items from `from` on that fit. An item
// is a family's samples of one feed (part: the family, item: the feed), its
// head with the first feed's, so that every family stays whole and in order
// however the body is cut; "# EOF" goes with the last item.
struct piece_walk {
    metrics_cursor from;
    metrics_cursor next;       // past the last item written
    metrics_cursor last;       // the last item written
    std::size_t last_mark;     // where it began
    bool full;                 // an item did not fit: nothing more goes in
};

// The streams scraped: one as it is, or the feeds of --feeds, each sample
// of each family then labelled with its feed; piece: nullptr for the whole
// body at once.
struct feeds {
    const stream_state *const *states;
    const std::uint32_t *keys;  // of a body in pieces: each feed's (metrics.h)
    unsigned count;
    bool labelled;
    piece_walk *piece;
};

// The item of the family just opened, written by samples: in the whole
// body always, in a piece when it is from the piece's start on and fits.
// first: the family's first item, which brings its head; key: the feed's
// (metrics.h), or 0 for an item that is no feed's (the family's only one).
// A family an earlier piece began goes on at the feed of the cursor's key,
// its head out already, whatever feeds came or went in between.
template <typename Samples>
void item(exposition &x, const feeds &v, bool first, std::uint32_t key, Samples samples)
{
    piece_walk *p = v.piece;
    if (!p) {
        samples();
        return;
    }
    const std::uint32_t family = x.families - 1;
    const bool begun = family == p->from.part && p->from.item != 0;
    if (p->full || family < p->from.part || (begun && (key == 0 || key < p->from.item)))
        return;
    const std::size_t mark = x.size;
    if (first && !begun)
        expo_head(x);
    samples();
    if (x.overflow) {
        x.size = mark;
        p->full = true;
        return;
    }
    p->last = metrics_cursor{family, first && !begun ? 0 : key, false};
    p->last_mark = mark;
    p->next = metrics_cursor{family, key == 0 ? METRICS_KEY_END : key + 1, false};
}

// The samples of the family just opened, for each feed in turn (a family
// of no feeds is its head alone).
template <typename Samples> void each_feed(exposition &x, const feeds &v, Samples samples)
{
    for (unsigned i = 0; i < v.count || i == 0; ++i) {
        x.feed = v.labelled && i < v.count ? v.states[i]->feed_name : nullptr;
        item(x, v, i == 0, v.keys && i < v.count ? v.keys[i] : 0, [&] {
            if (i < v.count)
                samples(*v.states[i]);
        });
    }
    x.feed = nullptr;
}

// A counter of one sample (per feed) without labels.
void counter(exposition &x, const feeds &v, const char *name, const char *help,
             std::uint64_t (*value)(const stream_state &))
{
    expo_family(x, name, "counter", help);
    each_feed(x, v, [&](const stream_state &s) { expo_counter(x, name, nullptr, 0, value(s)); });
}

constexpr const char *PID_OTHER = "other";

// The PIDs of the per-PID series: those that carried packets, in PID order,
// the first METRICS_PIDS_LISTED listed and the rest folded into "other".
struct pid_walk {
    unsigned pid;      // the next PID to look at
    unsigned listed;
};

// The first PID from pid on that may have carried packets: in a feed's
// pool (a few entries of PID_COUNT) the PIDs met are few, and the walk of
// a scrape skips the others four slots at a time, not by their entries.
unsigned next_met(const stream_state &s, unsigned pid)
{
    const pid_pool &p = s.pids;
    if (p.capacity >= PID_COUNT)
        return pid;
    constexpr std::uint64_t NONE4 = 0x0001000100010001ull * PID_SLOT_NONE;
    while (pid % 4 != 0 && pid < PID_COUNT && p.slot[pid] == PID_SLOT_NONE)
        ++pid;
    for (std::uint64_t four; pid + 4 <= PID_COUNT; pid += 4) {
        std::memcpy(&four, p.slot + pid, sizeof four);
        if (four != NONE4)
            break;
    }
    while (pid < PID_COUNT && p.slot[pid] == PID_SLOT_NONE)
        ++pid;
    return pid;
}

// The next listed PID (true), or false when the listed ones are done.
bool next_listed(const stream_state &s, pid_walk &w, unsigned &pid)
{
    for (; (w.pid = next_met(s, w.pid)) < PID_COUNT && w.listed < METRICS_PIDS_LISTED; ++w.pid) {
        if (pid_of(s, w.pid).packets == 0)
            continue;
        pid = w.pid++;
        w.listed += 1;
        return true;
    }
    return false;
}

// Whether PIDs from from on carried packets: they are folded.
bool any_folded(const stream_state &s, unsigned from)
{
    for (unsigned pid = next_met(s, from); pid < PID_COUNT; pid = next_met(s, pid + 1))
        if (pid_of(s, pid).packets != 0)
            return true;
    return false;
}

// One counter family with a sample per listed PID, and one of pid="other"
// for the sum of the others when there are any.
void pid_counters(exposition &x, const stream_state &s, const char *name, std::uint64_t pid_state::*field)
{
    pid_walk w{0, 0};
    for (unsigned pid = 0; next_listed(s, w, pid);) {
        char label[8];
        pid_label(label, sizeof label, pid);
        const char *labels[] = {"pid", label};
        expo_counter(x, name, labels, 1, pid_of(s, pid).*field);
    }
    if (!any_folded(s, w.pid))
        return;
    std::uint64_t sum = 0;  // a PID without packets counts 0 of anything
    for (unsigned pid = next_met(s, w.pid); pid < PID_COUNT; pid = next_met(s, pid + 1))
        sum += pid_of(s, pid).*field;
    const char *labels[] = {"pid", PID_OTHER};
    expo_counter(x, name, labels, 1, sum);
}

void pid_info(exposition &x, const stream_state &s)
{
    pid_walk w{0, 0};
    for (unsigned pid = 0; next_listed(s, w, pid);) {
        const pid_state &p = pid_of(s, pid);
        char label[8], type[8] = "", program[8] = "";
        pid_label(label, sizeof label, pid);
        if (p.stream_type_known)
            std::snprintf(type, sizeof type, "0x%02X", p.stream_type);
        if (p.program >= 0)
            std::snprintf(program, sizeof program, "%u", s.programs[p.program].program_number);
        const char *labels[] = {"pid", label, "stream_type", type, "program", program};
        expo_gauge(x, "tscheck_pid_info", labels, 3, 1);
    }
    if (any_folded(s, w.pid)) {  // of no one stream_type or program
        const char *labels[] = {"pid", PID_OTHER, "stream_type", "", "program", ""};
        expo_gauge(x, "tscheck_pid_info", labels, 3, 1);
    }
}

void pcr_intervals(exposition &x, const stream_state &s)
{
    // Per clock: the PCR PIDs that give time.
    for (unsigned i = 0; s.metrics && i < s.clock_count; ++i) {
        const pcr_interval_histogram &h = s.metrics->clocks[i];
        char label[8];
        pid_label(label, sizeof label, s.clocks[i].pcr_pid);
        const char *labels[] = {"pid", label};
        expo_histogram(x, "tscheck_pcr_interval_seconds", labels, 1, PCR_BOUNDS_SECONDS, h.at_most,
                       PCR_INTERVAL_BUCKETS, h.intervals, seconds_of(h.interval_sum));
    }
}

const metrics_state &metrics_of(const stream_state &s)
{
    static const metrics_state none{};
    return s.metrics ? *s.metrics : none;
}

void closed_period_gauges(exposition &x, const feeds &v)
{
    expo_family(x, "tscheck_period_end_timestamp_seconds", "gauge",
                "Wall-clock time at which the last period of --every closed.", "seconds");
    each_feed(x, v, [&](const stream_state &s) {
        if (metrics_of(s).period_known)
            expo_gauge(x, "tscheck_period_end_timestamp_seconds", nullptr, 0,
                       double(metrics_of(s).last_period.end_wall_ns) / 1e9);
    });
    expo_family(x, "tscheck_period_mdi_delay_factor_seconds", "gauge",
                "Largest MDI delay factor (RFC 4445) of the 1 s intervals that closed in the last period.",
                "seconds");
    each_feed(x, v, [&](const stream_state &s) {
        const metrics_state &m = metrics_of(s);
        if (m.period_known && m.last_period.df_known)
            expo_gauge(x, "tscheck_period_mdi_delay_factor_seconds", nullptr, 0, m.last_period.df_ms_max / 1e3);
    });
    expo_family(x, "tscheck_period_pcr_frequency_offset_ratio", "gauge",
                "Frequency offset of the reference PCR clock against arrival in the last period (1e-6 is 1 ppm).",
                "ratio");
    each_feed(x, v, [&](const stream_state &s) {
        const metrics_state &m = metrics_of(s);
        if (m.period_known && m.last_period.fo_known && s.reference_clock >= 0) {
            char label[8];
            pid_label(label, sizeof label, s.clocks[s.reference_clock].pcr_pid);
            const char *labels[] = {"pid", label};
            expo_gauge(x, "tscheck_period_pcr_frequency_offset_ratio", labels, 1, m.last_period.fo_ppm * 1e-6);
        }
    });
    for (int side = 0; side < 2; ++side) {
        const char *name = side ? "tscheck_period_pts_pcr_max_seconds" : "tscheck_period_pts_pcr_min_seconds";
        expo_family(x, name, "gauge",
                    side ? "Largest PTS minus its program clock of a PID in the last period."
                         : "Smallest PTS minus its program clock of a PID in the last period.",
                    "seconds");
        each_feed(x, v, [&](const stream_state &s) {
            const metrics_state &m = metrics_of(s);
            const period_report &c = m.last_period;
            for (unsigned i = 0; m.period_known && i < c.pid_count; ++i) {
                char label[8];
                pid_label(label, sizeof label, c.pids[i]);
                const char *labels[] = {"pid", label};
                expo_gauge(x, name, labels, 1, (side ? c.pts_pcr_max_ms[i] : c.pts_pcr_min_ms[i]) / 1e3);
            }
        });
    }
}

void feed_up(exposition &x, const feeds &v)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    expo_family(x, "tscheck_feed_up", "gauge", "1 when datagrams of the feed came in the last 10 s, else 0.");
    each_feed(x, v, [&](const stream_state &s) {
        expo_gauge(x, "tscheck_feed_up", nullptr, 0, feed_is_up(s, now_ns) ? 1 : 0);
    });
}

void input_counters(exposition &x, const feeds &v)
{
    counter(x, v, "tscheck_input_bytes_total", "Bytes read: of the stream, the capture, or the UDP payloads.",
            [](const stream_state &s) { return s.bytes; });
    counter(x, v, "tscheck_input_packets_total", "TS packets analysed.",
            [](const stream_state &s) { return s.packets; });
    counter(x, v, "tscheck_input_skipped_bytes_total", "Bytes skipped while sync was lost.",
            [](const stream_state &s) { return s.skipped_bytes; });
    counter(x, v, "tscheck_input_datagrams_total", "Datagrams of the stream's flow that carried TS packets.",
            [](const stream_state &s) { return s.network.datagrams; });
    counter(x, v, "tscheck_rtp_lost_total", "RTP sequence numbers missing.",
            [](const stream_state &s) { return s.figures.rtp_lost; });
    counter(x, v, "tscheck_rtp_duplicates_total", "RTP datagrams that came twice.",
            [](const stream_state &s) { return s.network.rtp_seq.duplicates; });
    counter(x, v, "tscheck_rtp_reordered_total", "RTP datagrams that came late.",
            [](const stream_state &s) { return s.network.rtp_seq.reordered; });
    counter(x, v, "tscheck_rtp_restarts_total", "RTP sender restarts: a new SSRC or sequence taken up.",
            [](const stream_state &s) { return s.network.rtp_seq.restarts; });
    counter(x, v, "tscheck_receive_drops_total",
            "Datagrams the kernel dropped before the probe read them (lost by the probe, not the feed).",
            [](const stream_state &s) { return s.receive_drops; });
    counter(x, v, "tscheck_lost_ts_packets_total", "TS packets lost in whole MDI intervals (the sum of MLR).",
            [](const stream_state &s) { return s.network.mdi.lost_ts_packets; });
}

void pid_families(exposition &x, const feeds &v)
{
    struct family {
        const char *name, *help;
        std::uint64_t pid_state::*field;
    };
    static constexpr family FAMILIES[] = {
        {"tscheck_pid_packets_total", "TS packets of a PID.", &pid_state::packets},
        {"tscheck_pid_continuity_errors_total", "Continuity_count_error events of a PID.", &pid_state::cc_errors},
        {"tscheck_pid_transport_errors_total", "Packets of a PID with transport_error_indicator.", &pid_state::tei},
        {"tscheck_pid_scrambled_packets_total", "Scrambled packets of a PID.", &pid_state::scrambled},
    };
    for (const family &f : FAMILIES) {
        expo_family(x, f.name, "counter", f.help);
        each_feed(x, v, [&](const stream_state &s) { pid_counters(x, s, f.name, f.field); });
    }
    expo_family(x, "tscheck_pid_info", "info",
                "A PID that carried packets, its stream_type and program from the PMT (empty when in none).");
    each_feed(x, v, [&](const stream_state &s) { pid_info(x, s); });
    write_si_family(x);
    each_feed(x, v, [&](const stream_state &s) { write_si_metrics(x, s); });
    expo_family(x, "tscheck_pcr_interval_seconds", "histogram",
                "Time between consecutive PCRs of a PID without discontinuity_indicator.", "seconds");
    each_feed(x, v, [&](const stream_state &s) { pcr_intervals(x, s); });
}

// The body's end, with the last item: "# EOF" where the piece has room for
// it, else that item goes to the next piece. Returns the bytes written.
std::size_t end_body(exposition &x, const feeds &v)
{
    piece_walk *p = v.piece;
    if (!p) {
        expo_end(x);
        return x.overflow ? METRICS_OVERFLOW : x.size;
    }
    if (!p->full) {
        expo_end(x);
        if (!x.overflow) {
            p->next.done = true;
        } else {
            // The last item goes back, to begin the next piece with "# EOF".
            x.size = p->last_mark;
            p->next = p->last;
        }
    }
    return x.size != 0 || p->next.done ? x.size : METRICS_OVERFLOW;
}

std::size_t write_all(const feeds &v, exposition_format format, char *buf, std::size_t capacity)
{
    exposition x{buf, capacity, 0, false, format};
    x.defer_heads = v.piece != nullptr;
    expo_family(x, "tscheck_build_info", "info", "The version of tscheck.");
    item(x, v, true, 0, [&] {
        const char *version[] = {"version", TSPEEK_VERSION};
        expo_gauge(x, "tscheck_build_info", version, 1, 1);
    });
    if (v.labelled)
        feed_up(x, v);

    expo_family(x, "tscheck_check_events_total", "counter",
                "Events counted by each ETSI TR 101 290 check of priorities 1, 2 and 3.");
    each_feed(x, v, [&](const stream_state &s) {
        for (unsigned c = 0; c < CHECK_COUNT; ++c) {
            const char *labels[] = {"check", CHECK_NAMES[c]};
            expo_counter(x, "tscheck_check_events_total", labels, 1, s.counts[c]);
        }
    });
    expo_family(x, "tscheck_check_ongoing", "gauge",
                "Absences counted by each check that last now: what is missing now.");
    each_feed(x, v, [&](const stream_state &s) {
        std::uint64_t ongoing[CHECK_COUNT];
        ongoing_counts(s, ongoing);
        for (unsigned c = 0; c < CHECK_COUNT; ++c) {
            const char *labels[] = {"check", CHECK_NAMES[c]};
            expo_gauge(x, "tscheck_check_ongoing", labels, 1, double(ongoing[c]));
        }
    });
    input_counters(x, v);
    pid_families(x, v);
    closed_period_gauges(x, v);
    expo_family(x, "tscheck_stream_time_seconds", "gauge", "Stream time so far, from the reference PCR clock.",
                "seconds");
    each_feed(x, v, [&](const stream_state &s) {
        expo_gauge(x, "tscheck_stream_time_seconds", nullptr, 0, seconds_of(s.duration));
    });
    return end_body(x, v);
}

}  // namespace

std::size_t write_metrics(const stream_state &s, exposition_format format, char *buf, std::size_t capacity)
{
    const stream_state *one[] = {&s};
    return write_all(feeds{one, nullptr, 1, false, nullptr}, format, buf, capacity);
}

std::size_t write_metrics_feeds(const stream_state *const *states, unsigned count, exposition_format format,
                                char *buf, std::size_t capacity)
{
    return write_all(feeds{states, nullptr, count, true, nullptr}, format, buf, capacity);
}

std::size_t write_metrics_feeds_parts(const stream_state *const *states, const std::uint32_t *keys, unsigned count,
                                      exposition_format format, metrics_cursor &cursor, char *buf,
                                      std::size_t capacity)
{
    if (cursor.done)
        return 0;
    piece_walk piece{cursor, cursor, cursor, 0, false};
    std::size_t n = write_all(feeds{states, keys, count, true, &piece}, format, buf, capacity);
    if (n != METRICS_OVERFLOW) {
        const std::uint32_t mark = cursor.mark;  // the renderer's
        cursor = piece.next;
        cursor.mark = mark;
    }
    return n;
}

std::size_t write_metrics_parts(const stream_state &s, exposition_format format, metrics_cursor &cursor,
                                char *buf, std::size_t capacity)
{
    if (cursor.done)
        return 0;
    std::size_t n = write_metrics(s, format, buf, capacity);
    if (n != METRICS_OVERFLOW)
        cursor = metrics_cursor{1, 0, true};
    return n;
}
