// Analysis layer: the text of ETSI EN 300 468 (Annex A) as UTF-8. The first
// byte may select a character table: none for ISO/IEC 6937, ISO/IEC 8859-1
// to 15, UCS-2 (the BMP of ISO/IEC 10646), KS X 1001, GB 2312, Big5 or
// UTF-8. The conversions are the C library's iconv, each opened once, on
// the first string that needs its table (so only the modules of the tables
// a stream uses are loaded); nothing is allocated per string.
#pragma once

#include "si.h"

#include <cstddef>

// Strings of EN 300 468 have 8-bit lengths: more bytes than this are not read.
constexpr std::size_t SI_TEXT_IN_MAX = 255;

// Sets the conversions up, none opened yet; default_charset (an iconv name
// such as "ISO-8859-2", nullptr for ISO6937) for the strings without a
// selector, opened now when given. False when default_charset is not one
// the C library converts; a table it lacks otherwise decodes as U+FFFD.
bool text_tables_open(text_tables &t, const char *default_charset);
void text_tables_close(text_tables &t);

// Another table for the strings without a selector, opened now; false, and
// the one before kept, when the C library does not convert it.
bool text_tables_set_default(text_tables &t, const char *charset);

// Decodes size bytes into out: NUL-terminated, valid UTF-8 whatever the
// input, at most out_size - 1 bytes, cut after a whole character. Bytes
// that cannot be converted and reserved selectors become U+FFFD, as does a
// NUL; the emphasis codes (0x86, 0x87) are dropped, the line break (0x8A)
// is a space, other control codes of 0x80 to 0x9F are dropped. Returns
// false when the text was cut to fit.
// The first string of a table opens its conversion.
bool decode_si_text(text_tables &t, const unsigned char *in, std::size_t size, char *out,
                    std::size_t out_size);
