// Output layer: the report for a person: the input, the programs, a table
// per PID, the checks with their counts, and the first events.
#include "events.h"
#include "ongoing.h"
#include "report.h"
#include "si_report.h"

#include <cmath>

namespace {

// h:mm:ss.mmm of a time in ticks.
void print_duration(std::FILE *out, std::int64_t ticks)
{
    // Whole milliseconds only: the division drops what is left of the last one. Hours are not
    // wrapped at 24, so long recordings keep counting. 3723004 ms prints as 1:02:03.004.
    std::int64_t ms = ticks / TICKS_PER_MS;
    std::fprintf(out, "%lld:%02lld:%02lld.%03lld", (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
                 (long long)(ms / 1000 % 60), (long long)(ms % 1000));
}

// What the PID carries, from the most specific source down: the name of its stream_type, its use
// as a PMT PID, the fixed PIDs of MPEG and DVB, then a general word. The result is an empty string
// and not null when nothing is known, so pid_table tests its first character.
const char *role_of(const stream_state &s, unsigned pid)
{
    const pid_state &p = pid_of(s, pid);
    // A known stream_type without a name falls through, so that the tests below can still give a
    // better word than "elementary stream".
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

// Minimum, mean and maximum in three columns of 11, the mean worked out here from sum and count.
// The empty case comes first because it would divide by zero, and its dashes keep the same widths.
// The scale turns stored units into printed ones: with 1e-6, a rate of 38000000 bit/s shows as
// 38.000.
void print_spread(std::FILE *out, const spread &f, double scale)
{
    if (f.count == 0)
        std::fprintf(out, "  %11s %11s %11s", "-", "-", "-");
    else
        std::fprintf(out, "  %11.3f %11.3f %11.3f", f.min * scale, f.sum / double(f.count) * scale,
                     f.max * scale);
}

// Ends without a newline, since the MDI line goes on after these figures; the caller closes the
// line.
void print_ms(std::FILE *out, const char *what, bool known, const ms_figures &f)
{
    if (known)
        std::fprintf(out, "%s ms min %.3f mean %.3f max %.3f", what, f.min, f.mean, f.max);
    else
        std::fprintf(out, "%s ms -", what);
}

// Under "input" for a capture or a live feed: the flow, what else came,
// and the figures of its datagrams.
void network_block(std::FILE *out, const stream_state &s)
{
    if (!s.networked)
        return;
    const network_state &n = s.network;
    const derived_figures &d = s.figures;
    char flow[ENDPOINT_TEXT_SIZE];
    format_endpoint(s.flow, flow, sizeof flow);
    // A flow counts as RTP as soon as its sequence tracker has seen anything; the same flag
    // decides below whether the RTP line appears.
    std::fprintf(out, "network    flow %s, %s, %llu datagrams", flow, n.rtp_seq.any ? "RTP" : "UDP",
                 (unsigned long long)n.datagrams);
    // The smallest and largest datagram have a meaning only once one datagram has been counted.
    if (n.datagrams)
        std::fprintf(out, " of %u to %u TS packets", n.ts_per_datagram_min, n.ts_per_datagram_max);
    std::fputs("\n", out);
    // The word "listed" appears only when the list ran out of room. The flow count is then that of
    // the list alone, and the traffic of the rest is given below in datagrams, not in flows.
    std::fprintf(out, "  other    flows %u%s, other frames %llu, fragments %llu, truncated %llu\n",
                 n.other_flows_listed, n.other_flows_not_listed ? " listed" : "",
                 (unsigned long long)n.other_frames, (unsigned long long)n.fragments,
                 (unsigned long long)n.truncated);
    for (unsigned i = 0; i < n.other_flows_listed; ++i) {
        char other[ENDPOINT_TEXT_SIZE];
        format_endpoint(n.other_flows[i].flow, other, sizeof other);
        std::fprintf(out, "    flow %s, %llu datagram%s\n", other, (unsigned long long)n.other_flows[i].datagrams,
                     n.other_flows[i].datagrams == 1 ? "" : "s");
    }
    if (n.other_flows_not_listed)
        std::fprintf(out, "    and %llu datagrams of flows not listed\n", (unsigned long long)n.other_flows_not_listed);
    std::fputs("  IAT      ", out);
    print_ms(out, "inter-arrival", d.iat_known, d.iat);
    std::fputs("\n", out);
    // The loss and the jitter come from the derived figures, the other three straight from the
    // sequence counters.
    if (n.rtp_seq.any)
        std::fprintf(out, "  RTP      %llu lost, %llu duplicates, %llu reordered, %llu restarts, jitter ms max %.3f\n",
                     (unsigned long long)d.rtp_lost, (unsigned long long)n.rtp_seq.duplicates,
                     (unsigned long long)n.rtp_seq.reordered, (unsigned long long)n.rtp_seq.restarts,
                     d.rtp_jitter_ms_max);
    // The MDI figures are per interval of 1 s, so an input that never filled one gets a dash
    // instead of zeros that would read as a perfect result.
    if (n.mdi.whole_interval) {
        std::fprintf(out, "  MDI      %llu intervals of 1 s, ", (unsigned long long)n.mdi.intervals);
        print_ms(out, "DF", d.df_known, d.df);
        std::fprintf(out, ", MLR max %llu, %llu TS packets lost\n", (unsigned long long)n.mdi.mlr_max,
                     (unsigned long long)n.mdi.lost_ts_packets);
    } else {
        std::fputs("  MDI      - (no whole interval of 1 s)\n", out);
    }
    // Only a live feed passes through a receive buffer of this host. Both texts of the last call
    // carry the newline, so the line is closed with or without drops.
    if (s.live) {
        std::fprintf(out, "  receive  buffer %lld bytes, %llu datagrams dropped by this host", (long long)s.receive_buffer,
                     (unsigned long long)s.receive_drops);
        std::fputs(s.receive_drops ? ": lost by the probe, not the feed; they count in the continuity errors and MLR\n"
                                   : "\n", out);
    }
}

// Where arrival times come from, for the PCR against arrival.
void arrival_line(std::FILE *out, const stream_state &s)
{
    // Without arrival times the whole line is left out. Each other source prints only the start of
    // the line, which the count of breaks and one of three endings complete; a new source needs
    // its own case here.
    switch (s.arrival.source) {
    case ARRIVAL_NONE:
        return;
    case ARRIVAL_CAPTURE:
        std::fputs("arrival    the capturing host's clock", out);
        break;
    case ARRIVAL_KERNEL:
        std::fputs("arrival    this host's kernel receive time stamps", out);
        break;
    case ARRIVAL_M2TS:
        std::fputs("arrival    the arrival_time_stamp of each 192-byte packet", out);
        break;
    }
    std::fprintf(out, ", %llu breaks", (unsigned long long)s.arrival.breaks);
    // Unusable stamps are reported first, whatever their source. The hint about an adjusted clock
    // is kept for the two host clocks, because M2TS stamps come with the packets themselves.
    if (!s.figures.arrival_usable)
        std::fputs(": arrival stamps unusable (every step broke)\n", out);
    else if (s.arrival.source == ARRIVAL_M2TS)
        std::fputs("\n", out);
    else
        std::fputs("\n  a host clock adjusted (by NTP, say) while the stream came shows as drift\n", out);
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
        // Without a PMT neither the PCR PID nor the streams are known, so the line ends here and
        // the loop goes on to the next program.
        if (!g.pmt_known) {
            std::fputs("  (no PMT seen)\n", out);
            continue;
        }
        // NO_PCR_PID is a marker in the place of a PID, so it is put in words instead of being
        // printed as a number.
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
    // Walking the PID numbers instead of the pool gives rows in ascending order. PIDs without
    // packets get no row.
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = pid_of(s, pid);
        if (p.packets == 0)
            continue;
        std::fprintf(out, "0x%04X %10llu %10llu %10llu %10llu", pid, (unsigned long long)p.packets,
                     (unsigned long long)p.tei, (unsigned long long)p.scrambled,
                     (unsigned long long)p.cc_errors);
        const char *role = role_of(s, pid);
        if (*role)
            std::fprintf(out, "  %s", role);
        // The index is tested before it is used, as it is negative for a PID that belongs to no
        // program. The separator depends on the role: after one comes a comma, without one a
        // second space, so that the text still starts two spaces after the counts. One PMT PID may
        // serve several programs, so that branch searches them all: for programs 1 and 2 it gives
        // "PMT, program 1, program 2".
        if (p.program >= 0)
            std::fprintf(out, "%s program %u", *role ? "," : " ", s.programs[p.program].program_number);
        else if (p.role & ROLE_PMT)
            for (unsigned i = 0; i < s.program_count; ++i)
                if (s.programs[i].pmt_pid == pid)
                    std::fprintf(out, ", program %u", s.programs[i].program_number);
        std::fputs("\n", out);
    }
}

// One space and nine characters in either case, to stay under the headings that pcr_table prints
// for the arrival columns.
void figure_column(std::FILE *out, bool known, double v)
{
    if (known)
        std::fprintf(out, " %9.3f", v);
    else
        std::fprintf(out, " %9s", "-");
}

// Frequency offset, overall jitter and drift of the PID's clock against
// arrival.
void arrival_columns(std::FILE *out, const stream_state &s, const pid_state &p)
{
    const derived_figures &d = s.figures;
    // The clock is an index into the per-clock arrays and is negative for a PID without one. Each
    // argument below is evaluated before figure_column looks at its flag, so the value needs the
    // same guard as the flag: without it the array would be read at a negative index.
    bool usable = d.arrival_usable && p.clock >= 0;
    int c = p.clock;
    // Together with the leading space of the first column this makes the two spaces that the
    // heading has before "FO ppm".
    std::fputs(" ", out);
    figure_column(out, usable && d.fo_known[c], usable ? d.fo_ppm[c] : 0);
    figure_column(out, usable && d.oj_known[c], usable ? d.oj_min_ms[c] : 0);
    figure_column(out, usable && d.oj_known[c], usable ? d.oj_max_ms[c] : 0);
    // Drift is a single figure, held for the reference clock alone; the rows of other clocks show
    // a dash. It is no array element, so it can be passed without a guard.
    figure_column(out, usable && c == s.reference_clock && d.dr_known, d.dr_ppm_per_hour);
}

void pcr_table(std::FILE *out, const stream_state &s)
{
    // Stream time comes from the PCRs. Saying so here explains why the interval checks further
    // down have nothing to show.
    if (s.pcr_pid_count == 0) {
        std::fputs("\nno PCR in this stream: no stream time, so no interval checks\n", out);
        return;
    }
    // One flag decides on the extra headings and on the extra columns of each row, so they cannot
    // disagree. Stamps that exist but are unusable keep the columns, filled with dashes.
    bool arrival = s.arrival.source != ARRIVAL_NONE;
    std::fprintf(out, "\n%-6s %8s  %11s %11s %11s  %11s %11s %11s  %15s", "PCR", "PCRs", "ms min",
                 "ms mean", "ms max", "Mbit/s min", "Mbit/s mean", "Mbit/s max", "accuracy ns max");
    if (arrival)
        std::fprintf(out, "  %9s %9s %9s %9s", "FO ppm", "OJ ms min", "OJ ms max", "DR ppm/h");
    std::fputs("\n", out);
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = pid_of(s, pid);
        if (p.pcr_count == 0)
            continue;
        std::fprintf(out, "0x%04X %8llu", pid, (unsigned long long)p.pcr_count);
        // Intervals are held in ticks, hence the division by the ticks in a millisecond; bit rates
        // are scaled to Mbit/s.
        print_spread(out, p.pcr_interval, 1.0 / double(TICKS_PER_MS));
        print_spread(out, p.bitrate, 1e-6);
        if (p.accuracy_known)
            std::fprintf(out, "  %15.3f", p.accuracy_ns_max);
        else
            std::fprintf(out, "  %15s", "-");
        if (arrival)
            arrival_columns(out, s, p);
        std::fputs("\n", out);
    }
}

void pes_table(std::FILE *out, const stream_state &s)
{
    // Looks for any PES start before printing, so that a stream without them does not get a
    // heading over an empty table. The entries in use are enough for this question; the rows below
    // go by PID number to come out in order.
    bool any = false;
    for (unsigned i = 0; i < s.pids.used; ++i)
        any = any || s.pids.pool[i].pes_count != 0;
    if (!any)
        return;
    std::fprintf(out, "\n%-6s %8s %8s %8s  %15s %15s\n", "PES", "starts", "PTS", "DTS", "PTS-PCR ms min",
                 "PTS-PCR ms max");
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = pid_of(s, pid);
        if (p.pes_count == 0)
            continue;
        std::fprintf(out, "0x%04X %8llu %8llu %8llu  ", pid, (unsigned long long)p.pes_count,
                     (unsigned long long)p.pts_count, (unsigned long long)p.dts_count);
        // PES packets may have been counted without one PTS set against a PCR. The spread then has
        // no minimum or maximum to print.
        if (p.pts_pcr.count == 0)
            std::fprintf(out, "%15s %15s\n", "-", "-");
        else
            std::fprintf(out, "%15.3f %15.3f\n", ticks_to_ms(p.pts_pcr.min), ticks_to_ms(p.pts_pcr.max));
    }
}

