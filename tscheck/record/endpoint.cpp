// Record layer: see endpoint.h.
#include "endpoint.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

constexpr std::size_t PORT_DIGITS_MAX = 5;
constexpr std::uint32_t PORT_MAX = 65535;

// Returns false so that a parser can record the problem and leave in one statement. part points
// into the caller's text and is not copied, so that text must outlive the problem; a null part
// makes endpoint_problem_text quote the whole argument instead. The parsers write problem only
// through here, so it stays untouched on success.
bool fail(endpoint_problem &problem, endpoint_error error, const char *part = nullptr, std::size_t size = 0)
{
    problem = endpoint_problem{error, part, size};
    return false;
}

bool parse_port(const char *text, bool port_zero, std::uint16_t &port, endpoint_problem &problem)
{
    std::size_t n = std::strlen(text);
    if (n == 0)
        return fail(problem, ENDPOINT_MISSING_PORT);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Every character is checked before the range, so "123456x" is reported as not a number.
        // Only the first five digits are added up, which keeps value at 99999 or less however long
        // the text is.
        if (text[i] < '0' || text[i] > '9')
            return fail(problem, ENDPOINT_PORT_NOT_NUMBER, text, n);
        if (i < PORT_DIGITS_MAX)
            value = value * 10 + std::uint32_t(text[i] - '0');
    }
    // The length counts as well as the value: "00080" is port 80, but "000080" has six digits and
    // is out of range.
    if (n > PORT_DIGITS_MAX || value > PORT_MAX || (value == 0 && !port_zero))
        return fail(problem, ENDPOINT_PORT_RANGE, text, n);
    port = std::uint16_t(value);
    return true;
}

// The address of [text, text + size), IPv6 when it was in brackets.
bool parse_numeric(const char *text, std::size_t size, bool bracketed, ip_endpoint &e, endpoint_problem &problem)
{
    char address[INET6_ADDRSTRLEN + 1];
    endpoint_error error = bracketed ? ENDPOINT_NOT_IPV6 : ENDPOINT_NOT_IPV4;
    if (size == 0)
        return fail(problem, ENDPOINT_MISSING_ADDRESS);
    // Checked before inet_pton so that an IPv6 address without brackets gets its own message
    // rather than the one for a bad IPv4 address.
    if (!bracketed && std::memchr(text, ':', size) != nullptr)
        return fail(problem, ENDPOINT_NEEDS_BRACKETS);
    // Leaves room for the NUL that inet_pton needs, since text is a slice that may run on into "]"
    // or the port.
    if (size >= sizeof address)
        return fail(problem, error, text, size);
    std::memcpy(address, text, size);
    address[size] = '\0';
    // Built apart and assigned at the end, so a failure leaves e as it was. Starting from zero
    // also clears the port and, for IPv4, the last 12 address bytes.
    ip_endpoint r{};
    if (inet_pton(bracketed ? AF_INET6 : AF_INET, address, r.address) != 1)
        return fail(problem, error, text, size);
    r.family = bracketed ? 6 : 4;
    e = r;
    return true;
}

}  // namespace

std::size_t format_endpoint(const ip_endpoint &e, char *text, std::size_t size)
{
    char address[INET6_ADDRSTRLEN];
    char line[ENDPOINT_TEXT_SIZE];
    int length;
    if (e.family == 4 && inet_ntop(AF_INET, e.address, address, sizeof address))
        length = std::snprintf(line, sizeof line, "%s:%u", address, unsigned(e.port));
    else if (e.family == 6 && inet_ntop(AF_INET6, e.address, address, sizeof address))
        length = std::snprintf(line, sizeof line, "[%s]:%u", address, unsigned(e.port));
    else
        length = std::snprintf(line, sizeof line, "-");
    if (length < 0 || std::size_t(length) >= size) {
        if (size > 0)
            text[0] = '\0';
        return 0;
    }
    std::memcpy(text, line, std::size_t(length) + 1);
    return std::size_t(length);
}

bool parse_endpoint_address(const char *text, std::size_t size, ip_endpoint &e, endpoint_problem &problem)
{
    if (size >= 2 && text[0] == '[' && text[size - 1] == ']')
        return parse_numeric(text + 1, size - 2, true, e, problem);
    // Reached when the closing bracket is not the last character, and for a lone "[", which the
    // size test above keeps from matching itself as both brackets.
    if (size >= 1 && text[0] == '[')
        return fail(problem, ENDPOINT_MISSING_BRACKET);
    return parse_numeric(text, size, false, e, problem);
}

