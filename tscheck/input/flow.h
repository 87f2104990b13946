// Input layer, a source: the UDP datagrams of a capture or a socket, and
// the one flow among them that is the stream. A flow is a destination
// address and port; the first datagram whose payload is whole TS packets,
// raw or in RTP, selects it unless --flow named one. The flow's datagrams
// go to the network figures, their TS packets one by one to the checks,
// at offsets into the sequence of those packets; every other datagram and
// frame is only counted.
#pragma once

#include "endpoint.h"
#include "state.h"

#include <cstddef>
#include <cstdint>

struct flow_state {
    int link_type;
    bool forced;              // --flow: only this flow is the stream
    ip_endpoint wanted;
    bool selected;
    ip_endpoint flow;
    bool started;             // a first frame has come: its time is 0 for arrival_s
    std::int64_t first_time_ns;
    std::uint64_t frame;      // 1-based number of the last frame
    std::uint64_t ts_bytes;   // TS bytes of the flow so far: the next packet's offset

    // The TS packets of the datagram taken, not yet examined.
    const unsigned char *packets;
    std::size_t packet_count, next_packet;
    std::int64_t arrival_ns;
};

// wanted: --flow, or nullptr for the first flow of TS packets.
void flow_init(flow_state &f, int link_type, const ip_endpoint *wanted);

// Counts a frame (a capture record, a received datagram) with its time.
void flow_count_frame(flow_state &f, std::int64_t time_ns);

// A frame of the capture with its time stamp: decoded down to UDP, counted,
// and if it is a datagram of the stream, taken. True when it was taken: its
// packets are to be examined with flow_packets before the next frame.
bool flow_take_frame(stream_state &s, flow_state &f, const unsigned char *data, std::size_t captured,
                     std::size_t original, std::int64_t time_ns);

// A datagram as a socket hands it over, its frame counted.
bool flow_take_datagram(stream_state &s, flow_state &f, const ip_endpoint &destination,
                        const unsigned char *payload, std::size_t size, bool truncated, std::int64_t time_ns);

// Examines up to most packets of the datagram taken, in order; true while
// some are left for the next call.
bool flow_packets(stream_state &s, flow_state &f, std::size_t most);
