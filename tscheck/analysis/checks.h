// Analysis layer, its entry: the ETSI TR 101 290 checks of priorities 1, 2
// and 3 and the per-PID figures. A source hands each packet to examine_packet and
// each run of skipped bytes to sync_loss; every offending occurrence goes
// down to the record layer as one event. Nothing here prints.
#pragma once

#include "network.h"
#include "state.h"

// What a source hands in: one whole 188-byte packet, sync byte included;
// its offset in the input, which events report; its position in the
// 188-byte stream of the packets, which rates and interpolation use (the
// offset, but for packets of other sizes); and when known its arrival
// stamp as the source has it (s.arrival.source tells its kind).
// same_stamp: the stamp is the one of the packet before, not a new one
// (the packets of one datagram after its first): the arrival clock steps,
// and breaks, per stamp, not per packet.
struct packet_in {
    const unsigned char *data;
    std::uint64_t offset;
    std::uint64_t position;
    bool arrival_known;
    std::int64_t arrival;
    bool same_stamp;
};

// One packet, its findings published (publish.h) from its start to its end.
void examine_packet(stream_state &s, const packet_in &packet);

// A datagram of the stream's flow (network.h), before its packets: the
// network figures, and the MDI delay factor of an interval it closes
// published.
void examine_datagram(stream_state &s, std::int64_t arrival_ns, bool rtp, const rtp_in &h, unsigned ts_packets);

// A run of length bytes that were not a sync byte, from offset on.
void sync_loss(stream_state &s, std::uint64_t offset, std::uint64_t length);