// Every check gets a row, also with a count of zero, so that a reader can tell a check that found
// nothing from one that is not measured.
void check_table(std::FILE *out, const stream_state &s)
{
    std::fputs("\nTR 101 290 check                          events  first at offset\n", out);
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        std::fprintf(out, "%-5s %-33s %8llu", CHECK_CLAUSES[c], CHECK_NAMES[c], (unsigned long long)s.counts[c]);
        // Offset 0 is a real place in the input, so a check without events shows a dash and not
        // its stored offset.
        if (s.counts[c])
            std::fprintf(out, "  %llu", (unsigned long long)s.first_offset[c]);
        else
            std::fputs("  -", out);
        // The shift binds tighter than the mask, so this reads bit c of ignored. A value of 5
        // marks the checks with index 0 and 2. An ignored check still shows its count.
        std::fputs(s.ignored >> c & 1 ? "  ignored\n" : "\n", out);
    }
    std::fputs("not measured: 1.2 Sync_byte_error (in this framing the same as 1.1),\n"
               "  3.3 Buffer_error, 3.9 Empty_buffer_error, 3.10 Data_delay_error (the buffer model)\n"
               "PCR_accuracy_error is estimated from byte offsets: meaningful only for\n"
               "  constant-rate delivery\n", out);
}

