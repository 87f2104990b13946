// Output layer: see page_html.h.
#include "page_html.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

void page_put_n(page_out &o, const char *text, std::size_t n)
{
    if (o.overflow || n > o.capacity - o.size) {
        o.overflow = true;
        return;
    }
    std::memcpy(o.buf + o.size, text, n);
    o.size += n;
}

void page_put(page_out &o, const char *text) { page_put_n(o, text, std::strlen(text)); }

void page_printf(page_out &o, const char *format, ...)
{
    if (o.overflow)
        return;
    // Through a buffer of its own: vsnprintf wants room for a NUL after
    // the text, which the piece may not have.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    int n = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (n < 0 || std::size_t(n) >= sizeof text)
        o.overflow = true;
    else
        page_put_n(o, text, std::size_t(n));
}

namespace {

// The reference for a byte that needs one, or nullptr.
const char *reference_of(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    case '\t':
    case '\n': return nullptr;
    default: return c < 0x20 || c == 0x7F ? "\xEF\xBF\xBD" : nullptr;
    }
}

}  // namespace

void page_escaped_n(page_out &o, const char *text, std::size_t n)
{
    std::size_t plain = 0;  // bytes before i that go as they are
    for (std::size_t i = 0; i < n; ++i) {
        const char *ref = reference_of(static_cast<unsigned char>(text[i]));
        if (!ref)
            continue;
        page_put_n(o, text + plain, i - plain);
        page_put(o, ref);
        plain = i + 1;
    }
    page_put_n(o, text + plain, n - plain);
}

void page_escaped(page_out &o, const char *text) { page_escaped_n(o, text, std::strlen(text)); }

bool page_part_fits(page_out &o, std::size_t mark)
{
    if (!o.overflow)
        return true;
    o.size = mark;
    o.overflow = false;
    return false;
}

namespace {

// Where the memory FILE writes now.
struct file_target {
    page_out *o;
    bool escape;
    bool cut_at_line;
    bool cut;
    std::size_t limit;      // of o.size, with cut_at_line
    std::size_t line_end;   // o.size after the last newline
};

file_target target;
std::FILE *memory_file = nullptr;
// The FILE's own buffer, given once: it never allocates one.
char file_buffer[4096];

ssize_t write_to_target(void *, const char *data, std::size_t n)
{
    file_target &t = target;
    if (!t.o || t.cut)
        return ssize_t(n);  // taken and dropped: the FILE is never in error
    page_out &o = *t.o;
    std::size_t capacity = o.capacity;
    if (t.cut_at_line)
        o.capacity = t.limit;
    for (std::size_t i = 0; i < n && !o.overflow; ++i) {
        if (t.escape)
            page_escaped_n(o, data + i, 1);
        else
            page_put_n(o, data + i, 1);
        if (data[i] == '\n' && !o.overflow)
            t.line_end = o.size;
    }
    o.capacity = capacity;
    if (o.overflow && t.cut_at_line) {
        o.size = t.line_end;
        o.overflow = false;
        t.cut = true;
    }
    return ssize_t(n);
}

}  // namespace

bool page_file_init()
{
    if (memory_file)
        return true;
    cookie_io_functions_t io{};
    io.write = write_to_target;
    memory_file = fopencookie(nullptr, "w", io);
    if (!memory_file)
        return false;
    setvbuf(memory_file, file_buffer, _IOFBF, sizeof file_buffer);
    return true;
}

std::FILE *page_file_begin(page_out &o, bool escape, bool cut_at_line, std::size_t reserve)
{
    std::size_t limit = reserve < o.capacity ? o.capacity - reserve : 0;
    target = file_target{&o, escape, cut_at_line, false, limit, o.size};
    return memory_file;
}

bool page_file_end()
{
    std::fflush(memory_file);
    std::clearerr(memory_file);
    bool cut = target.cut;
    target = file_target{};
    return cut;
}

void page_utc(std::int64_t realtime_ns, char *text, std::size_t size)
{
    std::time_t t = std::time_t(realtime_ns / 1000000000);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &utc);
}
