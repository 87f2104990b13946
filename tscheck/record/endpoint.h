// Record layer: an IP address and UDP port, as the captures, the live
// socket and the network figures name a flow, compared and written out;
// and the one reader of the "ADDRESS:PORT" that --flow, --udp and
// --metrics are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>

struct ip_endpoint {
    std::uint8_t family;         // 4 or 6; 0 when not known
    std::uint8_t address[16];    // IPv4 in the first 4 bytes, network order
    std::uint16_t port;
};

// Family, address and port. Inline: the flow of a capture or feed is
// compared once a datagram.
inline bool same_endpoint(const ip_endpoint &a, const ip_endpoint &b)
{
    if (a.family != b.family || a.port != b.port)
        return false;
    // Sizes the compiler knows, so that neither comparison is a call.
    return a.family == 4 ? std::memcmp(a.address, b.address, 4) == 0
                         : std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// Room for the longest endpoint text, "[" IPv6 "]:" port, and its NUL.
constexpr std::size_t ENDPOINT_TEXT_SIZE = 56;

// "239.1.1.1:1234", "[ff3e::1234]:5000" (RFC 5952 form, as inet_ntop
// gives it), "-" for an endpoint of unknown family. Returns the length
// written, NUL not counted; writes "" and returns 0 when size is too small.
std::size_t format_endpoint(const ip_endpoint &e, char *text, std::size_t size);

// The one rule for "ADDRESS:PORT": a numeric IPv4 address (four decimal
// numbers), or a numeric IPv6 address in brackets (no zone); a colon; a
// port of one to five decimal digits, at most 65535. Port 0 ("any port") is
// taken only where the caller says so (the endpoint binds one); a flow or a
// feed has a port from 1 on. What is wrong is one of these, each with its
// one text (endpoint_problem_text).
enum endpoint_error : std::uint8_t {
    ENDPOINT_OK,
    ENDPOINT_EMPTY,               // "empty address"
    ENDPOINT_MISSING_ADDRESS,     // "missing address: WHOLE"
    ENDPOINT_NEEDS_BRACKETS,      // "IPv6 address needs brackets: WHOLE"
    ENDPOINT_MISSING_BRACKET,     // "missing ]: WHOLE"
    ENDPOINT_NOT_IPV4,            // "not a numeric IPv4 address: ADDRESS"
    ENDPOINT_NOT_IPV6,            // "not a numeric IPv6 address: ADDRESS"
    ENDPOINT_NO_PORT_AFTER_BRACKET,  // "expected :PORT after ]: WHOLE"
    ENDPOINT_MISSING_COLON,       // "missing :PORT: WHOLE"
    ENDPOINT_MISSING_PORT,        // "missing port: WHOLE"
    ENDPOINT_PORT_NOT_NUMBER,     // "port not a number: PORT"
    ENDPOINT_PORT_RANGE,          // "port out of range: PORT"
};

// What went wrong, and the part of the text it is about (the address or
// the port; the whole text for the others).
struct endpoint_problem {
    endpoint_error error;
    const char *part;
    std::size_t part_size;
};

// Whether the problem is in the port (the rest of the text was good).
constexpr bool endpoint_port_problem(endpoint_error e)
{
    return e == ENDPOINT_MISSING_PORT || e == ENDPOINT_PORT_NOT_NUMBER || e == ENDPOINT_PORT_RANGE;
}

// "ADDRESS:PORT" into e; port 0 only when port_zero. On failure e is left
// as it was and problem says why.
bool parse_endpoint(const char *text, bool port_zero, ip_endpoint &e, endpoint_problem &problem);

// A flow's endpoint (--flow): the rule above, port 1 to 65535.
bool parse_endpoint(const char *text, ip_endpoint &e);

// An address without a port, "10.0.0.9" or "[2001:db8::9]", the whole of
// [text, text + size); e.port is 0.
bool parse_endpoint_address(const char *text, std::size_t size, ip_endpoint &e, endpoint_problem &problem);

// The one-line reason of a problem, "port out of range: 70000", of the
// argument whole; cut to why_size.
void endpoint_problem_text(const endpoint_problem &problem, const char *whole, char *why, std::size_t why_size);

// The socket address of an endpoint (scope: an IPv6 link-local interface
// index, or 0), for the sockets that bind or send to one.
void endpoint_sockaddr(const ip_endpoint &e, unsigned scope, sockaddr_storage &s, socklen_t &size);