void event_table(std::FILE *out, const stream_state &s, std::size_t events_asked)
{
    // The sum of the counters, not the size of the event list: the list may hold fewer events than
    // were counted, and the heading gives both numbers.
    std::uint64_t total = 0;
    for (std::uint64_t n : s.counts)
        total += n;
    if (total == 0) {
        std::fputs("\nno events\n", out);
        return;
    }
    // With no events asked for, the total is still reported. Beyond this test events_asked plays
    // no part here; the rows follow the list as it is.
    if (events_asked == 0) {
        std::fprintf(out, "\n%llu events, none listed (--events 0)\n", (unsigned long long)total);
        return;
    }
    std::fprintf(out, "\nfirst %zu of %llu events\n", s.events.size, (unsigned long long)total);
    // The two headings differ by the frame and arrival columns, and the rows below branch on the
    // same flag. A change of width has to be made in both places.
    if (s.networked)
        std::fputs("      offset     frame    arrival s  PID     check                              detail\n", out);
    else
        std::fputs("      offset  PID     check                              detail\n", out);
    for (std::size_t i = 0; i < s.events.size; ++i) {
        const event &e = s.events.entries[i];
        char detail[128];
        format_detail(e, detail, sizeof detail);
        std::fprintf(out, "%12llu  ", (unsigned long long)e.offset);
        // Frame 0 means that the event has no frame, so neither the frame nor its arrival is
        // shown. Arrival is held in nanoseconds: 1500000000 prints as 1.500000.
        if (s.networked && e.frame)
            std::fprintf(out, "%8llu  %11.6f  ", (unsigned long long)e.frame, double(e.arrival_ns) / 1e9);
        else if (s.networked)
            std::fprintf(out, "%8s  %11s  ", "-", "-");
        // The dash is padded to six characters, the width of a PID such as 0x0100, so that the
        // check names stay in line.
        if (e.pid == NO_EVENT_PID)
            std::fputs("-     ", out);
        else
            std::fprintf(out, "0x%04X", e.pid);
        std::fprintf(out, "  %-33s  %s\n", CHECK_NAMES[e.check], detail);
    }
}

