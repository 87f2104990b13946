// The top of tscheck: see live.h.
#include "live.h"

#include "arrival.h"
#include "flow.h"
#include "packet.h"
#include "period_lines.h"
#include "periods.h"
#include "run.h"
#include "scrape.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>

namespace {

// Batches read per turn of the loop before the clock and notices are
// looked at again: 16 of 64 datagrams, about 10 ms of a 1 Gbit/s feed.
constexpr int BATCHES_PER_TURN = 16;
constexpr std::int64_t NO_CLOCK_NOTICE_NS = 10000000000;

volatile std::sig_atomic_t stop_signal = 0;

void stop(int signal) { stop_signal = signal; }

std::int64_t monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

flow_state live_flow;
udp_datagram_in batch[UDP_BATCH];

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
    // SIGINT and SIGTERM end the run as the end of input would; without
    // SA_RESTART, so that poll returns at once.
    struct sigaction action = {};
    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
}

bool live_read(stream_state &s, udp_source &u, const live_options &o)
{
    const std::int64_t start = monotonic_ns();
    const std::int64_t end = o.for_seconds > 0 ? start + std::int64_t(o.for_seconds * 1e9) : 0;
    std::int64_t notice_due = start + NO_CLOCK_NOTICE_NS;
    std::uint64_t advances_seen = 0;
    bool ok = true;
    while (!stop_signal && ok) {
        std::int64_t now = monotonic_ns();
        if (end && now >= end)
            break;
        if (o.every) {
            // A watcher hears every ten seconds that no period can close,
            // whether datagrams come or not.
            if (periods_progress(s).advances != advances_seen) {
                advances_seen = periods_progress(s).advances;
                notice_due = now + NO_CLOCK_NOTICE_NS;
            }
            if (now >= notice_due) {
                write_no_clock_line(s, stdout);
                notice_due = now + NO_CLOCK_NOTICE_NS;
                if (output_failed())
                    break;
            }
        }
        std::int64_t wait = o.every ? notice_due - now : -1;
        if (end && (wait < 0 || end - now < wait))
            wait = end - now;
        pollfd fds[1 + SCRAPE_POLLFDS_MAX];
        fds[0] = pollfd{u.fd, POLLIN, 0};
        unsigned count = 1 + scrape_pollfds(fds + 1, SCRAPE_POLLFDS_MAX);
        int timeout = wait < 0 ? -1 : int((wait + 999999) / 1000000);
        int scrape_wait = scrape_timeout_ms();
        if (scrape_wait >= 0 && (timeout < 0 || scrape_wait < timeout))
            timeout = scrape_wait;
        int n = poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n > 0 && count > 1)
            scrape_serve(s, fds + 1, count - 1);
        n = fds[0].revents ? 1 : 0;
        for (int turn = 0; n > 0 && turn < BATCHES_PER_TURN; ++turn) {
            int got = udp_receive(u, batch);
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    ok = false;
                break;
            }
            if (got == 0)
                break;
            for (int i = 0; i < got; ++i) {
                const udp_datagram_in &d = batch[i];
                s.bytes += d.size;
                s.last_datagram_ns = d.arrival_ns;
                flow_count_frame(live_flow, d.arrival_ns);
                if (d.truncated) {
                    ++s.network.truncated;  // counted, never analysed
                    continue;
                }
                if (flow_take_datagram(s, live_flow, o.target.group, d.data, d.size, false, d.arrival_ns))
                    run_datagram(s, live_flow);
            }
            s.receive_drops = u.receive_drops;
        }
        if (output_failed())
            break;
    }
    udp_read_drops(u);
    s.receive_drops = u.receive_drops;
    s.network.other_frames += u.foreign_source;
    return ok;
}
