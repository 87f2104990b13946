// Record layer: what the analysis publishes as it finds it, the one message
// that the listeners (the periods of --every, the picture of --svg, the
// figures of --metrics) hear. Publishing is one call, publish (publish.h);
// a listener reads the message and, where it needs more, the stream state,
// never changing it.
#pragma once

#include "state.h"

struct period_report;  // period_types.h

enum finding_kind : std::uint8_t {
    FOUND_PACKET_DONE,  // the packet being examined is over (nothing more), told
                        // only to a listener that waits for it (publish.h)
    FOUND_EVENT,        // an event, counted for the whole stream (event)
    FOUND_PCR,          // a PCR taken in, its clock advanced (pcr)
    FOUND_OCCURRENCE,   // an occurrence handed its time (occurrence)
    FOUND_CLOCK,        // the reference clock advanced (clock)
    FOUND_DELAY_FACTOR, // an MDI interval closed with a DF (delay_factor_ms)
    FOUND_PERIOD,       // a period of --every closed (period), heard by --metrics
    FOUND_END,          // the input ended (nothing more)
};

// A PCR as the checks took it in.
struct found_pcr {
    std::uint16_t pid;
    int clock;                 // of the PID, -1 when it has none
    bool reference;            // the clock is the reference clock
    std::int64_t pcr;
    bool discontinuity;        // its discontinuity_indicator
    std::uint64_t offset;      // of its packet
    bool interval_known;       // a previous PCR, and no discontinuity_indicator
    std::int64_t interval;     // ticks from the previous PCR, negative for a jump back
    double bitrate;            // bit/s since the previous PCR, when the interval is > 0
    bool arrival_known;        // its packet's arrival time, and the arrival clock's breaks
    std::int64_t arrival_ns;
    std::uint64_t arrival_breaks;
    bool residual_known;       // its residual against the clock's fitted line
    double residual_ms;
};

struct found_occurrence {
    instant at;
    unsigned kinds;
    std::uint16_t pid;
    std::uint64_t value;       // the 33-bit PTS or DTS
    std::uint64_t offset;
    std::int64_t stamp_ticks;  // value against the program clock, when at is timed
};

struct found_clock {
    std::uint64_t offset;      // of the PCR's packet
    std::int64_t stream_time;
    bool continuous;
};

// Small, so that forming one costs a few stores: the kind, then what it
// found (the member that the kind names).
struct finding {
    finding_kind kind;
    union {
        const event *e;                       // FOUND_EVENT
        const found_pcr *pcr;                 // FOUND_PCR
        const found_occurrence *occurrence;   // FOUND_OCCURRENCE
        found_clock clock;                    // FOUND_CLOCK
        double delay_factor_ms;               // FOUND_DELAY_FACTOR
        const period_report *period;          // FOUND_PERIOD
    };
};
