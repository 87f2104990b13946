// The top of tscheck, above every layer: input read so far through a
// source into the analysis, in batches, and after each batch the lines of
// the periods that closed in it. Shared by the program and the fuzz target.
#pragma once

#include "capture.h"
#include "flow.h"
#include "framing.h"
#include "state.h"

// Frames what data holds, as frame_buffer does, writing the lines of the
// periods that close on the way; returns the bytes used up.
std::size_t run_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size);

// The TS packets of the datagram that flow_take_frame or
// flow_take_datagram took, with the lines of the periods that close.
void run_datagram(stream_state &s, flow_state &f);

enum capture_result : std::uint8_t {
    CAPTURE_READ,        // to its end
    CAPTURE_CUT,         // up to a record that could not be read: report, then the reason
    CAPTURE_UNREADABLE,  // nothing to report: only the reason
};

// A capture on standard input, its first held_size bytes already read into
// held: its frames down to the flow of the stream (wanted, or the first of
// TS packets), their packets through the analysis. The reason of a cut or
// unreadable capture goes to why; wait as capture_open takes it.
capture_result run_capture(stream_state &s, flow_state &f, const unsigned char *held, std::size_t held_size,
                           const ip_endpoint *wanted, capture_wait wait, void *context, char *why,
                           std::size_t why_size);

// At the end of the input: the last, partial period's line (with --every),
// and the figures of the whole stream worked out for the report.
void run_end(stream_state &s);
