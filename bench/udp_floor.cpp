// Benchmark (input layer): the floor of tscheck --udp. Receives on
// 127.0.0.1:PORT through the live UDP source (recvmmsg, batches of 64,
// SO_RCVBUF 8 MiB) and only counts, so that what the probe costs above
// this is its analysis.
//   udp_floor PORT SECONDS
// Stops SECONDS after the start, or 1 s after the last datagram once some
// came; prints "datagrams N drops N cpu_seconds X" (getrusage).
#include "udp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/resource.h>

namespace {

constexpr std::int64_t QUIET_NS = 1000000000;  // the feed has stopped

std::int64_t monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double cpu_seconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: udp_floor PORT SECONDS\n");
        return 2;
    }
    char argument[32];
    std::snprintf(argument, sizeof argument, "127.0.0.1:%s", argv[1]);
    char *end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    udp_target target;
    char why[160];
    if (!parse_udp_target(argument, target, why, sizeof why) || *end != '\0' || !(seconds > 0)) {
        std::fprintf(stderr, "udp_floor: %s\n", *end != '\0' || !(seconds > 0) ? "bad SECONDS" : why);
        return 2;
    }
    udp_source u;
    if (!udp_open(u, target, UDP_RECEIVE_BUFFER_DEFAULT, why, sizeof why)) {
        std::fprintf(stderr, "udp_floor: %s\n", why);
        return 1;
    }
    u.without_sources = true;  // as tscheck reads it
    std::fprintf(stderr, "udp_floor: %s receive_buffer %d\n", argument, u.receive_buffer);

    static udp_datagram_in in[UDP_BATCH];
    std::uint64_t datagrams = 0;
    const std::int64_t stop = monotonic_ns() + std::int64_t(seconds * 1e9);
    std::int64_t last = -1;
    for (;;) {
        const std::int64_t now = monotonic_ns();
        if (now >= stop || (last >= 0 && now - last >= QUIET_NS))
            break;
        pollfd p{u.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int n;
        while ((n = udp_receive(u, in)) > 0) {
            datagrams += std::uint64_t(n);
            if (n < int(UDP_BATCH))
                break;  // the queue is empty: back to poll
        }
        if (n < 0) {
            std::fprintf(stderr, "udp_floor: recvmmsg: %s\n", std::strerror(errno));
            return 1;
        }
        last = monotonic_ns();
    }
    udp_read_drops(u);
    std::printf("datagrams %llu drops %llu cpu_seconds %.3f\n", static_cast<unsigned long long>(datagrams),
                static_cast<unsigned long long>(u.receive_drops), cpu_seconds());
    udp_close(u);
    return 0;
}
