// Analysis layer: see periods.h.
#include "periods.h"

#include "arrival.h"
#include "events.h"
#include "ongoing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The events of the packet being examined wait here until it is known in
// which period the packet falls.
constexpr std::size_t PACKET_EVENTS_MAX = 32;

// PTS-PCR of a PES PID in the open period.
struct period_pts_pcr {
    std::uint16_t pid;
    spread ticks;
};

// A closed period, and the empty periods that the same step of the clock
// passed after it.
struct queued_period {
    period_report report;
    std::uint64_t empty_after;
};

}  // namespace

struct period_state {
    bool json;
    std::int64_t length;       // ticks of stream time
    std::size_t event_capacity;
    std::uint64_t index;       // the open period is [index, index + 1) * length
    bool clock_started;        // the reference clock has had a PCR
    bool began_without_clock;  // the first period holds packets from before any PCR
    std::uint64_t offset_from;
    bool close_due;            // periods up to close_time end before close_offset
    std::uint64_t close_offset;
    std::int64_t close_time;
    std::uint64_t closed;      // periods closed so far
    std::uint64_t advances;    // continuous steps of the reference clock so far
    std::uint64_t advance_offset;  // of the PCR that ended the last of them

    // The open period.
    std::uint64_t counts[CHECK_COUNT];
    event_list events;
    std::uint64_t drops_from;  // receive_drops when it began
    bool df_known;
    double df_ms_max;
    period_pts_pcr pts[CLOSED_PERIOD_PIDS];
    unsigned pts_count;
    // The reference clock against arrival, per period, and over them the drift.
    bool arrival_started;
    period_arrival arrival;
    arrival_drift drift;
    std::int64_t arrival_ns;   // of the latest packet that had an arrival time
    found_pcr reference_pcr;   // the last PCR of the reference clock with one

    // The packet being examined.
    bool in_packet;
    std::uint64_t packet_offset;
    bool packet_arrival_known;
    bool packet_had_events;
    std::uint64_t packet_counts[CHECK_COUNT];
    event packet_events[PACKET_EVENTS_MAX];
    std::size_t packet_event_count;

    period_report last_closed;  // as --metrics hears it

    queued_period queue[PERIOD_QUEUE_MAX];
    std::size_t queue_first, queue_count;
    std::uint64_t queue_taken;  // reports of the first taken so far: itself, then its empty ones
};

namespace {

// The first period has no start time when packets came before any PCR.
bool from_known(const period_state &p) { return p.closed != 0 || !p.began_without_clock; }

void event_heard(period_state &p, const event &e)
{
    if (p.in_packet && e.offset >= p.packet_offset) {
        ++p.packet_counts[e.check];
        p.packet_had_events = true;
        if (p.packet_event_count < PACKET_EVENTS_MAX)
            p.packet_events[p.packet_event_count++] = e;
        return;
    }
    ++p.counts[e.check];
    keep_event(p.events, e);
}

// The packet's events count in the open period.
void packet_release(period_state &p)
{
    p.packet_had_events = false;
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        p.counts[c] += p.packet_counts[c];
        p.packet_counts[c] = 0;
    }
    for (std::size_t i = 0; i < p.packet_event_count; ++i)
        keep_event(p.events, p.packet_events[i]);
    p.packet_event_count = 0;
}

void clock_heard(period_state &p, const found_clock &c)
{
    if (c.continuous) {
        ++p.advances;
        p.advance_offset = c.offset;
    }
    if (!p.clock_started) {
        p.clock_started = true;
        p.began_without_clock = c.offset != 0;
        p.index = std::uint64_t(c.stream_time / p.length);
        return;
    }
    if (c.stream_time >= std::int64_t(p.index + 1) * p.length) {
        p.close_due = true;
        p.close_offset = c.offset;
        p.close_time = c.stream_time;
    }
}

void pcr_heard(period_state &p, const found_pcr &r)
{
    if (!r.reference || !r.arrival_known)
        return;
    period_arrival_add(p.arrival, r.pcr, r.discontinuity, r.arrival_ns, r.arrival_breaks);
    p.reference_pcr = r;
}

// PTS-PCR of pid in the open period: the first CLOSED_PERIOD_PIDS PIDs.
void occurrence_heard(period_state &p, const found_occurrence &o)
{
    if (!(o.kinds & OCC_PTS_PCR) || !o.at.timed)
        return;
    unsigned i = 0;
    while (i < p.pts_count && p.pts[i].pid != o.pid)
        ++i;
    if (i == p.pts_count) {
        if (i == CLOSED_PERIOD_PIDS)
            return;
        p.pts[p.pts_count++] = period_pts_pcr{o.pid, spread{}};
    }
    spread_add(p.pts[i].ticks, double(o.stamp_ticks));
}