bool parse_endpoint(const char *text, bool port_zero, ip_endpoint &e, endpoint_problem &problem)
{
    if (text == nullptr || *text == '\0')
        return fail(problem, ENDPOINT_EMPTY);
    ip_endpoint r{};
    const char *port;
    if (*text == '[') {
        const char *close = std::strchr(text, ']');
        if (close == nullptr)
            return fail(problem, ENDPOINT_MISSING_BRACKET);
        // If "]" ends the text, close[1] is the NUL and fails here, so close + 2 below is at most
        // the terminator, which parse_port reports as a missing port.
        if (close[1] != ':')
            return fail(problem, ENDPOINT_NO_PORT_AFTER_BRACKET);
        if (!parse_numeric(text + 1, std::size_t(close - text - 1), true, r, problem))
            return false;
        port = close + 2;
    } else {
        // The last colon: an IPv6 address without brackets is then told as
        // such, not as a bad IPv4 address.
        const char *colon = std::strrchr(text, ':');
        if (colon == nullptr)
            return fail(problem, ENDPOINT_MISSING_COLON);
        // For "::1:80" the last colon leaves "::1", whose own colons give the message about
        // brackets; for ":80" it leaves nothing, a missing address.
        if (!parse_numeric(text, std::size_t(colon - text), false, r, problem))
            return false;
        port = colon + 1;
    }
    // Comes after the address, because parse_numeric overwrites all of r, port included. It also
    // means that a port problem implies a good address.
    if (!parse_port(port, port_zero, r.port, problem))
        return false;
    e = r;
    return true;
}

bool parse_endpoint(const char *text, ip_endpoint &e)
{
    endpoint_problem unused;
    return parse_endpoint(text, false, e, unused);
}

void endpoint_problem_text(const endpoint_problem &problem, const char *whole, char *why, std::size_t why_size)
{
    if (why == nullptr || why_size == 0)
        return;
    const char *text = "";
    switch (problem.error) {
    case ENDPOINT_OK: text = "no problem"; break;
    case ENDPOINT_EMPTY: text = "empty address"; break;
    case ENDPOINT_MISSING_ADDRESS: text = "missing address"; break;
    case ENDPOINT_NEEDS_BRACKETS: text = "IPv6 address needs brackets"; break;
    case ENDPOINT_MISSING_BRACKET: text = "missing ]"; break;
    case ENDPOINT_NOT_IPV4: text = "not a numeric IPv4 address"; break;
    case ENDPOINT_NOT_IPV6: text = "not a numeric IPv6 address"; break;
    case ENDPOINT_NO_PORT_AFTER_BRACKET: text = "expected :PORT after ]"; break;
    case ENDPOINT_MISSING_COLON: text = "missing :PORT"; break;
    case ENDPOINT_MISSING_PORT: text = "missing port"; break;
    case ENDPOINT_PORT_NOT_NUMBER: text = "port not a number"; break;
    case ENDPOINT_PORT_RANGE: text = "port out of range"; break;
    }
    // These two have nothing to quote. The others quote part by its size, as an address slice has
    // no NUL of its own, or else the whole argument.
    if (problem.error == ENDPOINT_OK || problem.error == ENDPOINT_EMPTY)
        std::snprintf(why, why_size, "%s", text);
    else if (problem.part)
        std::snprintf(why, why_size, "%s: %.*s", text, int(problem.part_size), problem.part);
    else
        std::snprintf(why, why_size, "%s: %s", text, whole ? whole : "");
}

void endpoint_sockaddr(const ip_endpoint &e, unsigned scope, sockaddr_storage &s, socklen_t &size)
{
    // Zeroes the fields not set below, such as the IPv6 flow information. The port is converted to
    // network order; the address is already in it and is copied as it stands.
    std::memset(&s, 0, sizeof s);
    if (e.family == 6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(e.port);
        std::memcpy(&a->sin6_addr, e.address, 16);
        a->sin6_scope_id = scope;
        // The size of the family's own structure, not of sockaddr_storage, is what the socket
        // calls are to be given.
        size = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(e.port);
        std::memcpy(&a->sin_addr, e.address, 4);
        size = sizeof *a;
    }
}
