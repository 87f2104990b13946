// Analysis layer: see publish.h.
#include "publish.h"

#include "events.h"

// Looks after the optional listeners between streams and at the end, and turns a check's failure
// into an event that is counted first and then published.
void listeners_reset(stream_state &s)
{
    if (s.periods)
        periods_reset(*s.periods);
    if (s.plot)
        plot_reset(*s.plot);
    if (s.metrics)
        metrics_reset(*s.metrics);
    if (s.recent)
        recent_reset(*s.recent);
}

void listeners_free(stream_state &s)
{
    periods_free(s.periods);
    plot_free(s.plot);
    metrics_free(s.metrics);
    recent_free(s.recent);
    // publish and listeners_reset take a null pointer to mean that the listener is off.
    s.periods = nullptr;
    s.plot = nullptr;
    s.metrics = nullptr;
    s.recent = nullptr;
}

void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a, std::int64_t b, std::int32_t c)
{
    event e{offset, a, b, c, pid, check, detail, 0, 0};
    count_event(s, e);
    // The finding only points to e, which is gone once this call returns.
    publish(s, finding{.kind = FOUND_EVENT, .e = &e});
}
