// The top of tscheck: see run.h.
#include "run.h"

#include "events.h"
#include "figures.h"
#include "period_lines.h"
#include "periods.h"

namespace {

// The periods end before the packet that made them due; its own events
// count in the period after them.
void write_due_periods(stream_state &s)
{
    period_line line;
    while (next_due_period(s, line)) {
        settle_period_figures(s);
        write_period_line(s, line);
        period_figures_closed(s);
        period_written(s, line, true);
    }
    packet_release(s);
}

}  // namespace

std::size_t run_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    std::size_t used = 0;
    for (;;) {
        used += frame_buffer(s, f, data + used, size - used);
        if (!f.paused)
            return used;
        write_due_periods(s);
    }
}

void run_datagram(stream_state &s, flow_state &f)
{
    while (flow_packets(s, f))
        write_due_periods(s);
}

void run_end(stream_state &s)
{
    if (s.periods.enabled) {
        period_line line = last_period_line(s);
        settle_period_figures(s);
        write_period_line(s, line);
        period_figures_closed(s);
        period_written(s, line, false);
    }
    settle_figures(s);
}
