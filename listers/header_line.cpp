#include "header_line.h"

#include "packet.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

// The line is "PID CC CA|-- WORDS B4 B5 B6 B7\n" with upper-case hex digits
// padded with zeros; it is formed in a local array and written with one call,
// which costs a fraction of what a formatted-output call does per packet.

namespace {

constexpr char UPPER_HEX[] = "0123456789ABCDEF";

// "00" to "FF" for every byte value.
constexpr std::array<char, 512> HEX_PAIRS = [] {
    std::array<char, 512> t{};
    for (int i = 0; i < 256; ++i) {
        t[2 * i] = UPPER_HEX[i >> 4];
        t[2 * i + 1] = UPPER_HEX[i & 0xF];
    }
    return t;
}();

// The flag words run together in their fixed order, TSEI PUSI PRIO ADAP
// PAYLOAD, for every combination of the five bits (TSEI the highest).
struct flag_words {
    char text[32];
    std::size_t length;
};

constexpr std::array<flag_words, 32> FLAG_WORDS = [] {
    constexpr const char *words[] = {"TSEI ", "PUSI ", "PRIO ", "ADAP ", "PAYLOAD"};
    std::array<flag_words, 32> t{};
    for (int bits = 0; bits < 32; ++bits) {
        std::size_t n = 0;
        for (int w = 0; w < 5; ++w)
            if (bits & (0x10 >> w))
                for (const char *c = words[w]; *c; ++c)
                    t[bits].text[n++] = *c;
        t[bits].length = n;
    }
    return t;
}();

char *put_hex_pair(char *p, unsigned byte)
{
    std::memcpy(p, &HEX_PAIRS[2 * byte], 2);
    return p + 2;
}

char *put_line_body(char *p, const unsigned char *header)
{
    packet_header h = decode_packet_header(header);
    p = put_hex_pair(p, h.PID >> 8);
    p = put_hex_pair(p, h.PID & 0xFF);
    *p++ = ' ';
    *p++ = UPPER_HEX[h.continuity_counter];
    *p++ = ' ';
    std::memcpy(p, (h.transport_scrambling_control & TSC_SCRAMBLED) ? "CA " : "-- ", 3);
    p += 3;
    // adaptation_field_control's two bits are ADAP and PAYLOAD already.
    const flag_words &words =
        FLAG_WORDS[h.transport_error_indicator << 4 | h.payload_unit_start_indicator << 3 |
                   h.transport_priority << 2 | h.adaptation_field_control];
    std::memcpy(p, words.text, sizeof words.text);  // fixed size: one wide copy
    p += words.length;
    for (int i = 3; i < 7; ++i) {
        *p++ = ' ';
        p = put_hex_pair(p, header[i]);
    }
    *p++ = '\n';
    return p;
}

// At least 12 digits, more when the position needs them: never truncated.
char *put_position(char *p, std::uint64_t position)
{
    constexpr int MIN_DIGITS = 12;
    int digits = (std::bit_width(position) + 3) / 4;
    if (digits < MIN_DIGITS)
        digits = MIN_DIGITS;
    char all[16];
    for (int i = 0; i < 8; ++i)
        put_hex_pair(all + 2 * i, unsigned(position >> (56 - 8 * i)) & 0xFF);
    std::memcpy(p, all + 16 - digits, std::size_t(digits));
    p += digits;
    *p++ = ' ';
    return p;
}

}  // namespace

char *format_header_line(char *out, const unsigned char *header)
{
    return put_line_body(out, header);
}

char *format_header_line(char *out, std::uint64_t position, const unsigned char *header)
{
    return put_line_body(put_position(out, position), header);
}

void print_header_line(const unsigned char *header)
{
    char line[HEADER_LINE_MAX];
    fwrite_unlocked(line, 1, std::size_t(format_header_line(line, header) - line), stdout);
}

void print_header_line(std::uint64_t position, const unsigned char *header)
{
    char line[HEADER_LINE_MAX];
    fwrite_unlocked(line, 1, std::size_t(format_header_line(line, position, header) - line), stdout);
}
