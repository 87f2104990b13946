// The programs' own formatters against std::snprintf of the printf formats
// whose bytes they must reproduce, over edge values and many random ones.
#include "header_line.h"
#include "print_pts.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

constexpr int RANDOM_VALUES = 300000;

// Expected clock text for v, counted in 90 kHz ticks: 90 make a millisecond, 90000 a second,
// 5400000 a minute and 324000000 an hour. For v = 5490000 the time part is 0:01:01.000. Hours are
// not wrapped.
std::string clock_oracle(std::uint64_t v)
{
    char s[96];
    // Width 9 includes the 0x prefix, so 1 gives 0x0000001, while 0 gets no prefix and prints as
    // nine zeros. Values from 0x10000000 up widen the field.
    int n = std::snprintf(s, sizeof s, "%#09lx", (unsigned long)v);
    n += std::snprintf(s + n, sizeof s - std::size_t(n), " %lu:%02d:%02d.%03d",
                       (unsigned long)(v / 324000000), (int)(v / 5400000 % 60), (int)(v / 90000 % 60),
                       (int)(v / 90 % 1000));
    return std::string(s, std::size_t(n));
}

std::string clock_ours(std::uint64_t v)
{
    // The string is built from the extent print_pts returns, so the comparison needs no
    // terminating null in line.
    char line[CLOCK_TEXT_MAX];
    return std::string(line, print_pts(line, v, 0));
}

TEST(formatter, clock_value_edges)
{
    // 0 loses its prefix, 0xFFFFFFF is the last value that fits the padded width, and 0x1FFFFFFFF
    // is the largest 33-bit value.
    std::vector<std::uint64_t> values = {0, 1, 89, 90, 0xF, 0x10, 0xFFFFFFF, 0x10000000, 0x1FFFFFFFF,
                                         0x200000000, ~std::uint64_t(0), std::uint64_t(1) << 63};
    for (int bit = 0; bit < 64; ++bit) {
        values.push_back(std::uint64_t(1) << bit);
        values.push_back((std::uint64_t(1) << bit) - 1);
    }
    // Values on both sides of each carry: 89999 must give .999 and 90000 must roll over to the
    // next second.
    for (std::uint64_t unit : {90ull, 90000ull, 5400000ull, 324000000ull})
        for (std::uint64_t k : {1ull, 59ull, 60ull, 999ull, 1000ull, 23ull, 24ull})
            values.insert(values.end(), {unit * k - 1, unit * k, unit * k + 1});
    for (std::uint64_t v : values)
        EXPECT_EQ(clock_ours(v), clock_oracle(v)) << v;
}

TEST(formatter, clock_value_random)
{
    // The fixed seed repeats the same sequence on every run, so a failing value can be reproduced.
    std::mt19937_64 rng(20261218);
    for (int i = 0; i < RANDOM_VALUES; ++i) {
        std::uint64_t v = rng();
        // Mostly 33-bit values, as the callers pass, then every width.
        v >>= (i % 4 == 0) ? rng() % 64 : 31;
        ASSERT_EQ(clock_ours(v), clock_oracle(v)) << v;
    }
}

TEST(formatter, pid_and_stream_id_alternate_hex)
{
    // 0x1FFF is the largest 13-bit PID. The last argument of put_alternate_hex matches the printf
    // width, which counts the prefix: at width 4, 1 gives 0x01 and 0 gives 0000; at width 2, 5
    // gives 0x5.
    for (unsigned v = 0; v <= 0x1FFF; ++v) {
        char ours[ALTERNATE_HEX_MAX], oracle[32];
        std::string o(ours, put_alternate_hex(ours, v, 4));
        std::snprintf(oracle, sizeof oracle, "%#04hx", (unsigned short)v);
        ASSERT_EQ(o, oracle) << v;
        if (v <= 0xFF) {
            std::string s(ours, put_alternate_hex(ours, v, 2));
            std::snprintf(oracle, sizeof oracle, "%#02hhx", (unsigned char)v);
            ASSERT_EQ(s, oracle) << v;
        }
    }
}

