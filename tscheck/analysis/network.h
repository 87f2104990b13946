// Analysis layer: the network figures of the selected UDP or RTP flow from
// its datagrams' arrival times, RTP headers and TS packet counts:
// inter-arrival time, RTP loss, duplicates, reordering and interarrival
// jitter (RFC 3550), and the Media Delivery Index, DF and MLR (RFC 4445),
// on intervals of 1 s. Pure functions on the state of network_types.h: no
// I/O, no allocation, amortised constant work per datagram.
#pragma once

#include "network_types.h"

#include <cstdint>

// Ready for a new flow: every figure empty.
void network_reset(network_state &n);

// The fields of an RTP header that the figures read.
struct rtp_in {
    std::uint16_t sequence_number;
    std::uint32_t timestamp;
    std::uint32_t ssrc;
};

// A datagram of the selected flow, in arrival order. arrival_ns: its
// arrival time; a step back from the previous datagram's, or one above
// ARRIVAL_STEP_MAX_NS, breaks the IAT and MDI figures (see network.cpp).
// rtp: h is its RTP header. ts_packets: the whole TS packets it carries.
void network_datagram(network_state &n, std::int64_t arrival_ns, bool rtp, const rtp_in &h,
                      unsigned ts_packets);

// A Continuity_count_error in the packets of the datagram given last,
// whose counter gap skipped packets packets ((got - expected) mod 16, 0 for
// a repeat): counts in that datagram's MDI interval. Ignored when that
// datagram was RTP, whose sequence numbers count the losses instead, and
// before the first datagram.
void network_ts_lost(network_state &n, unsigned packets);

// A datagram of another flow: the first OTHER_FLOWS_MAX flows are listed
// in first-seen order with their datagrams; datagrams of the flows past
// them add to other_flows_not_listed.
void network_other_flow(network_state &n, const ip_endpoint &flow);

// The flow has become the stream: it leaves the list of other flows.
// Returns the datagrams it had there.
std::uint64_t network_forget_flow(network_state &n, const ip_endpoint &flow);

// At the end of the input: the interval in progress is partial and does
// not count. Call once, after the last datagram.
void network_end(network_state &n);

// --- Derived figures for the reports ---------------------------------------

// The numbers the sequences spanned less the RTP datagrams received in
// them (duplicates and strays left out), never below 0.
std::uint64_t rtp_lost(const network_state &n);

// The largest RFC 3550 jitter, ms.
double rtp_jitter_ms_max(const network_state &n);

// Inter-arrival time; all 0 when no step was sampled (iat.samples == 0).
ms_figures iat_ms(const network_state &n);

// DF over the whole intervals that had datagrams with TS packets; all 0
// when there was none (mdi.df_intervals == 0).
ms_figures df_ms(const network_state &n);
