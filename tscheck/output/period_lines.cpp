// Output layer: see period_lines.h.
#include "period_lines.h"

#include "periods.h"
#include "report.h"

#include <ctime>

namespace {

// A datagram within the last second of wall time.
bool live_datagrams_coming(const stream_state &s)
{
    // Wall time, because last_datagram_ns is compared with it. Zero there means that no datagram
    // has come at all, which is never "coming".
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t now_ns = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    return s.last_datagram_ns != 0 && now_ns - s.last_datagram_ns < 1000000000;
}

}  // namespace

void write_period_line(const stream_state &s, const period_report &r)
{
    if (r.json)
        write_json_period(s, r, stdout);
    else
        write_text_period(s, r, stdout);
    // A watcher reads each line as it comes.
    std::fflush(stdout);
}

void write_no_clock_line(const stream_state &s, std::FILE *out)
{
    // The first print leaves the JSON object open, and each "reason" below closes it with "}}", so
    // exactly one of the three branches must follow.
    const period_progress p = periods_progress(s);
    if (p.json)
        std::fprintf(out, "{\"no_clock\": {\"offset\": %llu, ", (unsigned long long)s.bytes);
    else
        std::fprintf(out, "no clock at offset %llu: ", (unsigned long long)s.bytes);
    // Silence is tested first: without datagrams there can be no new PCR either, and the missing
    // datagrams are the better reason.
    if (s.live && !live_datagrams_coming(s)) {
        // Nothing arrives: say since when, in UTC.
        char when[32] = "the start";
        // Without any datagram the text stays "the start".
        if (s.last_datagram_ns) {
            std::time_t t = std::time_t(s.last_datagram_ns / 1000000000);
            std::tm utc;
            gmtime_r(&t, &utc);
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
        }
        // Both forms take the one string, so the choice of format leaves the arguments alone.
        std::fprintf(out, p.json ? "\"reason\": \"no datagrams since %s\"}}\n" : "no datagrams since %s\n", when);
    } else if (p.advances == 0)
        std::fputs(p.json ? "\"reason\": \"no continuous PCR yet\"}}\n" : "no continuous PCR yet\n", out);
    else
        std::fprintf(out, p.json ? "\"reason\": \"no continuous PCR since offset %llu\"}}\n"
                                 : "no continuous PCR since offset %llu\n",
                     (unsigned long long)p.advance_offset);
    std::fflush(out);
}
