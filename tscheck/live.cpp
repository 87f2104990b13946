// The top of tscheck: see live.h.
#include "live.h"

#include "arrival.h"
#include "clock.h"
#include "flow.h"
#include "loop.h"
#include "no_clock_notice.h"
#include "packet.h"
#include "run.h"

#include <cerrno>

namespace {

// Batches read per turn of the loop before the clock and notices are
// looked at again: 16 of 64 datagrams, about 10 ms of a 1 Gbit/s feed.
constexpr int BATCHES_PER_TURN = 16;
// At the end, what the socket still holds is read and analysed for up to
// this long (the output deadline of a stop is STOP_OUTPUT_MS); what is
// left then is read and counted as dropped for up to as long again.
constexpr std::int64_t DRAIN_NS = 250 * NS_PER_MS;

flow_state live_flow;
udp_datagram_in batch[UDP_BATCH];

struct feed {
    stream_state *s;
    udp_source *u;
    const live_options *o;
    bool ended;      // --for is over
    int read_errno;  // the socket failed
};

void take_batch(feed &f, int got)
{
    stream_state &s = *f.s;
    for (int i = 0; i < got; ++i) {
        const udp_datagram_in &d = batch[i];
        s.bytes += d.length;  // what arrived, a truncated datagram's too
        s.last_datagram_ns = d.arrival_ns;
        flow_count_frame(live_flow, d.arrival_ns);
        if (d.truncated) {
            ++s.network.truncated;  // counted, never analysed
            continue;
        }
        if (flow_take_datagram(s, live_flow, f.o->target.group, d.data, d.size, false, d.arrival_ns))
            run_datagram(s, live_flow);
    }
    s.receive_drops = f.u->receive_drops;
}

unsigned prepare(void *context, pollfd *fds, unsigned capacity, std::int64_t, std::int64_t &)
{
    if (capacity == 0)
        return 0;
    fds[0] = pollfd{static_cast<feed *>(context)->u->fd, POLLIN, 0};
    return 1;
}

void dispatch(void *context, const pollfd *fds, unsigned count, std::int64_t)
{
    feed &f = *static_cast<feed *>(context);
    if (count == 0 || !fds[0].revents)
        return;
    for (int turn = 0; turn < BATCHES_PER_TURN && f.read_errno == 0; ++turn) {
        int got = udp_receive(*f.u, batch);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                f.read_errno = errno;
            break;
        }
        if (got == 0)
            break;
        take_batch(f, got);
    }
}

void end_of_for(void *context, std::int64_t) { static_cast<feed *>(context)->ended = true; }

// The datagrams queued when the run ended, up to the first that came
// after it: analysed, or, once the drain's time is up or standard output
// failed, counted as receive drops. None is lost without a trace.
void drain(feed &f)
{
    const std::int64_t ended_at = clock_ns(CLOCK_REALTIME);
    const std::int64_t analyse_until = monotonic_ns() + DRAIN_NS;
    for (;;) {
        std::int64_t now = monotonic_ns();
        if (now >= analyse_until + DRAIN_NS)
            break;
        int got = udp_receive(*f.u, batch);
        if (got <= 0)
            break;
        if (now < analyse_until && !output_failed())
            take_batch(f, got);
        else
            f.u->receive_drops += std::uint64_t(got);
        if (batch[got - 1].arrival_ns > ended_at)
            break;
    }
}

bool feed_done(void *context)
{
    const feed &f = *static_cast<const feed *>(context);
    return f.ended || f.read_errno != 0;
}

}  // namespace

bool live_open(stream_state &s, udp_source &u, const live_options &o, char *why, std::size_t why_size)
{
    if (!udp_open(u, o.target, o.receive_buffer, why, why_size))
        return false;
    s.networked = true;
    s.live = true;
    s.format = FORMAT_UDP;
    s.receive_buffer = u.receive_buffer;
    arrival_clock_init(s.arrival, ARRIVAL_KERNEL);
    // The socket gets only the datagrams of its address and port: they are
    // the flow, whatever they carry.
    flow_init(live_flow, 0, &o.target.group);
    return true;
}

bool live_received_ts() { return live_flow.selected; }

bool live_read(stream_state &s, udp_source &u, const live_options &o)
{
    feed f{&s, &u, &o, false, 0};
    int timer = -1;
    if (o.for_seconds > 0)
        timer = loop_add_timer(monotonic_ns() + std::int64_t(o.for_seconds * double(NS_PER_SECOND)), end_of_for, &f);
    if (o.every)
        no_clock_notice_start(s);
    int id = loop_add(loop_source{prepare, dispatch, &f});
    bool ok = loop_run(feed_done, &f);
    if (!ok)
        f.read_errno = errno;
    loop_remove(id);
    loop_remove(timer);
    no_clock_notice_stop();
    if (f.read_errno == 0)
        drain(f);
    udp_read_drops(u);
    s.receive_drops = u.receive_drops;
    s.network.other_frames += u.foreign_source;
    errno = f.read_errno;
    return f.read_errno == 0;
}
