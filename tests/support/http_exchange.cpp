/*
 * Makes one TCP exchange per call and keeps nothing between calls: it connects, writes the request
 * in one call, then gathers bytes until read returns 0 or fails.
 */
#include "http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

std::string http_exchange(std::uint16_t port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit holds for each read, so a slow but steady server can take longer.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        [[maybe_unused]] ssize_t n = write(fd, request.data(), request.size());
        char buf[65536];
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, std::size_t(got));
    }
    close(fd);
    return text;
}
