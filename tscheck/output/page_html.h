// Output layer, for the pages (page.h): a bounded writer of HTML into the
// piece being rendered, the one escape of every text that comes from the
// stream or the feeds file, and the memory FILE that write_text_report and
// the picture write through. Like exposition.h, a write that does not fit
// sets overflow and every later one writes nothing, so a part that did not
// fit is taken back whole (page_part_fits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct page_out {
    char *buf;
    std::size_t capacity, size;
    bool overflow;
};

void page_put(page_out &o, const char *text);
void page_put_n(page_out &o, const char *text, std::size_t n);
__attribute__((format(printf, 2, 3))) void page_printf(page_out &o, const char *format, ...);

// Text for an HTML text node or a quoted attribute value: '&', '<', '>',
// '"' and '\'' as character references, control characters (which XML
// and HTML keep out) as U+FFFD, the rest as it is (the decoded names are
// UTF-8 already).
void page_escaped(page_out &o, const char *text);
void page_escaped_n(page_out &o, const char *text, std::size_t n);

// After a part written from mark on: true when it fitted; else the part is
// taken back (size to mark, overflow cleared) and false.
bool page_part_fits(page_out &o, std::size_t mark);

// The memory FILE, made once (pages_init): from page_file_begin to
// page_file_end, what is written to it goes into o, escaped for HTML or
// not; page_file_begin is nullptr before page_file_init. A write past the room sets o.overflow. With cut_at_line, the text
// stops instead at the end of the last whole line that fits with reserve
// bytes of room left after it, and page_file_end says it was cut.
bool page_file_init();
std::FILE *page_file_begin(page_out &o, bool escape, bool cut_at_line = false, std::size_t reserve = 0);
bool page_file_end();

// "2026-12-18 21:30:02 UTC" of a CLOCK_REALTIME time; text of 32 bytes.
void page_utc(std::int64_t realtime_ns, char *text, std::size_t size);
