// Output layer: the report for a person: the input, the programs, a table
// per PID, the checks with their counts, and the first events.
#include "events.h"
#include "report.h"

#include <cmath>

namespace {

// h:mm:ss.mmm of a time in ticks.
void print_duration(std::FILE *out, std::int64_t ticks)
{
    std::int64_t ms = ticks / TICKS_PER_MS;
    std::fprintf(out, "%lld:%02lld:%02lld.%03lld", (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
                 (long long)(ms / 1000 % 60), (long long)(ms % 1000));
}

const char *role_of(const stream_state &s, unsigned pid)
{
    const pid_state &p = s.pids[pid];
    if (p.stream_type_known && stream_type_name(p.stream_type)[0])
        return stream_type_name(p.stream_type);
    if (p.role & ROLE_PMT)
        return "PMT";
    switch (pid) {
    case 0x0000: return "PAT";
    case 0x0001: return "CAT";
    case 0x0010: return "NIT";
    case 0x0011: return "SDT/BAT";
    case 0x0012: return "EIT";
    case 0x0014: return "TDT/TOT";
    case 0x1FFF: return "null packets";
    default: return p.stream_type_known ? "elementary stream" : "";
    }
}

void print_spread(std::FILE *out, const spread &f, double scale)
{
    if (f.count == 0)
        std::fprintf(out, "  %11s %11s %11s", "-", "-", "-");
    else
        std::fprintf(out, "  %11.3f %11.3f %11.3f", f.min * scale, f.sum / double(f.count) * scale,
                     f.max * scale);
}

void programs(std::FILE *out, const stream_state &s)
{
    if (s.program_count == 0) {
        std::fputs("programs   none (no PAT with a good CRC)\n", out);
        return;
    }
    std::fprintf(out, "programs   %u\n", s.program_count);
    for (unsigned i = 0; i < s.program_count; ++i) {
        const program &g = s.programs[i];
        std::fprintf(out, "  program %u  PMT PID 0x%04X", g.program_number, g.pmt_pid);
        if (!g.pmt_known) {
            std::fputs("  (no PMT seen)\n", out);
            continue;
        }
        if (g.pcr_pid == NO_PCR_PID)
            std::fputs("  no PCR\n", out);
        else
            std::fprintf(out, "  PCR PID 0x%04X\n", g.pcr_pid);
        for (unsigned k = 0; k < g.stream_count; ++k)
            std::fprintf(out, "    PID 0x%04X  stream_type 0x%02X  %s\n", g.streams[k].pid,
                         g.streams[k].stream_type, stream_type_name(g.streams[k].stream_type));
    }
}

void pid_table(std::FILE *out, const stream_state &s)
{
    std::fprintf(out, "\n%-6s %10s %10s %10s %10s  %s\n", "PID", "packets", "TEI", "scrambled", "CC errors",
                 "carries");
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = s.pids[pid];
        if (p.packets == 0)
            continue;
        std::fprintf(out, "0x%04X %10llu %10llu %10llu %10llu", pid, (unsigned long long)p.packets,
                     (unsigned long long)p.tei, (unsigned long long)p.scrambled,
                     (unsigned long long)p.cc_errors);
        const char *role = role_of(s, pid);
        if (*role)
            std::fprintf(out, "  %s", role);
        if (p.program >= 0)
            std::fprintf(out, "%s program %u", *role ? "," : " ", s.programs[p.program].program_number);
        else if (p.role & ROLE_PMT)
            for (unsigned i = 0; i < s.program_count; ++i)
                if (s.programs[i].pmt_pid == pid)
                    std::fprintf(out, ", program %u", s.programs[i].program_number);
        std::fputs("\n", out);
    }
}

void pcr_table(std::FILE *out, const stream_state &s)
{
    if (s.pcr_pid_count == 0) {
        std::fputs("\nno PCR in this stream: no stream time, so no interval checks\n", out);
        return;
    }
    std::fprintf(out, "\n%-6s %8s  %11s %11s %11s  %11s %11s %11s  %15s\n", "PCR", "PCRs", "ms min",
                 "ms mean", "ms max", "Mbit/s min", "Mbit/s mean", "Mbit/s max", "accuracy ns max");
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = s.pids[pid];
        if (p.pcr_count == 0)
            continue;
        std::fprintf(out, "0x%04X %8llu", pid, (unsigned long long)p.pcr_count);
        print_spread(out, p.pcr_interval, 1.0 / double(TICKS_PER_MS));
        print_spread(out, p.bitrate, 1e-6);
        if (p.accuracy_known)
            std::fprintf(out, "  %15.3f\n", p.accuracy_ns_max);
        else
            std::fprintf(out, "  %15s\n", "-");
    }
}

