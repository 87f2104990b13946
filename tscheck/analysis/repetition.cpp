// Analysis layer: see repetition.h.
#include "repetition.h"

#include "interval_check.h"
#include "publish.h"
#include "references.h"
#include "si_checks.h"
#include "timebase.h"

// Takes an occurrence from its offset to a time on a clock, runs the checks that its kinds ask
// for, and publishes it last, with its stamp already compared with the clock. kinds is a mask, so
// one call can run several checks.
void deliver_occurrence(stream_state &s, const instant &at, unsigned kinds, std::uint16_t pid,
                        std::uint64_t value, std::uint64_t offset)
{
    pid_state &p = pid_entry(s, pid);
    if (kinds & OCC_PAT)
        repetition_check(s, s.last_pat, at, PSI_REPETITION_MAX, PAT_error, offset, pid, true);
    if (kinds & OCC_PMT)
        repetition_check(s, p.last_pmt, at, PSI_REPETITION_MAX, PMT_error, offset, pid, false);
    if (kinds & OCC_PTS) {
        // The absence scan walks the tracked PIDs only.
        track_pid(s, pid);
        repetition_check(s, p.last_pts, at, PTS_REPETITION_MAX, PTS_error, offset, pid, false);
    }
    if (kinds & OCC_SI)
        si_section_timed(s, at, pid, std::uint32_t(value), offset);
    // The stamp against the program clock: a PTS for the PID's figures,
    // both PTS and DTS for the listeners.
    bool stamped = at.timed && (kinds & (OCC_PTS_PCR | OCC_DTS_PCR));
    // From 90 kHz units to 27 MHz ticks: a PTS of 90000 becomes 27000000. 0 also stands for no
    // stamp or no time, so listeners must test kinds and at.timed first.
    std::int64_t stamp_ticks = stamped ? clock_difference(std::int64_t(value) * PCR_EXTENSION_PER_BASE, at.clock) : 0;
    if ((kinds & OCC_PTS_PCR) && at.timed)
        spread_add(p.pts_pcr, double(stamp_ticks));
    found_occurrence o{at, kinds, pid, value, offset, stamp_ticks};
    publish(s, finding{.kind = FOUND_OCCURRENCE, .occurrence = &o});
}

void occurrence(stream_state &s, int clock, std::uint64_t offset, unsigned kinds, std::uint16_t pid,
                std::uint64_t value)
{
    instant at;
    if (note_occurrence(s, clock, offset, kinds, pid, value, at))
        deliver_occurrence(s, at, kinds, pid, value, offset);
}

void note_stream_time(stream_state &s, std::uint64_t offset, unsigned kinds, std::uint16_t pid,
                      std::uint64_t value)
{
    // The clock is picked at the call, so a switch in read_pmt affects only later occurrences.
    occurrence(s, s.reference_clock, offset, kinds, pid, value);
}

