// Input layer: tells whether a UDP payload carries transport packets, sent
// raw or in RTP (RFC 3550), and where they start. Pure and allocation-free,
// like the frame decoder that hands it the payload.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t TS_PAYLOAD_PACKET_SIZE = 188;

struct ts_payload {
    bool is_ts;
    bool rtp;                             // the fields below it are valid
    std::uint16_t rtp_sequence_number;
    std::uint32_t rtp_timestamp;
    std::uint32_t rtp_ssrc;
    const unsigned char *packets;         // first TS packet (0x47); nullptr unless is_ts
    std::size_t packet_count;             // whole 188-byte packets
};

// truncated: the capture cut the payload (its snap length), so the payload
// is judged on what was captured: at least one whole packet, the cut tail
// dropped, RTP padding not looked for.
ts_payload ts_payload_of(const unsigned char *payload, std::size_t size, bool truncated);
