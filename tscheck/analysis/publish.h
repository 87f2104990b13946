// Analysis layer: the one call by which the analysis publishes what it
// finds (finding.h) to the listeners that are set up: the periods of
// --every (periods.h), the picture of --svg (plot.h), the figures of
// --metrics (metrics_figures.h) and its last hour (recent.h). Without them it costs a few tests.
#pragma once

#include "finding.h"
#include "metrics_figures.h"
#include "periods.h"
#include "plot.h"
#include "recent.h"
#include "state.h"

// Inline: a finding goes straight to each listener that is set up, and
// without any it costs three tests. A packet is not announced; its end is
// told only while a listener waits for it (packet_end_heard).
inline void publish(stream_state &s, const finding &f)
{
    if (s.periods && periods_listen(f)) {
        const period_answer a = periods_hear(s, f);
        s.packet_end_heard = a.packet_end;
        if (a.closed && s.metrics)
            metrics_hear(*s.metrics, finding{.kind = FOUND_PERIOD, .period = a.closed});
    }
    if (s.plot && plot_listen(f))
        plot_hear(s, f);
    if (s.metrics && metrics_listen(f))
        metrics_hear(*s.metrics, f);
    if (s.recent && recent_listen(f))
        recent_hear(s, f);
}

// The listeners made ready for another stream, keeping their memory; and
// given back. Each is set up by its option (periods_init, plot_create,
// metrics_init, recent_init).
void listeners_reset(stream_state &s);
void listeners_free(stream_state &s);

// Counts one event for the whole stream (events.h) and publishes it: how
// every check of the analysis records its offending occurrences.
void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a = 0, std::int64_t b = 0, std::int32_t c = 0);
