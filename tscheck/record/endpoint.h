// Record layer: an IP address and UDP port, as the captures, the live
// socket and the network figures name a flow, compared and written out.
#pragma once

#include <cstddef>
#include <cstdint>

struct ip_endpoint {
    std::uint8_t family;         // 4 or 6; 0 when not known
    std::uint8_t address[16];    // IPv4 in the first 4 bytes, network order
    std::uint16_t port;
};

// Family, address and port.
bool same_endpoint(const ip_endpoint &a, const ip_endpoint &b);

// Room for the longest endpoint text, "[" IPv6 "]:" port, and its NUL.
constexpr std::size_t ENDPOINT_TEXT_SIZE = 56;

// "239.1.1.1:1234", "[ff3e::1234]:5000" (RFC 5952 form, as inet_ntop
// gives it), "-" for an endpoint of unknown family. Returns the length
// written, NUL not counted; writes "" and returns 0 when size is too small.
std::size_t format_endpoint(const ip_endpoint &e, char *text, std::size_t size);
