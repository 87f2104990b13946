// Output layer: the report as one JSON document: PIDs and offsets as decimal
// numbers, times in ms with three decimals, null where a figure does not
// exist.
#include "events.h"
#include "ongoing.h"
#include "report.h"
#include "si_report.h"

#include <cmath>

namespace {

// Where the document goes and how it is laid out, handed to each function that may break a line.
// Those that write on one line only, such as checks_object, take the bare FILE.
struct json_writer {
    std::FILE *out;
    bool compact;
};

// A line break and indent between items, or nothing in compact form.
void next_line(const json_writer &w, const char *indent)
{
    if (!w.compact)
        std::fprintf(w.out, "\n%s", indent);
}

// Three decimals, and never "-0.000".
void number(const json_writer &w, double v)
{
    // Rounding first turns -0.0004 into -0.0, which compares equal to 0.0 and is printed as
    // "0.000". Without it printf would round by itself and keep the sign. v has to be finite,
    // since JSON has no form for inf or nan.
    double rounded = std::round(v * 1000.0) / 1000.0;
    std::fprintf(w.out, "%.3f", rounded == 0.0 ? 0.0 : rounded);
}

// scale turns the unit of the spread into the one printed, such as ticks into ms. An empty spread
// keeps its keys with null values, so a reader finds the same shape, and the mean is never divided
// by a zero count.
void spread_object(const json_writer &w, const spread &f, double scale, bool with_mean)
{
    if (f.count == 0) {
        std::fputs(with_mean ? "{\"min\": null, \"mean\": null, \"max\": null}"
                             : "{\"min\": null, \"max\": null}", w.out);
        return;
    }
    std::fputs("{\"min\": ", w.out);
    number(w, f.min * scale);
    if (with_mean) {
        std::fputs(", \"mean\": ", w.out);
        // The mean is worked out only here, from the sum: a sum of 90 over 3 values at scale 0.5
        // prints 15.000.
        number(w, f.sum / double(f.count) * scale);
    }
    std::fputs(", \"max\": ", w.out);
    number(w, f.max * scale);
    std::fputs("}", w.out);
}

void programs(const json_writer &w, const stream_state &s)
{
    std::fputs("\"programs\": [", w.out);
    for (unsigned i = 0; i < s.program_count; ++i) {
        const program &g = s.programs[i];
        std::fprintf(w.out, "%s{\"program_number\": %u, \"pmt_pid\": %u, \"pcr_pid\": ", i ? ", " : "",
                     g.program_number, g.pmt_pid);
        // Which PID carries the PCR is known only from the PMT, so it is null until one has been
        // read.
        if (g.pmt_known)
            std::fprintf(w.out, "%u", g.pcr_pid);
        else
            std::fputs("null", w.out);
        std::fputs(", \"streams\": [", w.out);
        for (unsigned k = 0; k < g.stream_count; ++k)
            std::fprintf(w.out, "%s{\"pid\": %u, \"stream_type\": %u}", k ? ", " : "",
                         g.streams[k].pid, g.streams[k].stream_type);
        std::fputs("]}", w.out);
    }
    // programs, network_object and arrival_object write the comma after themselves. For the other
    // parts write_json_report does.
    std::fputs("],", w.out);
}

// The counterpart of spread_object for figures that are in ms already: nothing is scaled, and
// known takes the place of the count. f.mean is read only with with_mean.
void ms_object(const json_writer &w, bool known, const ms_figures &f, bool with_mean)
{
    if (!known) {
        std::fputs(with_mean ? "{\"min\": null, \"mean\": null, \"max\": null}"
                             : "{\"min\": null, \"max\": null}", w.out);
        return;
    }
    std::fputs("{\"min\": ", w.out);
    number(w, f.min);
    if (with_mean) {
        std::fputs(", \"mean\": ", w.out);
        number(w, f.mean);
    }
    std::fputs(", \"max\": ", w.out);
    number(w, f.max);
    std::fputs("}", w.out);
}

// v is evaluated by the caller even when known is false, so a caller must not index with a clock
// that does not exist just to pass it.
void number_or_null(const json_writer &w, bool known, double v)
{
    if (known)
        number(w, v);
    else
        std::fputs("null", w.out);
}

void network_object(const json_writer &w, const stream_state &s)
{
    std::fputs("\"network\": ", w.out);
    // A stream that came without a network still has the key, as null.
    if (!s.networked) {
        std::fputs("null,", w.out);
        return;
    }
    const network_state &n = s.network;
    const derived_figures &d = s.figures;
    char flow[ENDPOINT_TEXT_SIZE];
    format_endpoint(s.flow, flow, sizeof flow);
    std::fprintf(w.out, "{\"flow\": \"%s\", \"rtp\": %s, \"datagrams\": %llu, \"ts_packets\": %llu, "
                        "\"ts_per_datagram\": ",
                 flow, n.rtp_seq.any ? "true" : "false", (unsigned long long)n.datagrams,
                 (unsigned long long)n.ts_packets);
    // Before the first datagram there is no smallest or largest to tell.
    if (n.datagrams)
        std::fprintf(w.out, "{\"min\": %u, \"max\": %u}", n.ts_per_datagram_min, n.ts_per_datagram_max);
    else
        std::fputs("{\"min\": null, \"max\": null}", w.out);
    std::fputs(", \"other_flows\": [", w.out);
    // Only the flows that have a place in the list are written; the rest appear as one number in
    // other_flows_not_listed.
    for (unsigned i = 0; i < n.other_flows_listed; ++i) {
        char other[ENDPOINT_TEXT_SIZE];
        format_endpoint(n.other_flows[i].flow, other, sizeof other);
        std::fprintf(w.out, "%s{\"flow\": \"%s\", \"datagrams\": %llu}", i ? ", " : "", other,
                     (unsigned long long)n.other_flows[i].datagrams);
    }
    std::fprintf(w.out, "], \"other_flows_not_listed\": %llu, \"other_frames\": %llu, \"fragments\": %llu, "
                        "\"truncated\": %llu, \"iat_ms\": ",
                 (unsigned long long)n.other_flows_not_listed, (unsigned long long)n.other_frames,
                 (unsigned long long)n.fragments, (unsigned long long)n.truncated);
    ms_object(w, d.iat_known, d.iat, true);
    std::fputs(", \"rtp_seq\": ", w.out);
    // Without RTP the sequence figures are null rather than zeros, which would read as a stream
    // without loss.
    if (!n.rtp_seq.any) {
        std::fputs("null", w.out);
    } else {
        // The loss and the jitter are taken from the derived figures, the other counts straight
        // from the sequence state.
        std::fprintf(w.out,
                     "{\"lost\": %llu, \"duplicates\": %llu, \"reordered\": %llu, \"restarts\": %llu, "
                     "\"jitter_ms_max\": ",
                     (unsigned long long)d.rtp_lost, (unsigned long long)n.rtp_seq.duplicates,
                     (unsigned long long)n.rtp_seq.reordered, (unsigned long long)n.rtp_seq.restarts);
        number(w, d.rtp_jitter_ms_max);
        std::fputs("}", w.out);
    }
    std::fputs(", \"mdi\": ", w.out);
    // The figures exist only once a whole interval has been measured; until then the object is
    // null.
    if (!n.mdi.whole_interval) {
        std::fputs("null", w.out);
    } else {
        std::fprintf(w.out, "{\"intervals\": %llu, \"df_ms\": ", (unsigned long long)n.mdi.intervals);
        ms_object(w, d.df_known, d.df, true);
        std::fprintf(w.out, ", \"mlr_max\": %llu, \"lost_ts_packets\": %llu}",
                     (unsigned long long)n.mdi.mlr_max, (unsigned long long)n.mdi.lost_ts_packets);
    }
    // What the kernel dropped before the probe read it: only a live feed.
    if (s.live)
        std::fprintf(w.out, ", \"receive_drops\": %llu, \"receive_buffer\": %lld}",
                     (unsigned long long)s.receive_drops, (long long)s.receive_buffer);
    else
        std::fputs(", \"receive_drops\": null, \"receive_buffer\": null}", w.out);
    // Both branches above have closed the network object, so only the comma is left.
    std::fputs(",", w.out);
}

void arrival_object(const json_writer &w, const stream_state &s)
{
    std::fputs("\"arrival\": ", w.out);
    // The same test as in pcr_arrival_object, so a stream without arrival times has null here and
    // in the PCR figures of each PID.
    if (s.arrival.source == ARRIVAL_NONE) {
        std::fputs("null,", w.out);
        return;
    }
    std::fprintf(w.out, "{\"source\": \"%s\", \"breaks\": %llu, \"usable\": %s},", arrival_source_name(s.arrival.source),
                 (unsigned long long)s.arrival.breaks, s.figures.arrival_usable ? "true" : "false");
}

// The PCRs of a clock against arrival; null without arrival times.
void pcr_arrival_object(const json_writer &w, const stream_state &s, const pid_state &p)
{
    std::fputs(", \"arrival\": ", w.out);
    if (s.arrival.source == ARRIVAL_NONE) {
        std::fputs("null", w.out);
        return;
    }
    const derived_figures &d = s.figures;
    // A negative clock means that the PID has none. usable must be tested before c is used as an
    // index into the figures below.
    bool usable = s.figures.arrival_usable && p.clock >= 0;
    int c = p.clock;
    std::fputs("{\"fo_ppm\": ", w.out);
    // usable guards both arguments, as both are evaluated before number_or_null looks at known.
    number_or_null(w, usable && d.fo_known[c], usable ? d.fo_ppm[c] : 0);
    // null, not a spread of nulls, when no PCR qualifies: as fo_ppm is.
    std::fputs(", \"oj_ms\": ", w.out);
    if (usable && d.oj_known[c]) {
        // The 0 only fills the place of the mean, which ms_object does not print when with_mean is
        // false.
        ms_figures oj{d.oj_min_ms[c], 0, d.oj_max_ms[c]};
        ms_object(w, true, oj, false);
    } else {
        std::fputs("null", w.out);
    }
    std::fputs(", \"dr_ppm_per_hour\": ", w.out);
    // There is a single drift rate for the stream, that of the reference clock, so the PIDs of
    // other clocks get null.
    number_or_null(w, usable && c == s.reference_clock && d.dr_known, d.dr_ppm_per_hour);
    std::fputs("}", w.out);
}

void pid_object(const json_writer &w, const stream_state &s, unsigned pid, const pid_state &p)
{
    std::fprintf(w.out,
                 "{\"pid\": %u, \"packets\": %llu, \"tei\": %llu, \"scrambled\": %llu, \"cc_errors\": %llu, \"pcr\": ",
                 pid, (unsigned long long)p.packets, (unsigned long long)p.tei,
                 (unsigned long long)p.scrambled, (unsigned long long)p.cc_errors);
    // A PID without PCRs has null here, not an object of zeros; its packet counts above stand all
    // the same.
    if (p.pcr_count == 0) {
        std::fputs("null", w.out);
    } else {
        std::fprintf(w.out, "{\"count\": %llu, \"interval_ms\": ", (unsigned long long)p.pcr_count);
        // Intervals are kept in ticks and printed in ms. The bitrates below are in bit/s already
        // and take scale 1.
        spread_object(w, p.pcr_interval, 1.0 / double(TICKS_PER_MS), true);
        std::fputs(", \"bitrate_bps\": ", w.out);
        spread_object(w, p.bitrate, 1.0, true);
        std::fputs(", \"accuracy_ns_max\": ", w.out);
        if (p.accuracy_known)
            number(w, p.accuracy_ns_max);
        else
            std::fputs("null", w.out);
        pcr_arrival_object(w, s, p);
        std::fputs("}", w.out);
    }
    std::fputs(", \"pes\": ", w.out);
    if (p.pes_count == 0) {
        std::fputs("null", w.out);
    } else {
        std::fprintf(w.out, "{\"count\": %llu, \"pts\": %llu, \"dts\": %llu, \"pts_pcr_ms\": ",
                     (unsigned long long)p.pes_count, (unsigned long long)p.pts_count,
                     (unsigned long long)p.dts_count);
        // A PID may have PES packets without one that could be set against a PCR, so this spread
        // has its own test and is null as a whole.
        if (p.pts_pcr.count == 0)
            std::fputs("null", w.out);
        else
            spread_object(w, p.pts_pcr, 1.0 / double(TICKS_PER_MS), false);
        std::fputs("}", w.out);
    }
    std::fputs("}", w.out);
}

// Taking the array by reference keeps its length in the type: the loop covers each check, and an
// array of another size does not compile.
std::uint64_t total_of(const std::uint64_t (&counts)[CHECK_COUNT])
{
    std::uint64_t total = 0;
    for (std::uint64_t n : counts)
        total += n;
    return total;
}

void checks_object(std::FILE *out, const std::uint64_t (&counts)[CHECK_COUNT])
{
    std::fputs("{", out);
    // Checks that counted nothing are written too, as 0, so each line and report has the same
    // keys.
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        std::fprintf(out, "%s\"%s\": %llu", c ? ", " : "", CHECK_NAMES[c], (unsigned long long)counts[c]);
    std::fputs("}", out);
}

void events_array(const json_writer &w, const stream_state &s, const event_list &events)
{
    std::fputs("\"events\": [", w.out);
    // The list may hold fewer events than were counted. The callers write the difference as
    // events_not_listed.
    for (std::size_t i = 0; i < events.size; ++i) {
        const event &e = events.entries[i];
        char detail[128];
        format_detail(e, detail, sizeof detail);
        if (i)
            std::fputs(",", w.out);
        next_line(w, "  ");
        std::fprintf(w.out, "{\"check\": \"%s\", \"offset\": %llu, \"pid\": ", CHECK_NAMES[e.check],
                     (unsigned long long)e.offset);
        // NO_EVENT_PID marks an event that belongs to no single PID; it must not be printed as a
        // number.
        if (e.pid == NO_EVENT_PID)
            std::fputs("null", w.out);
        else
            std::fprintf(w.out, "%u", e.pid);
        // The keys frame and arrival_s appear only for a networked stream. In one, an event
        // without a frame still has both, as null.
        if (s.networked) {
            // Where the packet came in a capture or feed: its frame, and
            // when, from the first frame.
            if (e.frame) {
                // A frame stamped before the first one comes before 0.
                std::uint64_t magnitude = e.arrival_ns < 0 ? 0 - std::uint64_t(e.arrival_ns) : std::uint64_t(e.arrival_ns);
                // The sign is written apart from the digits, because the whole seconds may be 0:
                // -5,000,000 ns gives "-0.005000000", where a signed division would lose the
                // minus. The nine padded digits keep the full nanoseconds, which a double might
                // round.
                std::fprintf(w.out, ", \"frame\": %llu, \"arrival_s\": %s%llu.%09llu", (unsigned long long)e.frame,
                             e.arrival_ns < 0 ? "-" : "", (unsigned long long)(magnitude / 1000000000),
                             (unsigned long long)(magnitude % 1000000000));
            }
            else
                std::fputs(", \"frame\": null, \"arrival_s\": null", w.out);
        }
        std::fprintf(w.out, ", \"detail\": \"%s\"}", detail);
    }
    std::fputs("]", w.out);
}

// The names of the checks of mask (bit c for check c).
void check_names(std::FILE *out, std::uint32_t mask)
{
    std::fputs("[", out);
    // The first name is not always check 0, so a flag and not c decides on the comma.
    bool first = true;
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        if (mask >> c & 1) {
            std::fprintf(out, "%s\"%s\"", first ? "" : ", ", CHECK_NAMES[c]);
            first = false;
        }
    std::fputs("]", out);
}

// The absences still open, as they began.
void ongoing_array(const json_writer &w, const stream_state &s)
{
    ongoing_gap gaps[ONGOING_LISTED];
    std::size_t total = ongoing_list(s, gaps, ONGOING_LISTED);
    // ongoing_list may find more gaps than the array holds, so the loop must stop at its end. Of
    // 70 gaps 64 are written, and ongoing_not_listed says 6.
    std::size_t listed = total < ONGOING_LISTED ? total : ONGOING_LISTED;
    std::fputs("\"ongoing\": [", w.out);
    for (std::size_t i = 0; i < listed; ++i) {
        if (i)
            std::fputs(",", w.out);
        next_line(w, "  ");
        std::fprintf(w.out, "{\"check\": \"%s\", \"pid\": %u, \"since_offset\": %llu, \"since_ms\": ",
                     CHECK_NAMES[gaps[i].check], gaps[i].pid, (unsigned long long)gaps[i].since_offset);
        number(w, ticks_to_ms(double(gaps[i].since)));
        std::fputs("}", w.out);
    }
    std::fprintf(w.out, "], \"ongoing_not_listed\": %llu", (unsigned long long)(total - listed));
}

// Converts stream time from ticks to ms. An unknown time is null, not 0, which would be a real
// point in the stream.
void time_or_null(const json_writer &w, bool known, std::int64_t ticks)
{
    if (known)
        number(w, ticks_to_ms(double(ticks)));
    else
        std::fputs("null", w.out);
}

}  // namespace

