// The top of tscheck, for live feeds (--udp, --feeds): each feed's socket
// and flow, and one source on the loop that wakes every tick, not for
// every datagram, and then reads every socket until it is empty. The
// kernel stamps each datagram as it arrives, so reading it a tick later
// changes no figure. The datagrams go down the same path as a capture's;
// the run ends at --for, SIGINT or SIGTERM as at the end of input.
#pragma once

#include "flow.h"
#include "state.h"
#include "udp.h"

constexpr int TICK_MS_DEFAULT = 10;
constexpr int TICK_MS_MIN = 1;
constexpr int TICK_MS_MAX = 100;

struct live_options {
    udp_target target;        // --udp
    double for_seconds;       // 0: until a signal
    bool every;               // --every: notices when no period can close
    int receive_buffer;       // bytes asked of SO_RCVBUF
    int tick_ms;              // --tick-ms
};

// One feed: its socket, and the flow of its datagrams into its state.
struct live_feed {
    stream_state *s;
    udp_source u;
    flow_state flow;
    ip_endpoint group;
    int read_errno;  // the socket failed
};

// Opens the feed's socket for the state s: false and a one-line reason
// when it cannot be had (nothing has been read then).
bool live_open(live_feed &f, stream_state &s, const udp_target &target, int receive_buffer, char *why,
               std::size_t why_size);

// The feeds read on each tick, at most LIVE_SET_MAX; the set may change
// between ticks (a reload), never during one.
constexpr unsigned LIVE_SET_MAX = 1000;
struct live_set {
    live_feed *const *feeds;
    unsigned count;
};

// Reads the feeds until --for, a signal, or an error on a socket (false,
// errno set); the states then hold the whole run, as at the end of input.
bool live_read(const live_set &set, const live_options &o);

// When the datagrams still queued at the end must be analysed by: see
// live_close.
std::int64_t live_drain_deadline();

// The datagrams queued in the socket now, up to the first that came after
// the call: analysed, or counted as receive drops once analyse_until_ns
// (monotonic_ns) is past or standard output failed; then the kernel's drop
// count, and the socket closed. None is lost without a trace.
void live_close(live_feed &f, std::int64_t analyse_until_ns);

// Whether any datagram of TS packets came.
bool live_received_ts(const live_feed &f);
