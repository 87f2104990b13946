// Analysis layer: see publish.h.
#include "publish.h"

#include "events.h"
#include "metrics_figures.h"
#include "periods.h"
#include "plot.h"

void publish(stream_state &s, const finding &f)
{
    if (s.periods)
        periods_hear(s, f);
    if (s.plot)
        plot_hear(s, f);
    if (s.metrics)
        metrics_hear(*s.metrics, f);
}

void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a, std::int64_t b, std::int32_t c)
{
    event e = count_event(s, check, offset, pid, detail, a, b, c);
    publish(s, finding{.kind = FOUND_EVENT, .e = &e});
}
