// Output layer: a writer of the two text formats a Prometheus server
// scrapes, the Prometheus text exposition format 0.0.4 and OpenMetrics
// 1.0.0, into a buffer of the caller. Bounded: a call whose lines do not all
// fit writes nothing, sets overflow, and every later call writes nothing, so
// the buffer always holds whole calls and never more than its capacity.
//
// Names are given as the Prometheus text format shows them, the same for
// both formats: a counter family and its samples are named "..._total", an
// info family and its samples "..._info". The writer drops the suffix from
// the family name where OpenMetrics wants it dropped.
#pragma once

#include <cstddef>
#include <cstdint>

enum exposition_format : std::uint8_t {
    FORMAT_PROMETHEUS,   // text/plain; version=0.0.4
    FORMAT_OPENMETRICS,  // application/openmetrics-text; version=1.0.0
};

struct exposition {
    char *buf;
    std::size_t capacity, size;
    bool overflow;
    exposition_format format;
    // When set, every sample's first label: feed="feed" (a feed of --feeds).
    const char *feed = nullptr;
    // When set, expo_family only notes the family (counted in families) and
    // expo_head writes its head later: a body in parts writes a family's
    // head with the family's first item, in whichever piece that falls.
    bool defer_heads = false;
    std::uint32_t families = 0;
    const char *head_name = nullptr, *head_type = nullptr, *head_help = nullptr, *head_unit = nullptr;
};

// A body written in parts, so that no buffer bounds it: a scrape's
// connection asks for the next parts as its socket takes them (see
// render_metrics in metrics_http.h). A renderer writes whole parts only,
// as many as fit one buffer: it notes the size before each part and, when
// the part sets overflow, sets size back there, leaves the cursor on that
// part and stops; the OpenMetrics "# EOF" belongs to the last part. The
// cursor is the renderer's own but for done: zero at the start of a body,
// it says where the next part begins (part, and item within it when a
// renderer cuts a family into parts), and done once the last part is out;
// mark is the renderer's note of the body, set with its first part (for
// --feeds, which feeds the body has).
struct metrics_cursor {
    std::uint32_t part;
    std::uint32_t item;
    bool done;
    std::uint32_t mark = 0;
};

constexpr bool same_cursor(const metrics_cursor &a, const metrics_cursor &b)
{
    return a.part == b.part && a.item == b.item && a.done == b.done && a.mark == b.mark;
}

// Opens a family: HELP and TYPE (and UNIT, OpenMetrics only, when the family
// name ends in "_" unit). type is an OpenMetrics type: "counter", "gauge",
// "histogram", "gaugehistogram", "summary", "info", "stateset", "unknown";
// the Prometheus text format gets the type it has for it (info and stateset
// are gauges there, unknown is untyped). help may be null: no HELP line.
void expo_family(exposition &x, const char *name, const char *type, const char *help,
                 const char *unit = nullptr);

// The head of the family expo_family noted with defer_heads, written now.
void expo_head(exposition &x);

// Samples of the family just opened. labels: label_pairs pairs of C strings,
// name then value, e.g. {"check", "PAT_error"}; values are escaped here,
// names are written as they are. Integers print as integers, doubles in the
// shortest form that reads back to the same double, NaN, +Inf and -Inf as
// both formats spell them.
void expo_counter(exposition &x, const char *name, const char *const *labels, unsigned label_pairs,
                  std::uint64_t value);
void expo_gauge(exposition &x, const char *name, const char *const *labels, unsigned label_pairs,
                double value);

// One histogram: name_bucket for each of the bucket_count ascending upper
// bounds with its cumulative count, then name_bucket{le="+Inf"} with count
// (unless the last bound is already +Inf), name_sum and name_count. In
// OpenMetrics a bound that is a whole number is written with ".0", as that
// format's canonical le values are.
void expo_histogram(exposition &x, const char *name, const char *const *labels,
                    unsigned label_pairs, const double *bounds,
                    const std::uint64_t *cumulative_counts, unsigned bucket_count,
                    std::uint64_t count, double sum);

// The end of the body: "# EOF\n" for OpenMetrics, nothing for the
// Prometheus text format. After an overflow it writes nothing either: an
// OpenMetrics body without "# EOF" is refused whole by the server, rather
// than taken as complete.
void expo_end(exposition &x);