// The open period as it closes, into r; its events go with r, in the
// buffer that r had, and the open period takes r's.
void snapshot(const stream_state &s, period_state &p, const period_line &line, period_report &r)
{
    r.json = p.json;
    r.line = line;
    std::memcpy(r.counts, p.counts, sizeof r.counts);
    // Since the start up to the end of the period: without the events of
    // the packet that begins the next.
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        r.totals[c] = s.counts[c] - p.packet_counts[c];
    r.ongoing = ongoing_mask(s);
    event *spare = r.events.entries;
    r.events = p.events;
    p.events = event_list{spare, p.event_capacity, 0};
    r.live = s.live;
    r.receive_drops = s.receive_drops - p.drops_from;
    r.arrival_known = s.arrival.source != ARRIVAL_NONE;
    r.arrival_usable = r.arrival_known && !arrival_unusable(s.arrival);
    r.fo_known = p.arrival_started && period_fo_ppm(p.arrival, r.fo_ppm);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    r.end_wall_ns = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    r.df_known = p.df_known;
    r.df_ms_max = p.df_ms_max;
    r.pid_count = p.pts_count;
    for (unsigned i = 0; i < p.pts_count; ++i) {
        r.pids[i] = p.pts[i].pid;
        r.pts_pcr_min_ms[i] = p.pts[i].ticks.min / double(TICKS_PER_MS);
        r.pts_pcr_max_ms[i] = p.pts[i].ticks.max / double(TICKS_PER_MS);
    }
}

// The open period has been copied: the next starts empty, and is measured
// from the arrival of the packet that closed this one.
void start_next(const stream_state &s, period_state &p, const period_line &line, bool advance)
{
    std::memset(p.counts, 0, sizeof p.counts);
    p.events.size = 0;
    p.offset_from = line.offset_to;
    ++p.closed;
    if (advance)
        ++p.index;
    p.df_known = false;
    p.pts_count = 0;
    p.drops_from = s.receive_drops;
    if (!p.arrival_started)
        return;
    arrival_drift_add(p.drift, p.arrival);
    period_arrival_start(p.arrival, p.arrival_ns, p.length);
    // The PCR that closed the period opens the next one too: each period's
    // fit spans it from end to end, not a PCR interval short of it.
    const found_pcr &r = p.reference_pcr;
    if (p.packet_arrival_known && r.offset == p.packet_offset && r.arrival_known)
        period_arrival_add(p.arrival, r.pcr, r.discontinuity, r.arrival_ns, r.arrival_breaks);
}

// The report of the empty period number k after r (k from 1).
period_report empty_after(const period_state &p, const period_report &r, std::uint64_t k)
{
    period_report e = r;
    std::int64_t from = r.line.to + std::int64_t(k - 1) * p.length;
    e.line = period_line{true, from, true, from + p.length, r.line.offset_to, r.line.offset_to};
    std::memset(e.counts, 0, sizeof e.counts);
    e.events.size = 0;
    e.receive_drops = 0;
    e.fo_known = false;
    e.df_known = false;
    e.pid_count = 0;
    return e;
}

// Queues the open period up to line; false when the queue is full, which
// the top's batches never let happen (the period then goes unwritten).
queued_period *queue_period(const stream_state &s, period_state &p, const period_line &line)
{
    if (p.queue_count == PERIOD_QUEUE_MAX)
        return nullptr;
    queued_period &q = p.queue[(p.queue_first + p.queue_count++) % PERIOD_QUEUE_MAX];
    snapshot(s, p, line, q.report);
    q.empty_after = 0;
    return &q;
}

// A step of the clock may pass more than one end: each period gets its
// line, the later ones empty. Returns the last that closed.
const period_report *close_due_periods(stream_state &s, period_state &p)
{
    queued_period *q = nullptr;
    while (p.close_time >= std::int64_t(p.index + 1) * p.length) {
        period_line line{from_known(p), std::int64_t(p.index) * p.length, true,
                         std::int64_t(p.index + 1) * p.length, p.offset_from, p.close_offset};
        if (!q)
            q = queue_period(s, p, line);
        else
            ++q->empty_after;
        start_next(s, p, line, true);
    }
    p.close_due = false;
    if (!q)
        return nullptr;
    p.last_closed = q->empty_after ? empty_after(p, q->report, q->empty_after) : q->report;
    return &p.last_closed;
}

// At the end of the input: the open period up to there.
[[gnu::noinline]] const period_report *input_ended(const stream_state &s, period_state &p)
{
    bool to_known = p.clock_started && s.reference_clock >= 0;
    period_line line{p.clock_started && from_known(p), std::int64_t(p.index) * p.length, to_known,
                     to_known ? s.clocks[s.reference_clock].stream_time : 0, p.offset_from,
                     // In a capture or a feed, offsets are into the flow's TS packets.
                     s.networked ? s.packets * TS_PACKET_SIZE : s.bytes};
    queued_period *q = queue_period(s, p, line);
    start_next(s, p, line, false);
    return q ? &q->report : nullptr;
}

