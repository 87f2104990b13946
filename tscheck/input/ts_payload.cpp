// Input layer: transport packets in a UDP payload, raw or in RTP.
#include "ts_payload.h"

namespace {

constexpr unsigned char SYNC = 0x47;
constexpr std::size_t RTP_HEADER = 12;
constexpr std::size_t RTP_EXTENSION_HEADER = 4;
constexpr unsigned RTP_VERSION = 2;

// Packets starting at offset and ending at end: whole packets only, unless
// the capture cut them, when the cut tail is dropped.
ts_payload packets_in(const unsigned char *payload, std::size_t offset, std::size_t end, bool truncated)
{
    ts_payload r{};
    std::size_t size = end - offset;
    if (size < TS_PAYLOAD_PACKET_SIZE || payload[offset] != SYNC) [[unlikely]]
        return r;
    // The remainder from the quotient, on the likely path: otherwise the
    // compiler took this for a cold path (inlined into the flow) and
    // divided with a 64-bit div for every datagram, the slowest
    // instruction of a capture's path.
    const std::size_t count = size / TS_PAYLOAD_PACKET_SIZE;
    if (!truncated && size != count * TS_PAYLOAD_PACKET_SIZE) [[unlikely]]
        return r;
    r.is_ts = true;
    r.packets = payload + offset;
    r.packet_count = count;
    return r;
}

std::uint16_t get16(const unsigned char *p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t get32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

ts_payload ts_payload_of(const unsigned char *payload, std::size_t size, bool truncated)
{
    if (payload == nullptr || size == 0)
        return ts_payload{};
    // A sync byte first is RTP version 1, never 2: the two cannot be mixed up.
    if (payload[0] == SYNC)
        return packets_in(payload, 0, size, truncated);
    if (size < RTP_HEADER || payload[0] >> 6 != RTP_VERSION)
        return ts_payload{};
    std::size_t offset = RTP_HEADER + 4 * std::size_t(payload[0] & 0x0F);
    if (payload[0] & 0x10) {
        if (offset + RTP_EXTENSION_HEADER > size)
            return ts_payload{};
        offset += RTP_EXTENSION_HEADER + 4 * std::size_t(get16(payload + offset + 2));
    }
    if (offset > size)
        return ts_payload{};
    std::size_t end = size;
    // The last byte counts the padding, itself included; a cut datagram
    // lost it.
    if ((payload[0] & 0x20) && !truncated) {
        std::size_t padding = payload[size - 1];
        if (padding == 0 || padding > end - offset)
            return ts_payload{};
        end -= padding;
    }
    ts_payload r = packets_in(payload, offset, end, truncated);
    if (!r.is_ts)
        return r;
    r.rtp = true;
    r.rtp_sequence_number = get16(payload + 2);
    r.rtp_timestamp = get32(payload + 4);
    r.rtp_ssrc = get32(payload + 8);
    return r;
}
