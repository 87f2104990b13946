// Analysis layer, a listener: the periods of tscheck --every, counted on
// stream time. It hears what the analysis publishes (publish.h) and owns
// all the state of the periods. A period ends before the packet of the
// first PCR of the reference clock at or past its end: the events of that
// packet count in the next period, those settled at its PCR for earlier
// packets in the period that ends. It hears of a packet's end only when a
// PCR in it passed the end of the open period. A period that closes is
// copied into a queue; the top takes the copies out and has their lines
// written after each batch of input.
#pragma once

#include "finding.h"
#include "period_types.h"
#include "state.h"

// Periods that can close between two emptyings of the queue. One packet
// closes them at most once (a step of the clock past several ends queues
// one report, the empty periods after it counted in it), so a batch of at
// most this many packets cannot fill it.
constexpr std::size_t PERIOD_QUEUE_MAX = 32;

// Turns periodic reports on, with periods of length ticks and room for the
// first event_capacity events of each; false when memory could not be had.
bool periods_init(stream_state &s, std::int64_t length, bool json, std::size_t event_capacity);

// Ready for another stream, keeping the memory; gives it back.
void periods_reset(period_state &p);
void periods_free(period_state *p);

// Whether the periods hear f at all: most PCRs and occurrences are nothing
// to them. Inline, so that publish asks it before any call, mostly at
// compile time.
inline bool periods_listen(const finding &f)
{
    switch (f.kind) {
    case FOUND_PCR:
        return f.pcr->reference && f.pcr->arrival_known;
    case FOUND_OCCURRENCE:
        return (f.occurrence->kinds & OCC_PTS_PCR) && f.occurrence->at.timed;
    case FOUND_PERIOD:
        return false;
    default:
        return true;
    }
}

// What the periods answer to a finding: the period that it closed, if it
// closed one, for --metrics; and whether they wait for the end of the
// packet being examined (FOUND_PACKET_DONE), as a PCR in it passed the end
// of the open period.
struct period_answer {
    const period_report *closed;
    bool packet_end;
};

// What the analysis found (publish.h).
period_answer periods_hear(stream_state &s, const finding &f);

// The next closed period, oldest first, in r; false when none is queued.
// r's events stay valid until the next packet is examined.
bool periods_next_report(stream_state &s, period_report &r);

// How far the reference clock has gone, for the notice that no period can
// close: continuous steps so far and the offset of the PCR after the last.
struct period_progress {
    bool json;
    std::uint64_t advances;
    std::uint64_t advance_offset;
};
period_progress periods_progress(const stream_state &s);

// PCR_DR over the periods so far: false (null) without --every or with
// fewer than two periods that had a frequency offset.
bool periods_drift(const stream_state &s, double &ppm_per_hour);