[[gnu::noinline]] void packet_arrival(period_state &p, std::int64_t arrival_ns)
{
    p.arrival_ns = arrival_ns;
    if (!p.arrival_started) {
        p.arrival_started = true;
        period_arrival_start(p.arrival, arrival_ns, p.length);
    }
}

// The packet's examination is over: the periods it closed, then its
// events counted in the one it opened.
[[gnu::noinline]] const period_report *packet_done(stream_state &s, period_state &p)
{
    const period_report *closed = p.close_due ? close_due_periods(s, p) : nullptr;
    if (p.packet_had_events)
        packet_release(p);
    return closed;
}

[[gnu::noinline]] const period_report *found_heard(stream_state &s, period_state &p, const finding &f)
{
    switch (f.kind) {
    case FOUND_EVENT:
        event_heard(p, *f.e);
        break;
    case FOUND_PCR:
        pcr_heard(p, *f.pcr);
        break;
    case FOUND_OCCURRENCE:
        occurrence_heard(p, *f.occurrence);
        break;
    case FOUND_CLOCK:
        clock_heard(p, f.clock);
        break;
    case FOUND_DELAY_FACTOR:
        if (!p.df_known || f.delay_factor_ms > p.df_ms_max)
            p.df_ms_max = f.delay_factor_ms;
        p.df_known = true;
        break;
    case FOUND_END:
        return input_ended(s, p);
    default:
        break;
    }
    return nullptr;
}

}  // namespace

bool periods_init(stream_state &s, std::int64_t length, bool json, std::size_t event_capacity)
{
    period_state *p = static_cast<period_state *>(std::calloc(1, sizeof(period_state)));
    s.periods = p;
    if (!p)
        return false;
    p->json = json;
    p->length = length;
    p->event_capacity = event_capacity;
    // One buffer of events for the open period and one for each queued.
    std::size_t room = event_capacity ? event_capacity : 1;
    p->events.entries = static_cast<event *>(std::calloc(room, sizeof(event)));
    p->events.capacity = event_capacity;
    bool ok = p->events.entries != nullptr;
    for (queued_period &q : p->queue) {
        q.report.events.entries = static_cast<event *>(std::calloc(room, sizeof(event)));
        q.report.events.capacity = event_capacity;
        ok = ok && q.report.events.entries != nullptr;
    }
    return ok;
}

void periods_reset(period_state &p)
{
    period_state kept = p;
    std::memset(&p, 0, sizeof p);
    p.json = kept.json;
    p.length = kept.length;
    p.event_capacity = kept.event_capacity;
    p.events = event_list{kept.events.entries, kept.event_capacity, 0};
    for (std::size_t i = 0; i < PERIOD_QUEUE_MAX; ++i)
        p.queue[i].report.events = event_list{kept.queue[i].report.events.entries, kept.event_capacity, 0};
}

void periods_free(period_state *p)
{
    if (!p)
        return;
    std::free(p->events.entries);
    for (queued_period &q : p->queue)
        std::free(q.report.events.entries);
    std::free(p);
}

const period_report *periods_hear(stream_state &s, const finding &f)
{
    period_state &p = *s.periods;
    // Every packet begins and ends: kept to a few stores and tests, the
    // rest out of line.
    if (f.kind == FOUND_PACKET) {
        p.in_packet = true;
        p.packet_offset = f.packet.offset;
        p.packet_arrival_known = f.packet.arrival_known;
        if (f.packet.arrival_known)
            packet_arrival(p, f.packet.arrival_ns);
        return nullptr;
    }
    if (f.kind == FOUND_PACKET_DONE) {
        p.in_packet = false;
        if (!p.close_due && !p.packet_had_events)
            return nullptr;
        return packet_done(s, p);
    }
    // Most PCRs and occurrences are nothing to the periods.
    if (f.kind == FOUND_PCR && !(f.pcr->reference && f.pcr->arrival_known))
        return nullptr;
    if (f.kind == FOUND_OCCURRENCE && !((f.occurrence->kinds & OCC_PTS_PCR) && f.occurrence->at.timed))
        return nullptr;
    return found_heard(s, p, f);
}

bool periods_next_report(stream_state &s, period_report &r)
{
    period_state *p = s.periods;
    if (!p || p->queue_count == 0)
        return false;
    const queued_period &q = p->queue[p->queue_first];
    r = p->queue_taken == 0 ? q.report : empty_after(*p, q.report, p->queue_taken);
    if (p->queue_taken++ == q.empty_after) {
        p->queue_first = (p->queue_first + 1) % PERIOD_QUEUE_MAX;
        --p->queue_count;
        p->queue_taken = 0;
    }
    return true;
}

period_progress periods_progress(const stream_state &s)
{
    const period_state *p = s.periods;
    return p ? period_progress{p->json, p->advances, p->advance_offset} : period_progress{};
}

bool periods_drift(const stream_state &s, double &ppm_per_hour)
{
    return s.periods && pcr_dr_ppm_per_hour(s.periods->drift, ppm_per_hour);
}
