// The top of tscheck: see run.h.
#include "run.h"

#include "arrival.h"
#include "figures.h"
#include "link.h"
#include "loop.h"
#include "packet.h"
#include "period_lines.h"
#include "periods.h"
#include "publish.h"

#include <cstdio>

namespace {

// Input goes to the analysis in batches of at most this many packets, so
// that the periods they close never fill the queue (periods.h).
constexpr std::size_t BATCH_PACKETS = PERIOD_QUEUE_MAX;
// A batch of bytes: fewer whole packets than that, of any size, and always
// room for one with the bytes before its sync byte.
constexpr std::size_t BATCH_BYTES = BATCH_PACKETS * TS_PACKET_SIZE;

// The lines of the periods that closed, in order.
void write_closed_periods(stream_state &s)
{
    period_report r;
    while (periods_next_report(s, r))
        write_period_line(s, r);
}

}  // namespace

std::size_t run_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    // Without periods, no queue to empty: the buffer is one batch.
    const std::size_t most = s.periods ? BATCH_BYTES : size;
    std::size_t used = 0;
    for (;;) {
        std::size_t batch = size - used < most ? size - used : most;
        used += frame_buffer(s, f, data + used, batch);
        write_closed_periods(s);
        // A whole batch is always used up but for less than a packet; a
        // shorter one ends the buffer.
        if (batch < most || most == size)
            return used;
    }
}

void run_datagram(stream_state &s, flow_state &f)
{
    while (flow_packets(s, f, BATCH_PACKETS))
        write_closed_periods(s);
    write_closed_periods(s);
}

capture_result run_capture(stream_state &s, flow_state &f, const unsigned char *held, std::size_t held_size,
                           const ip_endpoint *wanted, capture_wait wait, void *context, char *why,
                           std::size_t why_size)
{
    char reason[400];
    capture_reader *c = capture_open(held, held_size, wait, context, reason, sizeof reason);
    if (!c && loop_stopped())
        return CAPTURE_READ;  // stopped before its header was whole: nothing read, the report says so
    if (!c) {
        std::snprintf(why, why_size, "not a capture that can be read: %s", reason);
        return CAPTURE_UNREADABLE;
    }
    int link_type = capture_link_type(c);
    if (!link_type_supported(link_type)) {
        std::snprintf(why, why_size, "link type %d of the capture is not one that can be read "
                      "(Ethernet, Linux cooked, raw IP, BSD loopback)", link_type);
        capture_close(c);
        return CAPTURE_UNREADABLE;
    }
    s.networked = true;
    arrival_clock_init(s.arrival, ARRIVAL_CAPTURE);
    flow_init(f, link_type, wanted);
    capture_result result = CAPTURE_READ;
    for (;;) {
        capture_record_in r;
        capture_status got = capture_next(c, r, reason, sizeof reason);
        if (got == CAPTURE_END)
            break;
        if (got == CAPTURE_ERROR) {
            std::snprintf(why, why_size, "capture read up to frame %llu: %s", (unsigned long long)f.frame, reason);
            result = CAPTURE_CUT;
            break;
        }
        if (flow_take_frame(s, f, r.data, r.captured, r.original, r.time_ns))
            run_datagram(s, f);
        s.bytes = capture_bytes(c);
        if (output_failed() || loop_stopped())
            break;
    }
    s.bytes = capture_bytes(c);
    capture_close(c);
    if (!f.selected && result != CAPTURE_CUT) {
        if (wanted) {
            char flow[ENDPOINT_TEXT_SIZE];
            format_endpoint(*wanted, flow, sizeof flow);
            std::snprintf(why, why_size, "no UDP datagram of TS packets to %s in the capture", flow);
        } else {
            std::snprintf(why, why_size, "no UDP flow of TS packets in the capture");
        }
        // Stopped before a flow of TS packets came: the report of what was
        // read, then the same reason.
        return loop_stopped() ? CAPTURE_CUT : CAPTURE_UNREADABLE;
    }
    return result;
}

void run_end(stream_state &s)
{
    publish(s, finding{.kind = FOUND_END, .e = nullptr});
    write_closed_periods(s);
    settle_figures(s);
}
