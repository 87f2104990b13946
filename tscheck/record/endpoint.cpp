// Record layer: see endpoint.h.
#include "endpoint.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

bool same_endpoint(const ip_endpoint &a, const ip_endpoint &b)
{
    if (a.family != b.family || a.port != b.port)
        return false;
    return std::memcmp(a.address, b.address, a.family == 4 ? 4 : sizeof a.address) == 0;
}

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
