// Record layer: the one clock reading of tscheck, in nanoseconds:
// CLOCK_MONOTONIC for the waits of its loop, CLOCK_REALTIME where a time of
// day is meant (the arrival of a datagram the kernel did not stamp).
#pragma once

#include <cstdint>
#include <ctime>

inline std::int64_t clock_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
