// Output layer: the Prometheus text format 0.0.4 and OpenMetrics 1.0.0
// writer. Each public call remembers where it began and, when any of its
// bytes did not fit, goes back there, so a full buffer never holds half a
// line or half a histogram.
#include "exposition.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void put(exposition &x, const char *s, std::size_t n)
{
    if (x.overflow)
        return;
    if (n > x.capacity - x.size) {
        x.overflow = true;
        return;
    }
    std::memcpy(x.buf + x.size, s, n);
    x.size += n;
}

void put(exposition &x, const char *s) { put(x, s, std::strlen(s)); }

void put_u64(exposition &x, std::uint64_t v)
{
    char text[24];
    auto r = std::to_chars(text, text + sizeof text, v);
    put(x, text, std::size_t(r.ptr - text));
}

// canonical: OpenMetrics' form for le values, where a whole number keeps a
// ".0" so that 1 and 1.0 do not make two series.
void put_double(exposition &x, double v, bool canonical = false)
{
    if (std::isnan(v)) {
        put(x, "NaN");
        return;
    }
    if (std::isinf(v)) {
        put(x, v > 0 ? "+Inf" : "-Inf");
        return;
    }
    // Shortest round trip: what both parsers read back to the same double,
    // where %.17g would print 0.1 as 0.10000000000000001. The fewest
    // significant digits that read back, in %g's form or, for a whole
    // number that %g writes with an exponent, in full when that is shorter.
    char text[40];
    int length = 0;
    for (int digits = 1; digits <= 17; ++digits) {
        length = std::snprintf(text, sizeof text - 2, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    char whole[40];
    if (std::memchr(text, 'e', std::size_t(length)) && v == std::trunc(v) && std::fabs(v) < 1e17) {
        int n = std::snprintf(whole, sizeof whole - 2, "%.0f", v);
        if (n <= length) {
            std::memcpy(text, whole, std::size_t(n) + 1);
            length = n;
        }
    }
    char *end = text + length;
    if (canonical && !std::memchr(text, '.', std::size_t(end - text)) &&
        !std::memchr(text, 'e', std::size_t(end - text))) {
        *end++ = '.';
        *end++ = '0';
    }
    put(x, text, std::size_t(end - text));
}

// Escapes backslash and newline, and the double quote when quote is set:
// label values in both formats and HELP text in OpenMetrics escape it, HELP
// text in the Prometheus text format does not.
void put_escaped(exposition &x, const char *s, bool quote)
{
    const char *run = s;
    for (; *s; ++s) {
        const char *with = nullptr;
        if (*s == '\\')
            with = "\\\\";
        else if (*s == '\n')
            with = "\\n";
        else if (*s == '"' && quote)
            with = "\\\"";
        if (!with)
            continue;
        put(x, run, std::size_t(s - run));
        put(x, with, 2);
        run = s + 1;
    }
    put(x, run, std::size_t(s - run));
}

bool ends_with(const char *s, std::size_t n, const char *suffix)
{
    std::size_t k = std::strlen(suffix);
    return n >= k && std::memcmp(s + n - k, suffix, k) == 0;
}

// The sample's labels, with le last for a histogram bucket.
void put_labels(exposition &x, const char *const *labels, unsigned label_pairs,
                const double *le = nullptr)
{
    if (label_pairs == 0 && !le && !x.feed)
        return;
    put(x, "{", 1);
    if (x.feed) {
        put(x, "feed=\"", 6);
        put_escaped(x, x.feed, true);
        put(x, "\"", 1);
    }
    for (unsigned i = 0; i < label_pairs; ++i) {
        if (i || x.feed)
            put(x, ",", 1);
        put(x, labels[2 * i]);
        put(x, "=\"", 2);
        put_escaped(x, labels[2 * i + 1], true);
        put(x, "\"", 1);
    }
    if (le) {
        if (label_pairs || x.feed)
            put(x, ",", 1);
        put(x, "le=\"", 4);
        put_double(x, *le, x.format == FORMAT_OPENMETRICS);
        put(x, "\"", 1);
    }
    put(x, "}", 1);
}

// Writing starts at mark; a call that overflowed leaves nothing behind.
void settle(exposition &x, std::size_t mark)
{
    if (x.overflow)
        x.size = mark;
}

const char *prometheus_type(const char *type)
{
    if (!std::strcmp(type, "info") || !std::strcmp(type, "stateset"))
        return "gauge";
    if (!std::strcmp(type, "gaugehistogram"))
        return "histogram";
    if (!std::strcmp(type, "unknown"))
        return "untyped";
    return type;
}

const char *openmetrics_type(const char *type)
{
    return std::strcmp(type, "untyped") ? type : "unknown";
}

}  // namespace

void expo_family(exposition &x, const char *name, const char *type, const char *help,
                 const char *unit)
{
    if (x.overflow || x.samples_only)
        return;
    std::size_t mark = x.size;
    std::size_t n = std::strlen(name);
    if (x.format == FORMAT_PROMETHEUS) {
        if (help) {
            put(x, "# HELP ");
            put(x, name, n);
            put(x, " ", 1);
            put_escaped(x, help, false);
            put(x, "\n", 1);
        }
        put(x, "# TYPE ");
        put(x, name, n);
        put(x, " ", 1);
        put(x, prometheus_type(type));
        put(x, "\n", 1);
        settle(x, mark);
        return;
    }
    const char *om_type = openmetrics_type(type);
    if (!std::strcmp(om_type, "counter") && ends_with(name, n, "_total"))
        n -= 6;
    else if (!std::strcmp(om_type, "info") && ends_with(name, n, "_info"))
        n -= 5;
    put(x, "# TYPE ");
    put(x, name, n);
    put(x, " ", 1);
    put(x, om_type);
    put(x, "\n", 1);
    // A UNIT line must name the family's own suffix; a unit the name does not
    // end with would make the whole body invalid, so it is left out.
    std::size_t u = unit ? std::strlen(unit) : 0;
    if (u && n > u && name[n - u - 1] == '_' && std::memcmp(name + n - u, unit, u) == 0) {
        put(x, "# UNIT ");
        put(x, name, n);
        put(x, " ", 1);
        put(x, unit, u);
        put(x, "\n", 1);
    }
    if (help) {
        put(x, "# HELP ");
        put(x, name, n);
        put(x, " ", 1);
        put_escaped(x, help, true);
        put(x, "\n", 1);
    }
    settle(x, mark);
}

void expo_counter(exposition &x, const char *name, const char *const *labels, unsigned label_pairs,
                  std::uint64_t value)
{
    if (x.overflow)
        return;
    std::size_t mark = x.size;
    put(x, name);
    put_labels(x, labels, label_pairs);
    put(x, " ", 1);
    put_u64(x, value);
    put(x, "\n", 1);
    settle(x, mark);
}

void expo_gauge(exposition &x, const char *name, const char *const *labels, unsigned label_pairs,
                double value)
{
    if (x.overflow)
        return;
    std::size_t mark = x.size;
    put(x, name);
    put_labels(x, labels, label_pairs);
    put(x, " ", 1);
    put_double(x, value);
    put(x, "\n", 1);
    settle(x, mark);
}

namespace {

// One line of a histogram: name and suffix, the labels and le when given,
// a count.
void put_histogram_line(exposition &x, const char *name, const char *suffix, const char *const *labels,
                        unsigned label_pairs, const double *le, std::uint64_t value)
{
    put(x, name);
    put(x, suffix);
    put_labels(x, labels, label_pairs, le);
    put(x, " ", 1);
    put_u64(x, value);
    put(x, "\n", 1);
}

}  // namespace

void expo_histogram(exposition &x, const char *name, const char *const *labels,
                    unsigned label_pairs, const double *bounds,
                    const std::uint64_t *cumulative_counts, unsigned bucket_count,
                    std::uint64_t count, double sum)
{
    if (x.overflow)
        return;
    std::size_t mark = x.size;
    for (unsigned i = 0; i < bucket_count; ++i)
        put_histogram_line(x, name, "_bucket", labels, label_pairs, &bounds[i], cumulative_counts[i]);
    bool last_is_inf = bucket_count && std::isinf(bounds[bucket_count - 1]) &&
                       bounds[bucket_count - 1] > 0;
    const double inf = INFINITY;
    if (!last_is_inf)
        put_histogram_line(x, name, "_bucket", labels, label_pairs, &inf, count);
    put(x, name);
    put(x, "_sum");
    put_labels(x, labels, label_pairs);
    put(x, " ", 1);
    put_double(x, sum);
    put(x, "\n", 1);
    put_histogram_line(x, name, "_count", labels, label_pairs, nullptr, count);
    settle(x, mark);
}

void expo_end(exposition &x)
{
    if (x.format == FORMAT_OPENMETRICS)
        put(x, "# EOF\n");
}