std::string header_oracle(const unsigned char *b, const std::uint64_t *position)
{
    // b starts at packet byte 1, after the sync byte, so the PID is the low five bits of b[0]
    // followed by b[1].
    unsigned short pid = (unsigned short)(((b[0] & 0x1F) << 8) | b[1]);
    const char *ca = (b[2] & 0x80) ? "CA" : "--";
    // Each flag word carries its own trailing space but PAYLOAD does not, so a line without
    // PAYLOAD has two spaces before the hex bytes.
    const char *tsei = (b[0] & 0x80) ? "TSEI " : "";
    const char *pusi = (b[0] & 0x40) ? "PUSI " : "";
    const char *prio = (b[0] & 0x20) ? "PRIO " : "";
    const char *adap = (b[2] & 0x20) ? "ADAP " : "";
    const char *payload = (b[2] & 0x10) ? "PAYLOAD" : "";
    char s[160];
    int n;
    if (position)
        n = std::snprintf(s, sizeof s, "%012lX %04hX %1X %s %s%s%s%s%s %02hX %02hX %02hX %02hX\n",
                          (unsigned long)*position, pid, b[2] & 0x0F, ca, tsei, pusi, prio, adap, payload,
                          (unsigned short)b[3], (unsigned short)b[4], (unsigned short)b[5],
                          (unsigned short)b[6]);
    else
        n = std::snprintf(s, sizeof s, "%04hX %1X %s %s%s%s%s%s %02hX %02hX %02hX %02hX\n", pid,
                          b[2] & 0x0F, ca, tsei, pusi, prio, adap, payload, (unsigned short)b[3],
                          (unsigned short)b[4], (unsigned short)b[5], (unsigned short)b[6]);
    return std::string(s, std::size_t(n));
}

// Every value of bytes 1 and 3 (so every PID high part, flag and continuity
// counter combination) with every low PID byte in turn, and the bytes after
// the header walking through all values.
TEST(formatter, header_line_every_flag_pid_and_counter)
{
    unsigned char b[HEADER_BLOCK_SIZE];
    char line[HEADER_LINE_MAX];
    for (unsigned b1 = 0; b1 < 256; ++b1)
        for (unsigned b3 = 0; b3 < 256; ++b3) {
            b[0] = (unsigned char)b1;
            // For a fixed b1, stepping b3 through 0 to 255 takes this byte through all 256 values,
            // since the sum wraps modulo 256.
            b[1] = (unsigned char)(b1 * 7 + b3);
            b[2] = (unsigned char)b3;
            // The offsets 192, 0, 64 and 128 (modulo 256) keep the four bytes different from each
            // other, so printing them in the wrong order would fail.
            for (int i = 3; i < 7; ++i)
                b[i] = (unsigned char)(b3 + 64 * i + b1);
            ASSERT_EQ(std::string(line, format_header_line(line, b)), header_oracle(b, nullptr))
                << b1 << " " << b3;
        }
}

TEST(formatter, header_line_with_positions)
{
    // Decodes to PID 0100, counter 0, PUSI ADAP PAYLOAD; only the position varies here.
    const unsigned char b[HEADER_BLOCK_SIZE] = {0x41, 0x00, 0x30, 0x07, 0x50, 0x00, 0x01};
    char line[HEADER_LINE_MAX];
    // Positions are padded to 12 digits, so 0xBC prints as 0000000000BC; 0x1000000000000 is the
    // first to need 13.
    std::vector<std::uint64_t> positions = {0, 0xBC, 0xFFFFFFFFFFFF, 0x1000000000000, 0xFFFFFFFFFFFFF,
                                            0x10000000000000, ~std::uint64_t(0)};
    for (int bit = 0; bit < 64; ++bit)
        positions.insert(positions.end(), {std::uint64_t(1) << bit, (std::uint64_t(1) << bit) - 1});
    std::mt19937_64 rng(188);
    // The random shift spreads the values over all bit lengths; unshifted ones would nearly all
    // print 15 or 16 digits.
    for (int i = 0; i < RANDOM_VALUES; ++i)
        positions.push_back(rng() >> (rng() % 64));
    for (std::uint64_t pos : positions)
        ASSERT_EQ(std::string(line, format_header_line(line, pos, b)), header_oracle(b, &pos)) << pos;
}

}  // namespace
