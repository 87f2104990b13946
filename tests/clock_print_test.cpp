// print_pts on its own, for every kind of value, wider than 33 bits too.
#include "print_pts.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The text is cut to the length print_pts returns, not at a terminator, so a wrong count shows as
// a missing or extra character.
std::string printed(std::uint64_t value, int newline)
{
    char line[CLOCK_TEXT_MAX];
    return std::string(line, print_pts(line, value, newline));
}

struct clock_case {
    std::uint64_t value;
    const char *text;
};

// GoogleTest finds this by argument lookup and labels a failing parameter with its number, not
// with a dump of the struct's bytes.
void PrintTo(const clock_case &c, std::ostream *os) { *os << c.value; }

// Ticks of 90 kHz, cut to whole milliseconds and not rounded: 89 gives .000, 90 gives .001, and
// 329501070 / 90 = 3661123 ms gives 1:01:01.123. Hex is padded to seven digits and grows past
// that.
const clock_case CLOCK_CASES[] = {
    {0, "000000000 0:00:00.000"},
    {1, "0x0000001 0:00:00.000"},
    {89, "0x0000059 0:00:00.000"},
    {90, "0x000005a 0:00:00.001"},
    {90000, "0x0015f90 0:00:01.000"},
    {268435455, "0xfffffff 0:49:42.616"},
    {268435456, "0x10000000 0:49:42.616"},
    {323999999, "0x134fd8ff 0:59:59.999"},
    {324000000, "0x134fd900 1:00:00.000"},
    {329501070, "0x13a3c98e 1:01:01.123"},
    {7776000000, "0x1cf7c5800 24:00:00.000"},
    {8589934591, "0x1ffffffff 26:30:43.717"},
    {8589934592, "0x200000000 26:30:43.717"},
    {18446744073709551615u, "0xffffffffffffffff 56934395289:13:37.240"},
};

class clock_value : public testing::TestWithParam<clock_case> {};

TEST_P(clock_value, ends_line_with_flag)
{
    EXPECT_EQ(printed(GetParam().value, 1), std::string(GetParam().text) + "\n");
}

TEST_P(clock_value, continues_line_without_flag)
{
    EXPECT_EQ(printed(GetParam().value, 0), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(values, clock_value, testing::ValuesIn(CLOCK_CASES));

}  // namespace
