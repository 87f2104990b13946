// Output layer: see period_lines.h.
#include "period_lines.h"

#include "report.h"

void write_period_line(const stream_state &s, const period_line &line)
{
    if (s.periods.json)
        write_json_period(s, line, stdout);
    else
        write_text_period(s, line, stdout);
    // A watcher reads each line as it comes.
    std::fflush(stdout);
}

void write_no_clock_line(const stream_state &s, std::FILE *out)
{
    const period_state &p = s.periods;
    if (p.json)
        std::fprintf(out, "{\"no_clock\": {\"offset\": %llu, ", (unsigned long long)s.bytes);
    else
        std::fprintf(out, "no clock at offset %llu: ", (unsigned long long)s.bytes);
    if (p.advances == 0)
        std::fputs(p.json ? "\"reason\": \"no continuous PCR yet\"}}\n" : "no continuous PCR yet\n", out);
    else
        std::fprintf(out, p.json ? "\"reason\": \"no continuous PCR since offset %llu\"}}\n"
                                 : "no continuous PCR since offset %llu\n",
                     (unsigned long long)p.advance_offset);
    std::fflush(out);
}
