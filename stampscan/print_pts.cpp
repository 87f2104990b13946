/*
 * Formats clock values as text at the caller's pointer, mostly by table lookup, with no
 * terminating NUL. Each function returns the new end, which print_pts threads through the hex,
 * hour and two-digit steps. The caller must supply enough room, since no limit is passed in.
 */
#include "print_pts.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace {

constexpr char LOWER_HEX[] = "0123456789abcdef";

// "00" to "ff" for every byte value.
constexpr std::array<char, 512> HEX_PAIRS = [] {
    std::array<char, 512> t{};
    for (int i = 0; i < 256; ++i) {
        t[2 * i] = LOWER_HEX[i >> 4];
        t[2 * i + 1] = LOWER_HEX[i & 0xF];
    }
    return t;
}();

// "00" to "99".
constexpr std::array<char, 200> DECIMAL_PAIRS = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = char('0' + i / 10);
        t[2 * i + 1] = char('0' + i % 10);
    }
    return t;
}();

// v must be below 100, where the table ends.
char *put_two_digits(char *p, unsigned v)
{
    std::memcpy(p, &DECIMAL_PAIRS[2 * v], 2);
    return p + 2;
}

}  // namespace

char *put_alternate_hex(char *p, std::uint64_t value, int width)
{
    if (value == 0) {
        do
            *p++ = '0';
        while (--width > 0);
        return p;
    }
    // Bits rounded up to hex digits: 90000 has 17 bits, so 5 digits and, at width 9, two fill
    // zeros: 0x0015f90.
    int digits = (std::bit_width(value) + 3) / 4;
    *p++ = '0';
    *p++ = 'x';
    for (int fill = width - 2 - digits; fill > 0; --fill)
        *p++ = '0';
    // An odd leading digit goes out alone, so the pair loop ends exactly at 0.
    if (digits & 1)
        *p++ = LOWER_HEX[(value >> (4 * --digits)) & 0xF];
    while (digits > 0) {
        digits -= 2;
        std::memcpy(p, &HEX_PAIRS[2 * ((value >> (4 * digits)) & 0xFF)], 2);
        p += 2;
    }
    return p;
}

char *print_pts(char *p, std::uint64_t value, int newline)
{
    constexpr int HEX_WIDTH = 9;
    p = put_alternate_hex(p, value, HEX_WIDTH);
    *p++ = ' ';
    // 20 characters hold any 64-bit decimal, so to_chars cannot fail here.
    p = std::to_chars(p, p + 20, value / TICKS_PER_HOUR).ptr;
    *p++ = ':';
    p = put_two_digits(p, unsigned(value / TICKS_PER_MINUTE % 60));
    *p++ = ':';
    p = put_two_digits(p, unsigned(value / TICKS_PER_SECOND % 60));
    *p++ = '.';
    unsigned ms = unsigned(value / TICKS_PER_MILLISECOND % 1000);
    *p++ = char('0' + ms / 100);
    p = put_two_digits(p, ms % 100);
    if (newline)
        *p++ = '\n';
    return p;
}
