// Record layer: an IP address and UDP port, as the captures, the live
// socket and the network figures name a flow. A type only, so that every
// layer may use it.
#pragma once

#include <cstdint>

struct ip_endpoint {
    std::uint8_t family;         // 4 or 6; 0 when not known
    std::uint8_t address[16];    // IPv4 in the first 4 bytes, network order
    std::uint16_t port;
};
