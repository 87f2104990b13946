// Benchmark (input layer): the floor of tscheck --feeds. Receives on
// 127.0.0.1:PORT up to PORT+COUNT-1 through the live UDP source (recvmmsg,
// batches of 64, SO_RCVBUF 8 MiB) and only counts, in one of two ways:
//   datagram  poll on every socket and read what is ready, woken by each
//             datagram, as a receiver per feed would be;
//   tick      sleep TICK_MS, then read every socket until it is empty, as
//             tscheck --feeds does (the kernel stamps each datagram, so
//             nothing is lost by the wait).
//   fleet_floor PORT COUNT SECONDS datagram|tick [TICK_MS]
// Stops SECONDS after the start, or 1 s after the last datagram once some
// came; prints "datagrams N drops N cpu_seconds X".
#include "udp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr std::int64_t QUIET_NS = 1000000000;  // the feeds have stopped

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

udp_datagram_in in[UDP_BATCH];

// The socket down to empty (a batch that is not full): the datagrams
// read, or -1 on an error.
long long drain(udp_source &u)
{
    long long got = 0;
    int n;
    while ((n = udp_receive(u, in)) > 0) {
        got += n;
        if (n < int(UDP_BATCH))
            break;  // the queue is empty, as tscheck takes it
    }
    return n < 0 ? -1 : got;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: fleet_floor PORT COUNT SECONDS datagram|tick [TICK_MS]\n");
        return 2;
    }
    const long first_port = std::strtol(argv[1], nullptr, 10);
    const long count = std::strtol(argv[2], nullptr, 10);
    const double seconds = std::strtod(argv[3], nullptr);
    const bool tick = std::strcmp(argv[4], "tick") == 0;
    const long tick_ms = argc == 6 ? std::strtol(argv[5], nullptr, 10) : 10;
    if (first_port <= 0 || count <= 0 || first_port + count > 65536 || !(seconds > 0) ||
        (!tick && std::strcmp(argv[4], "datagram") != 0) || tick_ms < 1 || tick_ms > 1000) {
        std::fprintf(stderr, "fleet_floor: bad arguments\n");
        return 2;
    }
    std::vector<udp_source> sockets(static_cast<std::size_t>(count));
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        char argument[32], why[160];
        std::snprintf(argument, sizeof argument, "127.0.0.1:%ld", first_port + i);
        udp_target target;
        if (!parse_udp_target(argument, target, why, sizeof why) ||
            !udp_open(sockets[std::size_t(i)], target, UDP_RECEIVE_BUFFER_DEFAULT, why, sizeof why)) {
            std::fprintf(stderr, "fleet_floor: %s\n", why);
            return 1;
        }
        sockets[std::size_t(i)].without_sources = true;  // as tscheck reads them
        fds[std::size_t(i)] = pollfd{sockets[std::size_t(i)].fd, POLLIN, 0};
    }
    unsigned long long datagrams = 0;
    const std::int64_t stop = monotonic_ns() + std::int64_t(seconds * 1e9);
    std::int64_t last = -1;
    for (;;) {
        const std::int64_t now = monotonic_ns();
        if (now >= stop || (last >= 0 && now - last >= QUIET_NS))
            break;
        if (tick) {
            timespec pause{0, tick_ms * 1000000};
            nanosleep(&pause, nullptr);
        } else if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        unsigned long long before = datagrams;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!tick && !fds[i].revents)
                continue;
            long long got = drain(sockets[i]);
            if (got < 0) {
                std::fprintf(stderr, "fleet_floor: recvmmsg: %s\n", std::strerror(errno));
                return 1;
            }
            datagrams += static_cast<unsigned long long>(got);
        }
        if (datagrams != before)
            last = monotonic_ns();
    }
    unsigned long long drops = 0;
    for (udp_source &u : sockets) {
        udp_read_drops(u);
        drops += u.receive_drops;
        udp_close(u);
    }
    std::printf("datagrams %llu drops %llu cpu_seconds %.3f\n", datagrams, drops, cpu_seconds());
    return 0;
}
