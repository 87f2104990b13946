// Input layer: see flow.h.
#include "flow.h"

#include "checks.h"
#include "events.h"
#include "link.h"
#include "network.h"
#include "packet.h"
#include "ts_payload.h"

void flow_init(flow_state &f, int link_type, const ip_endpoint *wanted)
{
    f = flow_state{};
    f.link_type = link_type;
    if (wanted) {
        f.forced = true;
        f.wanted = *wanted;
    }
}

bool flow_take_datagram(stream_state &s, flow_state &f, const ip_endpoint &destination,
                        const unsigned char *payload, std::size_t size, bool truncated, std::int64_t time_ns)
{
    network_state &n = s.network;
    if (truncated)
        ++n.truncated;
    bool ours = f.selected ? same_endpoint(destination, f.flow)
                           : !f.forced || same_endpoint(destination, f.wanted);
    ts_payload ts{};
    if (ours)
        ts = ts_payload_of(payload, size, truncated);
    // Port 0 is no port a sender can send to: never the stream.
    if (!f.selected && ours && ts.is_ts && destination.port != 0) {
        f.selected = true;
        f.flow = destination;
        s.flow = destination;
        // Datagrams of it before, without TS, were counted as another
        // flow's: they are this flow's frames without TS.
        n.other_frames += network_forget_flow(n, destination);
    }
    // Once selected, ours tells whether it is the flow: compared once.
    if (!f.selected || !ours) {
        network_other_flow(n, destination);
        return false;
    }
    if (!ts.is_ts) {
        ++n.other_frames;  // on the flow, but no TS: RTCP on the same port, say
        return false;
    }
    examine_datagram(s, time_ns, ts.rtp, rtp_in{ts.rtp_sequence_number, ts.rtp_timestamp, ts.rtp_ssrc},
                     unsigned(ts.packet_count));
    f.packets = ts.packets;
    f.packet_count = ts.packet_count;
    f.next_packet = 0;
    f.arrival_ns = time_ns;
    note_datagram(s, f.ts_bytes, f.frame, time_ns - f.first_time_ns);
    return true;
}

void flow_count_frame(flow_state &f, std::int64_t time_ns)
{
    ++f.frame;
    if (!f.started) {
        f.started = true;
        f.first_time_ns = time_ns;
    }
}

bool flow_take_frame(stream_state &s, flow_state &f, const unsigned char *data, std::size_t captured,
                     std::size_t original, std::int64_t time_ns)
{
    flow_count_frame(f, time_ns);
    network_state &n = s.network;
    udp_datagram d = decode_frame(f.link_type, data, captured);
    switch (d.kind) {
    case FRAME_FRAGMENT:
        ++n.fragments;
        return false;
    case FRAME_OTHER:
        if (captured < original)
            ++n.truncated;  // cut before its UDP header could be read
        else
            ++n.other_frames;
        return false;
    case FRAME_UDP:
        break;
    }
    return flow_take_datagram(s, f, d.destination, d.payload, d.payload_size, d.truncated, time_ns);
}

bool flow_packets(stream_state &s, flow_state &f, std::size_t most)
{
    // Kept in locals and written back once: examine_packet is out of sight,
    // so the compiler would otherwise store and reload f around each call.
    const std::size_t left = f.packet_count - f.next_packet;
    const std::size_t count = most < left ? most : left;
    const unsigned char *packet = f.packets + f.next_packet * TS_PACKET_SIZE;
    std::uint64_t offset = f.ts_bytes;
    const std::int64_t arrival = f.arrival_ns;
    // One stamp per datagram: only its first packet takes it.
    packet_in in{packet, offset, offset, true, arrival, f.next_packet > 0};
    for (std::size_t n = 0; n < count; ++n) {
        examine_packet(s, in);
        packet += TS_PACKET_SIZE;
        offset += TS_PACKET_SIZE;
        in = packet_in{packet, offset, offset, true, arrival, true};
    }
    f.next_packet += count;
    f.ts_bytes = offset;
    return f.next_packet < f.packet_count;
}
