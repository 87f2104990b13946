// The top of tscheck: see live.h.
#include "live.h"

#include "arrival.h"
#include "clock.h"
#include "loop.h"
#include "no_clock_notice.h"
#include "packet.h"
#include "run.h"

#include <cerrno>
#include <poll.h>

namespace {

// A tick reads at most this many batches of one socket before the loop
// turns again (at once): 16384 datagrams, about 170 ms of a 1 Gbit/s feed,
// so that a feed faster than the analysis never starves the endpoint.
constexpr int BATCHES_PER_TICK = 256;
// At the end, what the sockets still hold is read and analysed for up to
// this long (the output deadline of a stop is STOP_OUTPUT_MS); what is
// left then is read and counted as dropped for up to as long again.
constexpr std::int64_t DRAIN_NS = 250 * NS_PER_MS;

// One batch for every socket: each is taken down to the analysis before
// the next is read.
udp_datagram_in batch[UDP_BATCH];

void take_batch(live_feed &f, int got)
{
    stream_state &s = *f.s;
    for (int i = 0; i < got; ++i) {
        const udp_datagram_in &d = batch[i];
        s.bytes += d.length;  // what arrived, a truncated datagram's too
        if (d.arrival_ns - s.last_datagram_ns >= FEED_UP_NS)
            s.up_since_ns = d.arrival_ns;  // the first, or the first after a silence
        s.last_datagram_ns = d.arrival_ns;
        flow_count_frame(f.flow, d.arrival_ns);
        if (d.truncated) {
            ++s.network.truncated;  // counted, never analysed
            continue;
        }
        if (flow_take_datagram(s, f.flow, f.group, d.data, d.size, false, d.arrival_ns))
            run_datagram(s, f.flow);
    }
    s.receive_drops = f.u.receive_drops;
}

// The socket down to empty (a batch that is not full), or
// BATCHES_PER_TICK: false when it was not emptied.
bool take_all(live_feed &f)
{
    for (int turn = 0; turn < BATCHES_PER_TICK; ++turn) {
        int got = udp_receive(f.u, batch);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                f.read_errno = errno;
            return true;
        }
        if (got == 0)
            return true;
        take_batch(f, got);
        // A batch not full emptied the socket: no second call to learn it.
        if (got < int(UDP_BATCH) || output_failed() || loop_stopped())
            return true;
    }
    return false;
}

struct ticker {
    const live_set *set;
    std::int64_t tick_ns;
    std::int64_t next_ns;  // the next tick, monotonic_ns
    bool ended;            // --for is over
    bool failed;           // a socket failed
};

unsigned prepare(void *context, pollfd *, unsigned, std::int64_t, std::int64_t &due_ns)
{
    due_ns = static_cast<ticker *>(context)->next_ns;
    return 0;
}

// Which sockets of the set have something queued (or an error): one poll
// that does not wait, instead of a recvmmsg for each socket that is empty
// (a feed that is down, or slower than one datagram a tick). False when
// poll failed: then every socket is read.
pollfd queued[LIVE_SET_MAX];

bool look_queued(const live_set &set)
{
    for (unsigned i = 0; i < set.count; ++i)
        queued[i] = pollfd{set.feeds[i]->u.fd, POLLIN, 0};
    return poll(queued, set.count, 0) >= 0;
}

void dispatch(void *context, const pollfd *, unsigned, std::int64_t now_ns)
{
    ticker &t = *static_cast<ticker *>(context);
    if (now_ns < t.next_ns)
        return;
    bool emptied = true;
    const bool looked = look_queued(*t.set);
    for (unsigned i = 0; i < t.set->count; ++i) {
        if (looked && queued[i].revents == 0)
            continue;
        live_feed &f = *t.set->feeds[i];
        emptied = take_all(f) && emptied;
        t.failed = t.failed || f.read_errno != 0;
    }
    // Ticks keep their pace; one that fell behind starts again from now, and
    // a socket not emptied is read again at once.
    t.next_ns += t.tick_ns;
    if (t.next_ns <= now_ns)
        t.next_ns = now_ns + t.tick_ns;
    if (!emptied)
        t.next_ns = now_ns;
}

void end_of_for(void *context, std::int64_t) { static_cast<ticker *>(context)->ended = true; }

bool run_done(void *context)
{
    const ticker &t = *static_cast<const ticker *>(context);
    return t.ended || t.failed;
}

}  // namespace

bool live_open(live_feed &f, stream_state &s, const udp_target &target, int receive_buffer, char *why,
               std::size_t why_size)
{
    f.s = &s;
    f.read_errno = 0;
    f.group = target.group;
    if (!udp_open(f.u, target, receive_buffer, why, why_size))
        return false;
    f.u.without_sources = true;  // the flow is the socket's: who sent it tells nothing
    s.networked = true;
    s.live = true;
    s.listening_since_ns = clock_ns(CLOCK_REALTIME);
    s.format = FORMAT_UDP;
    s.receive_buffer = f.u.receive_buffer;
    arrival_clock_init(s.arrival, ARRIVAL_KERNEL);
    // The socket gets only the datagrams of its address and port: they are
    // the flow, whatever they carry.
    flow_init(f.flow, 0, &target.group);
    return true;
}

bool live_received_ts(const live_feed &f) { return f.flow.selected; }

bool live_read(const live_set &set, const live_options &o)
{
    const std::int64_t tick_ns = std::int64_t(o.tick_ms) * NS_PER_MS;
    ticker t{&set, tick_ns, monotonic_ns() + tick_ns, false, false};
    int timer = -1;
    if (o.for_seconds > 0)
        timer = loop_add_timer(monotonic_ns() + std::int64_t(o.for_seconds * double(NS_PER_SECOND)), end_of_for, &t);
    if (o.every && set.count == 1)
        no_clock_notice_start(*set.feeds[0]->s);
    int id = loop_add(loop_source{prepare, dispatch, &t});
    bool ok = loop_run(run_done, &t);
    int poll_errno = errno;
    loop_remove(id);
    loop_remove(timer);
    no_clock_notice_stop();
    if (!ok) {
        errno = poll_errno;
        return false;
    }
    for (unsigned i = 0; i < set.count; ++i)
        if (set.feeds[i]->read_errno != 0) {
            errno = set.feeds[i]->read_errno;
            return false;
        }
    return true;
}

std::int64_t live_drain_deadline() { return monotonic_ns() + DRAIN_NS; }

void live_close(live_feed &f, std::int64_t analyse_until_ns)
{
    const std::int64_t ended_at = clock_ns(CLOCK_REALTIME);
    for (;;) {
        if (f.read_errno != 0)
            break;
        std::int64_t now = monotonic_ns();
        if (now >= analyse_until_ns + DRAIN_NS)
            break;
        int got = udp_receive(f.u, batch);
        if (got <= 0)
            break;
        if (now < analyse_until_ns && !output_failed())
            take_batch(f, got);
        else
            f.u.receive_drops += std::uint64_t(got);
        if (batch[got - 1].arrival_ns > ended_at)
            break;
    }
    udp_read_drops(f.u);
    f.s->receive_drops = f.u.receive_drops;
    f.s->network.other_frames += f.u.foreign_source;
    udp_close(f.u);
}
