// Record layer: the state behind the network figures of the selected UDP
// or RTP flow: inter-arrival time, RTP sequence and jitter (RFC 3550), the
// Media Delivery Index (RFC 4445), and the datagrams of other flows. Types
// only, all of fixed size (about 110 KiB, nearly all of it the two hulls of
// the open MDI interval and the datagrams waiting for them), so a flow
// costs the same after a day as after a second.
#pragma once

#include "endpoint.h"

#include <cstddef>
#include <cstdint>

constexpr unsigned OTHER_FLOWS_MAX = 64;
constexpr std::int64_t MDI_INTERVAL_NS = 1'000'000'000;
constexpr unsigned MDI_TS_PACKET_BYTES = 188;

// Points a hull of the open MDI interval holds. An interval whose hull
// would need more is put on a grid of MDI_HULL_POINTS cells of
// MDI_CELL_NS (see network.cpp): its DF is then off by less than
// MDI_CELL_NS, about 0.25 ms.
constexpr unsigned MDI_HULL_POINTS = 4096;
constexpr std::int64_t MDI_CELL_NS = (MDI_INTERVAL_NS + MDI_HULL_POINTS - 1) / MDI_HULL_POINTS;
// Datagrams of the open interval kept as they came, not yet added to the
// hulls (see network.cpp): an interval of fewer never builds its hulls.
constexpr unsigned MDI_PENDING_POINTS = 1024;

// A flow other than the selected one, with the datagrams seen of it.
struct other_flow {
    ip_endpoint flow;
    std::uint64_t datagrams;
};

// Inter-arrival time between consecutive datagrams of the flow, ns.
struct iat_figures {
    std::uint64_t samples;
    std::int64_t min_ns, max_ns;
    double sum_ns;  // a double: steps of years apart must not overflow it
};

// RTP sequence numbers and jitter over the flow's RTP datagrams. A sender
// that restarts (a new SSRC, or numbers far behind) starts a new sequence
// once the next datagram follows on (RFC 3550 A.1); the figures add up over
// the sequences.
struct rtp_seq_figures {
    bool any;                     // at least one datagram was RTP
    std::uint64_t datagrams;      // RTP datagrams
    std::uint64_t duplicates;     // equal to the highest sequence number so far
    std::uint64_t reordered;      // behind the highest (late), or in no sequence
    std::uint64_t restarts;       // new sequences taken up
    std::uint64_t strays;         // in no sequence: not received, counted reordered
    std::uint64_t expected_before;  // numbers the sequences before this one spanned
    std::uint64_t first;          // extended sequence numbers of this sequence:
    std::uint64_t highest;        // 65536 per wrap
    std::uint32_t ssrc;           // of this sequence
    // The RTP datagram given last may start a new sequence: it is held,
    // neither received nor reordered, until the next tells.
    bool probation;
    std::uint16_t probation_sequence;
    std::uint32_t probation_ssrc;
    double jitter;                // RFC 3550 J, 90 kHz units
    double jitter_max;            // the largest J so far, 90 kHz units
    std::int64_t last_arrival_ns; // the previous RTP datagram of the sequence
    std::uint32_t last_timestamp;
};

// The MDI of the whole intervals so far.
struct mdi_figures {
    std::uint64_t intervals;          // whole intervals
    bool whole_interval;              // at least one whole interval passed
    std::uint64_t df_intervals;       // intervals that gave a DF
    double df_ms_min, df_ms_max, df_ms_sum;
    std::uint64_t mlr_max;            // TS packets lost in one interval
    std::uint64_t lost_ts_packets;    // over all whole intervals
    double last_df_ms;                // of the interval that gave a DF last
};

// One convex chain of points (x, c) of the open interval, x increasing:
// x is ns from the interval's start, c media bytes.
struct mdi_hull {
    unsigned size;
    bool cells;  // overflowed: every x is on the grid of MDI_CELL_NS
    std::uint32_t x[MDI_HULL_POINTS];
    std::uint64_t c[MDI_HULL_POINTS];
};

// The interval in progress. What each datagram reads and writes comes
// first, in two cache lines (a fleet takes up each feed's again at every
// tick), the points after.
struct mdi_interval {
    std::int64_t start_ns;        // on the flow's clock
    std::uint64_t datagrams;
    std::uint64_t media_bytes;    // 188 per TS packet of its datagrams
    std::uint64_t lost_ts_packets;
    // The datagrams after the hulls' last, in order: T_i and B_i (B_i + m_i
    // is the next one's B, or media_bytes for the last).
    unsigned pending;
    mdi_hull post;                // upper hull of (T_i, B_i + m_i)
    mdi_hull pre;                 // lower hull of (T_i, B_i)
    std::uint32_t pending_x[MDI_PENDING_POINTS];
    std::uint64_t pending_b[MDI_PENDING_POINTS];
};

struct network_state {
    std::uint64_t datagrams;      // of the selected flow
    std::uint64_t ts_packets;     // whole TS packets in them
    unsigned ts_per_datagram_min, ts_per_datagram_max;  // valid when datagrams > 0

    unsigned other_flows_listed;  // of other_flows, at the end
    std::uint64_t other_flows_not_listed;     // datagrams of other flows past the list

    // Incremented by the reader, not by the functions of network.h.
    std::uint64_t other_frames, fragments, truncated;

    iat_figures iat;
    rtp_seq_figures rtp_seq;
    mdi_figures mdi;

    std::int64_t last_given_ns;   // the arrival time of the datagram given last
    bool last_rtp;                // the datagram given last was RTP

    mdi_interval open;
    other_flow other_flows[OTHER_FLOWS_MAX];  // in first-seen order
};

// A figure of the reports, in ms.
struct ms_figures {
    double min, mean, max;
};