// The absences still open at the end, as they began.
void ongoing_table(std::FILE *out, const stream_state &s)
{
    ongoing_gap gaps[ONGOING_LISTED];
    // The return value is the number of absences open, which can exceed the room in gaps. Only the
    // smaller of the two numbers may be used to index the array, which is what listed is for.
    std::size_t total = ongoing_list(s, gaps, ONGOING_LISTED);
    if (total == 0)
        return;
    std::size_t listed = total < ONGOING_LISTED ? total : ONGOING_LISTED;
    std::fprintf(out, "\nongoing at the end: %zu absences", total);
    if (listed < total)
        std::fprintf(out, ", the first %zu listed", listed);
    std::fputs("\n  PID     check                              since offset      since ms\n", out);
    for (std::size_t i = 0; i < listed; ++i)
        std::fprintf(out, "  0x%04X  %-33s  %12llu  %12.3f\n", gaps[i].pid, CHECK_NAMES[gaps[i].check],
                     (unsigned long long)gaps[i].since_offset, ticks_to_ms(double(gaps[i].since)));
}

}  // namespace

void write_text_report(const stream_state &s, std::size_t events_asked, std::FILE *out)
{
    if (s.feed_name)
        std::fprintf(out, "feed       %s\n", s.feed_name);
    std::fprintf(out, "input      %llu bytes (%s), %llu packets, %llu bytes skipped%s\n",
                 (unsigned long long)s.bytes, format_name(s.format), (unsigned long long)s.packets,
                 (unsigned long long)s.skipped_bytes,
                 s.ended_inside_packet ? ", ended inside a packet" : "");
    // This block and the next line print nothing when they do not apply, so a plain file goes
    // straight from its input line to the duration.
    network_block(out, s);
    arrival_line(out, s);
    std::fputs("duration   ", out);
    // Without a PCR there is no stream time at all, which is reported as unknown and not as a
    // duration of zero.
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
    // Reads through s.si, so that pointer must be set before a text report is written.
    write_si_text(out, s);
    pid_table(out, s);
    // Packets of PIDs that found no room in the pool share one entry. They are reported here
    // because the table by PID cannot tell them apart.
    if (s.pids.beyond)
        std::fprintf(out, "\n%u PIDs beyond the pool of %u: %llu packets counted together, not checked per PID\n",
                     s.pids.beyond, s.pids.capacity, (unsigned long long)pids_beyond_entry(s).packets);
    pcr_table(out, s);
    pes_table(out, s);
    check_table(out, s);
    event_table(out, s, events_asked);
    ongoing_table(out, s);
}

