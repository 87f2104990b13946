// The top of tscheck, for standard input: a source on the loop that reads
// it to its end, TS of any packet size framed as it comes, or, once its
// first bytes tell a capture, the capture's records through the flow of
// the stream.
#pragma once

#include "endpoint.h"
#include "run.h"
#include "state.h"

struct standard_input_options {
    bool format_forced;         // --format
    input_format format;        // what --format named
    const ip_endpoint *flow;    // --flow, or nullptr: the first flow of TS packets
    bool every;                 // --every: notices while no period can close
};

// Reads standard input to its end (or a stop). Returns the errno of a read
// error, 0 when none; capture says how a capture ended, with the reason
// in why.
int read_standard_input(stream_state &s, const standard_input_options &o, capture_result &capture, char *why,
                        std::size_t why_size);
