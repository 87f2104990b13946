// Benchmark of the analysis layer's network figures (network.h): the cost
// of network_datagram per datagram, for an ordinary RTP feed and for the
// worst case of the MDI hulls (every datagram on a hull, which overflows
// and is put on the grid in every interval), and the size of the state.
#include "network.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

std::uint32_t next_random(std::uint64_t &state)
{
    state = state * 6364136223846793005u + 1442695040888963407u;
    return std::uint32_t(state >> 33);
}

// 7 TS packets every 1.316 ms (8 Mbit/s of TS) with up to 200 us of delay,
// and one datagram in 1000 lost.
void constant_feed(benchmark::State &state)
{
    auto n = std::make_unique<network_state>();
    network_reset(*n);
    std::uint64_t random = 1;
    std::int64_t slot_ns = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t seq = 0;
    for (auto _ : state) {
        const std::int64_t at = slot_ns + next_random(random) % 200'000;
        network_datagram(*n, at, true, rtp_in{seq, timestamp, 1}, 7);
        slot_ns += 1'316'000;
        timestamp += 118;
        seq = std::uint16_t(seq + (next_random(random) % 1000 == 0 ? 2 : 1));
    }
    benchmark::DoNotOptimize(n->mdi.df_ms_max);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["intervals"] = double(n->mdi.intervals);
}

// Gaps that grow within each interval of 8000 datagrams: every point is on
// the upper hull of its interval.
void worst_hull(benchmark::State &state)
{
    auto n = std::make_unique<network_state>();
    network_reset(*n);
    std::int64_t interval_ns = 0;
    std::int64_t at = 0;
    unsigned i = 0;
    for (auto _ : state) {
        network_datagram(*n, interval_ns + at, false, rtp_in{}, 7);
        at += 20 * (40 + std::int64_t(i));
        if (++i == 8000) {
            i = 0;
            at = 0;
            interval_ns += 1'000'000'000;
        }
    }
    benchmark::DoNotOptimize(n->mdi.df_ms_max);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    state.counters["intervals"] = double(n->mdi.intervals);
}

void other_flows(benchmark::State &state)
{
    auto n = std::make_unique<network_state>();
    network_reset(*n);
    ip_endpoint flows[OTHER_FLOWS_MAX + 1] = {};
    for (unsigned i = 0; i <= OTHER_FLOWS_MAX; ++i) {
        flows[i].family = 4;
        flows[i].address[3] = std::uint8_t(i);
        flows[i].port = std::uint16_t(5000 + i);
    }
    for (const ip_endpoint &f : flows)
        network_other_flow(*n, f);
    // The worst: a flow past the list, compared against all 64.
    for (auto _ : state)
        network_other_flow(*n, flows[OTHER_FLOWS_MAX]);
    benchmark::DoNotOptimize(n->other_flows_not_listed);
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(constant_feed);
BENCHMARK(worst_hull);
BENCHMARK(other_flows);

int main(int argc, char **argv)
{
    std::printf("sizeof(network_state): %zu bytes (%.1f KiB)\n", sizeof(network_state),
                double(sizeof(network_state)) / 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
