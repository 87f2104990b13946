// A run of more than 2^31 skipped bytes: the dots and the positions after
// it stay exact.
#include "run_program.h"
#include "ts_build.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Feeds 2^31 + 5 zero bytes and then one packet to run_program from a callback, and tallies the
// output as it comes, so the test holds neither in memory whole.
TEST(long_run, past_2_pow_31_skipped_bytes)
{
    const std::uint64_t skipped = (std::uint64_t(1) << 31) + 5;
    packet_fields f;
    f.pid = 0x100;
    const bytes packet = make_packet(f);

    std::uint64_t produced = 0;
    run_options o;
    o.source = [&](char *buf, std::size_t cap) -> std::size_t {
        if (produced < skipped) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(cap, skipped - produced));
            std::memset(buf, 0, n);
            produced += n;
            return n;
        }
        // The min above ends the zeros exactly at skipped, so this matches once; the packet then
        // moves produced past it and the next call returns 0.
        if (produced == skipped) {
            packet.copy(buf, packet.size());
            produced += packet.size();
            return packet.size();
        }
        return 0;
    };
    std::uint64_t dots = 0;
    std::string rest;  // everything after the dots
    o.sink = [&](const char *data, std::size_t size) {
        std::size_t i = 0;
        // After the first other byte, a dot goes into rest and fails the comparison.
        if (rest.empty())
            while (i < size && data[i] == '.')
                ++i, ++dots;
        if (rest.size() < 4096)
            rest.append(data + i, size - i);
    };
    run_result r = run_program(HDRLISTPOS, "", o);
    // A last partial ten counts too: 2147483653 bytes (0x80000005) give 214748366 dots.
    EXPECT_EQ(dots, (skipped + 9) / 10);
    EXPECT_EQ(rest, "\n000080000005 0100 0 -- PAYLOAD FF FF FF FF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

}  // namespace
