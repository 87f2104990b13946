// libFuzzer target (tests): the text decoder of tscheck's service
// information on the fuzzer's bytes. The first byte picks the room for the
// output and the table of text without a selector (ISO6937, or UTF-8 as
// --charset UTF-8 makes it); the rest is the string as a descriptor holds
// it, selector byte and all.
//
// Checked on every input: the output is NUL-terminated within its room,
// well-formed UTF-8 (by the checker of the tests, not tscheck's own) with
// no NUL and no control code of 0x80 to 0x9F left in it; a string that
// fits whole with room to spare is not said to be cut; the same bytes
// decode the same again (no state carried from one string to the next).
#include "si_text.h"
#include "utf8_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t ROOMS[8] = {1, 2, 3, 4, 7, 16, 64, 256};

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_si_text: %s\n", what);
        std::abort();
    }
}

struct tables {
    text_tables iso6937, utf8;
    tables()
    {
        check(text_tables_open(iso6937, "ISO6937"), "ISO6937 opens");
        check(text_tables_open(utf8, "UTF-8"), "UTF-8 opens");
    }
};

// No U+0080 to U+009F (C2 80 to C2 9F) and none of U+E080 to U+E09F
// (EE 82 80 to EE 82 9F): the control codes are applied, never shown.
bool has_control_code(std::string_view s)
{
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        if (a == 0xC2 && b >= 0x80 && b <= 0x9F)
            return true;
        if (a == 0xEE && b == 0x82 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) <= 0x9F)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static tables t;
    if (size == 0)
        return 0;
    const std::size_t room = ROOMS[data[0] & 7];
    text_tables &with = (data[0] & 8) ? t.utf8 : t.iso6937;
    const unsigned char *in = data + 1;
    const std::size_t in_size = size - 1;

    char out[256 + 1];
    std::memset(out, 'x', sizeof out);
    bool whole = decode_si_text(with, in, in_size, out, room);
    check(std::memchr(out, '\0', room) != nullptr, "the output ends within its room");
    check(out[room] == 'x', "nothing written past the room");
    std::string_view text(out, std::strlen(out));
    check(utf8_valid(text), "the output is well-formed UTF-8");
    check(!has_control_code(text), "no control code is left in the output");
    if (in_size <= SI_TEXT_IN_MAX && room == 256 && text.size() < 255 - 3)
        check(whole, "a string with room to spare is not cut");

    char again[256 + 1];
    bool whole_again = decode_si_text(with, in, in_size, again, room);
    check(whole == whole_again && std::strcmp(out, again) == 0, "the same bytes decode the same again");
    return 0;
}