// One line for one period of a longer run, built from left to right and closed by a single newline
// at the end. A quiet minute reads "0:01:00.000-0:02:00.000  no events". The counts and events
// come from the period report; of the stream state only the feed's name is used.
void write_text_period(const stream_state &s, const period_report &r, std::FILE *out)
{
    const period_line &line = r.line;
    if (s.feed_name)
        std::fprintf(out, "%s ", s.feed_name);
    // An end of the period without a known stream time is put in words, "start" or "end", so the
    // range keeps its shape.
    if (line.from_known)
        print_duration(out, line.from);
    else
        std::fputs("start", out);
    std::fputs("-", out);
    if (line.to_known)
        print_duration(out, line.to);
    else
        std::fputs("end", out);
    bool any = false;
    for (unsigned c = 0; c < CHECK_COUNT; ++c) {
        // Unlike the table of the full report, checks without events are left out to keep the line
        // short; any remembers whether one was printed.
        if (r.counts[c] == 0)
            continue;
        any = true;
        std::fprintf(out, "  %s %llu", CHECK_NAMES[c], (unsigned long long)r.counts[c]);
        // The PID of the check's first event, when it is among those kept.
        for (std::size_t i = 0; i < r.events.size; ++i) {
            const event &e = r.events.entries[i];
            if (e.check != c)
                continue;
            // The search stops at the first kept event of the check, with or without a PID. The
            // PID of a later event is not put in its place.
            if (e.pid != NO_EVENT_PID)
                std::fprintf(out, " (0x%04X)", e.pid);
            break;
        }
    }
    if (!any)
        std::fputs("  no events", out);
    // A bit set with one bit per check index, read as in check_table. An absence can be ongoing in
    // a period that has no new events, so this stands apart from the counts.
    if (r.ongoing) {
        std::fputs("  ongoing", out);
        for (unsigned c = 0; c < CHECK_COUNT; ++c)
            if (r.ongoing >> c & 1)
                std::fprintf(out, " %s", CHECK_NAMES[c]);
    }
    if (r.live && r.receive_drops != 0)
        std::fprintf(out, "  receive drops %llu (lost by the probe: in this period's CC errors and MLR)",
                     (unsigned long long)r.receive_drops);
    // The reference clock against arrival in this period: its series is
    // the drift.
    if (r.arrival_known && r.fo_known)
        std::fprintf(out, "  FO %.3f ppm", r.fo_ppm);
    std::fputs("\n", out);
}