void write_json_period(const stream_state &s, const period_report &r, std::FILE *out)
{
    // Always compact: in JSON Lines a period must stay on one line, so next_line must write
    // nothing in events_array.
    json_writer w{out, true};
    const period_line &line = r.line;
    // A feed's name is of letters, digits and ._- only: nothing to escape.
    if (s.feed_name)
        std::fprintf(out, "{\"feed\": \"%s\", ", s.feed_name);
    // The opening brace comes with whichever key is first, the feed or the period.
    std::fputs(s.feed_name ? "\"period\": {\"from_ms\": " : "{\"period\": {\"from_ms\": ", out);
    time_or_null(w, line.from_known, line.from);
    std::fputs(", \"to_ms\": ", out);
    time_or_null(w, line.to_known, line.to);
    std::fprintf(out, ", \"offset_from\": %llu, \"offset_to\": %llu}, \"checks\": ",
                 (unsigned long long)line.offset_from, (unsigned long long)line.offset_to);
    checks_object(out, r.counts);
    std::fputs(", \"totals\": ", out);
    checks_object(out, r.totals);
    std::fputs(", ", out);
    events_array(w, s, r.events);
    // The sum is over all checks of this period, so with 120 counted and 100 in the list it gives
    // 20. The list must never hold more than was counted, as the subtraction is unsigned.
    std::fprintf(out, ", \"events_not_listed\": %llu",
                 (unsigned long long)(total_of(r.counts) - r.events.size));
    std::fputs(", \"ongoing\": ", out);
    check_names(out, r.ongoing);
    // Drops of the receive buffer exist only for a live feed; elsewhere the key is left out, while
    // write_json_report gives null.
    if (r.live)
        std::fprintf(out, ", \"receive_drops\": %llu", (unsigned long long)r.receive_drops);
    // Without arrival times the key is missing. With them but without a usable figure it is null,
    // so a reader can tell the two apart.
    if (r.arrival_known) {
        std::fputs(", \"fo_ppm\": ", out);
        number_or_null(w, r.arrival_usable && r.fo_known, r.fo_ppm);
    }
    // The newline ends the record; the caller flushes.
    std::fputs("}\n", out);
}

