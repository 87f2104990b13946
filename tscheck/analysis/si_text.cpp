// Analysis layer: see si_text.h.
#include "si_text.h"

#include <cerrno>
#include <cstring>

namespace {

const iconv_t NO_TABLE = reinterpret_cast<iconv_t>(-1);  // the C library lacks it
const iconv_t NOT_OPENED = nullptr;  // no string needed it yet

// The C library's names of the tables, in the order of text_table.
constexpr const char *TABLE_NAMES[TEXT_TABLE_COUNT] = {
    "ISO6937",     "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4",  "ISO-8859-5",
    "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11",
    "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "UCS-2BE",     "EUC-KR",      "GB2312",
    "BIG5",        "UTF-8",
};

constexpr int NO_SELECTOR = -1;  // a reserved selector: the text cannot be read

// 0x01 to 0x0B: ISO/IEC 8859-5 to 15 (there is no 8859-12).
constexpr int SHORT_SELECTORS[] = {
    NO_SELECTOR, TEXT_8859_5, TEXT_8859_6, TEXT_8859_7, TEXT_8859_8, TEXT_8859_9, TEXT_8859_10,
    TEXT_8859_11, NO_SELECTOR, TEXT_8859_13, TEXT_8859_14, TEXT_8859_15,
};
// 0x10 0x00 N: ISO/IEC 8859-N.
constexpr int LONG_SELECTORS[16] = {
    NO_SELECTOR, TEXT_8859_1, TEXT_8859_2, TEXT_8859_3, TEXT_8859_4, TEXT_8859_5, TEXT_8859_6,
    TEXT_8859_7, TEXT_8859_8, TEXT_8859_9, TEXT_8859_10, TEXT_8859_11, NO_SELECTOR,
    TEXT_8859_13, TEXT_8859_14, TEXT_8859_15,
};

constexpr unsigned char REPLACEMENT[] = {0xEF, 0xBF, 0xBD};  // U+FFFD
constexpr std::size_t CONVERTED_MAX = 4 * SI_TEXT_IN_MAX + 8;

// The table that the first bytes select, and how many bytes select it.
int table_of(const unsigned char *in, std::size_t size, std::size_t &skip)
{
    skip = 0;
    if (size == 0 || in[0] >= 0x20)
        return TEXT_DEFAULT;
    skip = 1;
    if (in[0] < sizeof SHORT_SELECTORS / sizeof SHORT_SELECTORS[0])
        return SHORT_SELECTORS[in[0]];
    switch (in[0]) {
    case 0x10:
        if (size < 3 || in[1] != 0x00 || in[2] > 0x0F)
            return NO_SELECTOR;
        skip = 3;
        return LONG_SELECTORS[in[2]];
    case 0x11: return TEXT_UCS2;
    case 0x12: return TEXT_KSX1001;
    case 0x13: return TEXT_GB2312;
    case 0x14: return TEXT_BIG5;
    case 0x15: return TEXT_UTF8;
    default: return NO_SELECTOR;  // 0x0C to 0x0F, 0x16 to 0x1F
    }
}

// In KS X 1001 and GB 2312 a byte of 0x80 to 0x9F is never part of a
// character: it is a control code, which the C library would refuse.
bool control_bytes_apart(int table) { return table == TEXT_KSX1001 || table == TEXT_GB2312; }

// Converts in into out with cd; what cannot be converted becomes U+FFFD.
// Returns the bytes written; whole turns false when out had no room.
std::size_t convert(iconv_t cd, std::size_t unit, const unsigned char *in, std::size_t size,
                    unsigned char *out, std::size_t out_size, bool &whole)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *from = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
    char *to = reinterpret_cast<char *>(out);
    std::size_t from_left = size, to_left = out_size;
    while (from_left > 0) {
        if (iconv(cd, &from, &from_left, &to, &to_left) != std::size_t(-1))
            break;
        if (errno == E2BIG || to_left < sizeof REPLACEMENT) {
            whole = false;
            break;
        }
        // EILSEQ: one unit that cannot be converted; EINVAL: a character
        // cut off by the end of the string.
        std::memcpy(to, REPLACEMENT, sizeof REPLACEMENT);
        to += sizeof REPLACEMENT;
        to_left -= sizeof REPLACEMENT;
        std::size_t skip = errno == EINVAL ? from_left : (from_left < unit ? from_left : unit);
        from += skip;
        from_left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv(cd, nullptr, nullptr, &to, &to_left);  // the end of a stateful encoding
    return out_size - to_left;
}

// The length of the valid UTF-8 sequence at p (at most n bytes) and its
// code point; 0 when it is not one: overlong, a surrogate, past U+10FFFF.
std::size_t utf8_sequence(const unsigned char *p, std::size_t n, std::uint32_t &code)
{
    std::size_t length;
    std::uint32_t min;
    if (p[0] < 0x80) {
        code = p[0];
        return 1;
    } else if ((p[0] & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = p[0] & 0x1Fu;
    } else if ((p[0] & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = p[0] & 0x0Fu;
    } else if ((p[0] & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = p[0] & 0x07u;
    } else {
        return 0;
    }
    if (n < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (p[i] & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// The control codes of Annex A: 0x80 to 0x9F in one-byte tables (as the
// C library gives them, U+0080 to U+009F) and 0xE080 to 0xE09F in two-byte
// ones.
bool is_control_code(std::uint32_t code)
{
    return (code >= 0x80 && code <= 0x9F) || (code >= 0xE080 && code <= 0xE09F);
}

// Copies the converted bytes into out as valid UTF-8, with the control
// codes applied; false when out had no room for all of it.
bool finish_text(const unsigned char *p, std::size_t n, char *out, std::size_t out_size)
{
    std::size_t length = 0, room = out_size - 1;
    bool whole = true;
    for (std::size_t at = 0; at < n;) {
        std::uint32_t code = 0;
        std::size_t k = utf8_sequence(p + at, n - at, code);
        const unsigned char *put = p + at;
        std::size_t put_size = k;
        if (k == 0 || code == 0) {  // not UTF-8, or a NUL, which is no text
            put = REPLACEMENT;
            put_size = sizeof REPLACEMENT;
            k = k ? k : 1;
        } else if (is_control_code(code)) {
            put = reinterpret_cast<const unsigned char *>(" ");
            put_size = (code & 0xFF) == 0x8A ? 1 : 0;  // CR/LF: a space; the rest dropped
        }
        at += k;
        if (length + put_size > room) {
            whole = false;
            break;
        }
        std::memcpy(out + length, put, put_size);
        length += put_size;
    }
    out[length] = '\0';
    return whole;
}

// The conversion of a table, opened on the first string that needs it:
// then it stays open, or stays NO_TABLE when the C library lacks it.
iconv_t conversion(text_tables &t, int table)
{
    iconv_t &cd = t.to_utf8[table];
    if (cd == NOT_OPENED) {
        cd = iconv_open("UTF-8", TABLE_NAMES[table]);
        ++t.opens;
    }
    return cd;
}

}  // namespace

bool text_tables_open(text_tables &t, const char *default_charset)
{
    for (iconv_t &cd : t.to_utf8)
        cd = NOT_OPENED;
    t.opens = 0;
    return !default_charset || text_tables_set_default(t, default_charset);
}

bool text_tables_set_default(text_tables &t, const char *charset)
{
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == NO_TABLE)
        return false;
    iconv_t &was = t.to_utf8[TEXT_DEFAULT];
    if (was != NO_TABLE && was != NOT_OPENED)
        iconv_close(was);
    was = cd;
    ++t.opens;
    return true;
}

void text_tables_close(text_tables &t)
{
    for (iconv_t &cd : t.to_utf8) {
        if (cd != NO_TABLE && cd != NOT_OPENED)
            iconv_close(cd);
        cd = NOT_OPENED;
    }
}

bool decode_si_text(text_tables &t, const unsigned char *in, std::size_t size, char *out,
                    std::size_t out_size)
{
    if (out_size == 0)
        return false;
    bool whole = size <= SI_TEXT_IN_MAX;
    size = whole ? size : SI_TEXT_IN_MAX;
    std::size_t skip;
    int table = table_of(in, size, skip);
    unsigned char converted[CONVERTED_MAX];
    std::size_t n;
    iconv_t cd = table == NO_SELECTOR ? NO_TABLE : conversion(t, table);
    if (cd == NO_TABLE) {
        std::memcpy(converted, REPLACEMENT, sizeof REPLACEMENT);
        n = sizeof REPLACEMENT;
    } else {
        unsigned char text[SI_TEXT_IN_MAX];
        std::size_t text_size = 0;
        for (std::size_t i = skip; i < size; ++i) {
            if (control_bytes_apart(table) && in[i] >= 0x80 && in[i] <= 0x9F) {
                if (in[i] == 0x8A)
                    text[text_size++] = ' ';
                continue;
            }
            text[text_size++] = in[i];
        }
        n = convert(cd, table == TEXT_UCS2 ? 2 : 1, text, text_size, converted, sizeof converted,
                    whole);
    }
    return finish_text(converted, n, out, out_size) && whole;
}
