// Analysis layer: see periods.h.
#include "periods.h"

#include "arrival.h"
#include "events.h"
#include "ongoing.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The events of one packet kept aside: those heard last, in case a PCR in
// the packet closes the period, and those of a packet that closes it.
constexpr std::size_t PACKET_EVENTS_MAX = 32;

// Events of one packet: the first PACKET_EVENTS_MAX kept, the others only
// counted, so that forming the set costs a copy an event.
struct packet_events {
    std::size_t count;  // all of them
    event entries[PACKET_EVENTS_MAX];
    std::uint64_t beyond[CHECK_COUNT];  // the counts of those not kept
};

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
    found_pcr reference_pcr;   // the last PCR of the reference clock with one

    // A packet is not announced: its events are counted in the open period
    // as they come, and those of the newest packet offset, heard since the
    // analysis counted the packet, are copied into last. When a PCR of that
    // packet closes the period (close_due), they move into held, and the
    // packet's later events at or past close_offset join them, until the
    // packet's end closes the period and counts them in the next.
    std::uint64_t last_packets;  // s.packets when last was begun
    std::uint64_t last_offset;
    packet_events last;
    packet_events held;

    period_report last_closed;  // as --metrics hears it

    queued_period queue[PERIOD_QUEUE_MAX];
    std::size_t queue_first, queue_count;
    std::uint64_t queue_taken;  // reports of the first taken so far: itself, then its empty ones
};

namespace {

// The first period has no start time when packets came before any PCR.
bool from_known(const period_state &p) { return p.closed != 0 || !p.began_without_clock; }

void add_event(packet_events &k, const event &e)
{
    if (k.count < PACKET_EVENTS_MAX)
        k.entries[k.count] = e;
    else
        ++k.beyond[e.check];
    ++k.count;
}

void clear_events(packet_events &k)
{
    if (k.count > PACKET_EVENTS_MAX)
        std::memset(k.beyond, 0, sizeof k.beyond);
    k.count = 0;
}

std::size_t kept_events(const packet_events &k) { return k.count < PACKET_EVENTS_MAX ? k.count : PACKET_EVENTS_MAX; }

// The events of k by check, added to counts (sign 1) or taken from them (-1).
void add_counts(std::uint64_t (&counts)[CHECK_COUNT], const packet_events &k, int sign)
{
    for (std::size_t i = 0; i < kept_events(k); ++i)
        counts[k.entries[i].check] += std::uint64_t(sign);
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        counts[c] += std::uint64_t(sign) * k.beyond[c];
}

void event_heard(const stream_state &s, period_state &p, const event &e)
{
    if (p.close_due && e.offset >= p.close_offset) {
        add_event(p.held, e);  // of the packet that closes the period: the next one's
        return;
    }
    ++p.counts[e.check];
    keep_event(p.events, e);
    if (p.close_due)
        return;
    if (s.packets != p.last_packets || e.offset > p.last_offset) {
        clear_events(p.last);
        p.last_packets = s.packets;
        p.last_offset = e.offset;
    }
    if (e.offset == p.last_offset)
        add_event(p.last, e);
}

// A PCR of the packet at offset closes the open period: the packet's events
// heard so far belong to the next one, as those that follow will.
[[gnu::noinline]] void hold_packet_events(const stream_state &s, period_state &p, std::uint64_t offset)
{
    if (p.last.count == 0 || p.last_packets != s.packets || p.last_offset < offset)
        return;
    add_counts(p.counts, p.last, -1);
    // They are the last in the open period's list, as none comes after
    // them by offset; a list that was full took none of them.
    while (p.events.size > 0 && p.events.entries[p.events.size - 1].offset >= offset)
        --p.events.size;
    p.held = p.last;
    clear_events(p.last);
}

// The events held for the period just opened count in it.
void release_held(period_state &p)
{
    add_counts(p.counts, p.held, 1);
    for (std::size_t i = 0; i < kept_events(p.held); ++i)
        keep_event(p.events, p.held.entries[i]);
    clear_events(p.held);
}

void clock_heard(const stream_state &s, period_state &p, const found_clock &c)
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
        hold_packet_events(s, p, c.offset);
    }
}

// The arrival figures of the periods start with the arrival clock, whose
// time counts from the first packet that had one.
bool arrival_begun(const stream_state &s, period_state &p)
{
    if (!p.arrival_started && s.arrival.started) {
        p.arrival_started = true;
        period_arrival_start(p.arrival, 0, p.length);
    }
    return p.arrival_started;
}

void pcr_heard(const stream_state &s, period_state &p, const found_pcr &r)
{
    if (!r.reference || !r.arrival_known || !arrival_begun(s, p))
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
    std::memcpy(r.totals, s.counts, sizeof r.totals);
    add_counts(r.totals, p.held, -1);
    r.ongoing = ongoing_mask(s);
    event *spare = r.events.entries;
    r.events = p.events;
    p.events = event_list{spare, p.event_capacity, 0};
    r.live = s.live;
    r.receive_drops = s.receive_drops - p.drops_from;
    r.arrival_known = s.arrival.source != ARRIVAL_NONE;
    r.arrival_usable = r.arrival_known && !arrival_unusable(s.arrival);
    r.fo_known = arrival_begun(s, p) && period_fo_ppm(p.arrival, r.fo_ppm);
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
    if (!arrival_begun(s, p))
        return;
    arrival_drift_add(p.drift, p.arrival);
    // From the arrival of the packet that closed the period, the latest.
    period_arrival_start(p.arrival, s.packet_arrival_ns, p.length);
    // The PCR that closed the period opens the next one too: each period's
    // fit spans it from end to end, not a PCR interval short of it.
    // (At the end of the input, none follows.)
    const found_pcr &r = p.reference_pcr;
    if (advance && r.offset == p.close_offset && r.arrival_known)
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

// The packet whose PCR closed periods is over: they close, and its events
// count in the one it opened.
[[gnu::noinline]] const period_report *packet_done(stream_state &s, period_state &p)
{
    if (!p.close_due)
        return nullptr;
    const period_report *closed = close_due_periods(s, p);
    release_held(p);
    return closed;
}

}  // namespace

period_answer periods_hear(stream_state &s, const finding &f)
{
    period_state &p = *s.periods;
    if (f.kind == FOUND_EVENT) {  // the most frequent, before the switch
        event_heard(s, p, *f.e);
        return period_answer{nullptr, p.close_due};
    }
    const period_report *closed = nullptr;
    switch (f.kind) {
    case FOUND_PCR:
        pcr_heard(s, p, *f.pcr);
        break;
    case FOUND_OCCURRENCE:
        occurrence_heard(p, *f.occurrence);
        break;
    case FOUND_CLOCK:
        clock_heard(s, p, f.clock);
        break;
    case FOUND_PACKET_DONE:
        closed = packet_done(s, p);
        break;
    case FOUND_DELAY_FACTOR:
        if (!p.df_known || f.delay_factor_ms > p.df_ms_max)
            p.df_ms_max = f.delay_factor_ms;
        p.df_known = true;
        break;
    case FOUND_END:
        closed = input_ended(s, p);
        break;
    default:
        break;
    }
    return period_answer{closed, p.close_due};
}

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