void write_json_report(const stream_state &s, std::FILE *out, bool compact)
{
    json_writer w{out, compact};
    if (s.feed_name) {
        std::fprintf(out, "{\"feed\": \"%s\",", s.feed_name);
        next_line(w, " ");
    }
    // With a feed name the brace has been written already.
    std::fputs(s.feed_name ? "" : "{", out);
    std::fprintf(out,
                 "\"input\": {\"format\": \"%s\", \"bytes\": %llu, \"packets\": %llu, \"skipped_bytes\": %llu, \"ended_inside_packet\": %s},",
                 format_name(s.format), (unsigned long long)s.bytes, (unsigned long long)s.packets,
                 (unsigned long long)s.skipped_bytes, s.ended_inside_packet ? "true" : "false");
    next_line(w, " ");
    network_object(w, s);
    next_line(w, " ");
    arrival_object(w, s);
    next_line(w, " ");
    std::fputs("\"duration_ms\": ", out);
    // A stream that never told a time has no duration, so null.
    time_or_null(w, s.any_time, s.duration);
    std::fputs(",", out);
    next_line(w, " ");
    programs(w, s);
    next_line(w, " ");
    write_si_json(out, s);
    std::fputs(",", out);
    next_line(w, " ");
    std::fputs("\"pids\": [", out);
    // PIDs without packets are skipped, so the number of the PID cannot tell whether a comma is
    // due.
    bool first = true;
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        if (pid_of(s, pid).packets == 0)
            continue;
        if (!first)
            std::fputs(",", out);
        next_line(w, "  ");
        pid_object(w, s, pid, pid_of(s, pid));
        first = false;
    }
    std::fputs("],", out);
    next_line(w, " ");
    // Written only when the pool is smaller than the range of PIDs, as only then can a PID go
    // without an entry of its own. packets_beyond counts the packets of those PIDs together.
    if (s.pids.capacity < PID_COUNT) {
        std::fprintf(out, "\"pid_pool\": {\"size\": %u, \"pids_beyond\": %u, \"packets_beyond\": %llu},",
                     s.pids.capacity, s.pids.beyond, (unsigned long long)pids_beyond_entry(s).packets);
        next_line(w, " ");
    }
    std::fputs("\"checks\": ", out);
    checks_object(out, s.counts);
    std::fputs(",", out);
    next_line(w, " ");
    events_array(w, s, s.events);
    std::fputs(",", out);
    next_line(w, " ");
    // Here the counts are those of the whole run, set against the events kept for the report.
    std::fprintf(out, "\"events_not_listed\": %llu,", (unsigned long long)(total_of(s.counts) - s.events.size));
    next_line(w, " ");
    ongoing_array(w, s);
    std::fputs(",", out);
    next_line(w, " ");
    std::fputs("\"ignored\": ", out);
    // Ignored checks are still counted under "checks" above; this list tells the reader which they
    // are.
    check_names(out, s.ignored);
    std::fputs("}\n", out);
}
