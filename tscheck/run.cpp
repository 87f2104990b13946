// The top of tscheck: see run.h.
#include "run.h"

#include "events.h"
#include "period_lines.h"

std::size_t run_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    std::size_t used = 0;
    for (;;) {
        used += frame_buffer(s, f, data + used, size - used);
        if (!f.paused)
            return used;
        // The periods end before the packet that made them due; its own
        // events count in the period after them.
        write_due_periods(s);
        packet_release(s);
    }
}