void pes_table(std::FILE *out, const stream_state &s)
{
    bool any = false;
    for (const pid_state &p : s.pids)
        any = any || p.pes_count != 0;
    if (!any)
        return;
    std::fprintf(out, "\n%-6s %8s %8s %8s  %15s %15s\n", "PES", "starts", "PTS", "DTS", "PTS-PCR ms min",
                 "PTS-PCR ms max");
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = s.pids[pid];
        if (p.pes_count == 0)
            continue;
        std::fprintf(out, "0x%04X %8llu %8llu %8llu  ", pid, (unsigned long long)p.pes_count,
                     (unsigned long long)p.pts_count, (unsigned long long)p.dts_count);
        if (p.pts_pcr.count == 0)
            std::fprintf(out, "%15s %15s\n", "-", "-");
        else
            std::fprintf(out, "%15.3f %15.3f\n", ticks_to_ms(p.pts_pcr.min), ticks_to_ms(p.pts_pcr.max));
    }
}

void check_table(std::FILE *out, const stream_state &s)
{
    std::fputs("\nTR 101 290 check                          events  first at offset\n", out);
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        std::fprintf(out, "%-5s %-33s %8llu", CHECK_CLAUSES[c], CHECK_NAMES[c], (unsigned long long)s.counts[c]);
        if (s.counts[c])
            std::fprintf(out, "  %llu\n", (unsigned long long)s.first_offset[c]);
        else
            std::fputs("  -\n", out);
    }
    std::fputs("not measured: 1.2 Sync_byte_error (in this framing the same as 1.1),\n"
               "  1.6 PID_error (needs a period for each PID), and priority 3\n"
               "PCR_accuracy_error is estimated from byte offsets: meaningful only for\n"
               "  constant-rate delivery\n", out);
}

void event_table(std::FILE *out, const stream_state &s, std::size_t events_asked)
{
    std::uint64_t total = 0;
    for (std::uint64_t n : s.counts)
        total += n;
    if (total == 0) {
        std::fputs("\nno events\n", out);
        return;
    }
    if (events_asked == 0) {
        std::fprintf(out, "\n%llu events, none listed (--events 0)\n", (unsigned long long)total);
        return;
    }
    std::fprintf(out, "\nfirst %zu of %llu events\n", s.events.size, (unsigned long long)total);
    std::fputs("      offset  PID     check                              detail\n", out);
    for (std::size_t i = 0; i < s.events.size; ++i) {
        const event &e = s.events.entries[i];
        char detail[128];
        format_detail(e, detail, sizeof detail);
        std::fprintf(out, "%12llu  ", (unsigned long long)e.offset);
        if (e.pid == NO_EVENT_PID)
            std::fputs("-     ", out);
        else
            std::fprintf(out, "0x%04X", e.pid);
        std::fprintf(out, "  %-33s  %s\n", CHECK_NAMES[e.check], detail);
    }
}

}  // namespace

void write_text_report(const stream_state &s, std::size_t events_asked, std::FILE *out)
{
    std::fprintf(out, "input      %llu bytes (%s), %llu packets, %llu bytes skipped%s\n",
                 (unsigned long long)s.bytes, format_name(s.format), (unsigned long long)s.packets,
                 (unsigned long long)s.skipped_bytes,
                 s.ended_inside_packet ? ", ended inside a packet" : "");
    std::fputs("duration   ", out);
    if (s.any_time) {
        print_duration(out, s.duration);
        std::fprintf(out, " (%.3f ms)", ticks_to_ms(double(s.duration)));
        // Time stops in each interval that is not continuous; say so, or a
        // stream of PCRs too far apart looks like one without length.
        if (s.reference_breaks)
            std::fprintf(out, "; the reference clock broke %llu times (PCRs over 100 ms apart"
                              " or discontinuity_indicator)", (unsigned long long)s.reference_breaks);
        std::fputs("\n", out);
    } else {
        std::fputs("unknown (no PCR)\n", out);
    }
    programs(out, s);
    pid_table(out, s);
    pcr_table(out, s);
    pes_table(out, s);
    check_table(out, s);
    event_table(out, s, events_asked);
}

void write_text_period(const stream_state &s, const period_line &line, std::FILE *out)
{
    if (line.from_known)
        print_duration(out, line.from);
    else
        std::fputs("start", out);
    std::fputs("-", out);
    if (line.to_known)
        print_duration(out, line.to);
    else
        std::fputs("end", out);
    const period_state &p = s.periods;
    bool any = false;
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        if (p.counts[c] == 0)
            continue;
        any = true;
        std::fprintf(out, "  %s %llu", CHECK_NAMES[c], (unsigned long long)p.counts[c]);
        // The PID of the check's first event, when it is among those kept.
        for (std::size_t i = 0; i < p.events.size; ++i) {
            const event &e = p.events.entries[i];
            if (e.check != c)
                continue;
            if (e.pid != NO_EVENT_PID)
                std::fprintf(out, " (0x%04X)", e.pid);
            break;
        }
    }
    std::fputs(any ? "\n" : "  no events\n", out);
}
