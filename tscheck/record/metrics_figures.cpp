// Record layer: see metrics_figures.h.
#include "metrics_figures.h"

#include <cstdlib>
#include <cstring>

bool metrics_init(stream_state &s)
{
    s.metrics = static_cast<metrics_state *>(std::calloc(1, sizeof(metrics_state)));
    return s.metrics != nullptr;
}

void metrics_reset(metrics_state &m) { std::memset(&m, 0, sizeof m); }

void metrics_free(metrics_state *m) { std::free(m); }

void metrics_hear(metrics_state &m, const finding &f)
{
    if (f.kind == FOUND_PERIOD) {
        m.period_known = true;
        m.last_period = *f.period;
        // The copy would otherwise share the entries pointer of the reported period's list, whose
        // memory is not held here.
        m.last_period.events = event_list{};
        return;
    }
    if (f.kind != FOUND_PCR)
        return;
    const found_pcr &r = *f.pcr;
    if (r.clock < 0 || !r.interval_known || r.interval < 0)
        return;
    pcr_interval_histogram &h = m.clocks[r.clock];
    ++h.intervals;
    h.interval_sum += r.interval;
    // Buckets are cumulative: an interval of 15 ms raises those for 20, 40 and 100 ms. One above
    // the last bound raises none and shows only in intervals and interval_sum.
    for (unsigned b = 0; b < PCR_INTERVAL_BUCKETS; ++b)
        h.at_most[b] += r.interval <= PCR_INTERVAL_BOUNDS[b];
}
