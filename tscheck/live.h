// The top of tscheck, for a live feed (--udp): the socket as a source on
// the loop, read in batches, its datagrams handed down the same path as a
// capture's; the run ends at --for, SIGINT or SIGTERM as at the end of
// input.
#pragma once

#include "state.h"
#include "udp.h"

struct live_options {
    udp_target target;
    double for_seconds;       // 0: until a signal
    bool every;               // --every: notices when no period can close
    int receive_buffer;       // bytes asked of SO_RCVBUF
};

// Opens the socket: false and a one-line reason when it cannot be had
// (nothing has been read then).
bool live_open(stream_state &s, udp_source &u, const live_options &o, char *why, std::size_t why_size);

// Reads the feed until --for, a signal, or an error on the socket (false,
// errno set); the state then holds the whole run, as at the end of input.
// At --for or a signal, the datagrams still queued in the socket are read
// first: analysed, or counted as receive drops when the time for them is
// up (see drain in live.cpp).
bool live_read(stream_state &s, udp_source &u, const live_options &o);

// Whether any datagram of TS packets came.
bool live_received_ts();
