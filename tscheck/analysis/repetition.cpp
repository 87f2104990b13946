// Analysis layer: see repetition.h.
#include "repetition.h"

#include "publish.h"
#include "timebase.h"

namespace {

// from_epoch_start: the first occurrence of an epoch is measured from the
// epoch's start, so that a table missing from the start is seen.
void repetition_check(stream_state &s, repetition &last, const instant &at, std::int64_t limit,
                      check_id check, std::uint64_t offset, std::uint16_t pid, bool from_epoch_start)
{
    if (at.timed) {
        bool same_epoch = last.timed && last.epoch == at.epoch;
        if (same_epoch || from_epoch_start) {
            std::int64_t since = at.stream_time - (same_epoch ? last.stream_time : at.epoch_start);
            if (since > limit)
                record_event(s, check, offset, pid, same_epoch ? DETAIL_INTERVAL : DETAIL_EPOCH_START,
                             since, limit / TICKS_PER_MS);
        }
    }
    last = repetition{at.timed, at.epoch, at.stream_time};
}

// The end of the stream as the last occurrence: a table or time stamp that
// stopped coming counts once, not never.
void absence_check(stream_state &s, const repetition &last, const instant &end, std::int64_t limit,
                   check_id check, std::uint16_t pid, bool from_epoch_start)
{
    bool same_epoch = last.timed && last.epoch == end.epoch;
    if (!same_epoch && !from_epoch_start)
        return;
    std::int64_t since = end.stream_time - (same_epoch ? last.stream_time : end.epoch_start);
    if (since > limit)
        record_event(s, check, s.bytes, pid, DETAIL_ABSENT, since, limit / TICKS_PER_MS);
}

}  // namespace

void deliver_occurrence(stream_state &s, const instant &at, unsigned kinds, std::uint16_t pid,
                        std::uint64_t value, std::uint64_t offset)
{
    pid_state &p = pid_entry(s, pid);
    if (kinds & OCC_PAT)
        repetition_check(s, s.last_pat, at, PSI_REPETITION_MAX, PAT_error, offset, pid, true);
    if (kinds & OCC_PMT)
        repetition_check(s, p.last_pmt, at, PSI_REPETITION_MAX, PMT_error, offset, pid, false);
    if (kinds & OCC_PTS)
        repetition_check(s, p.last_pts, at, PTS_REPETITION_MAX, PTS_error, offset, pid, false);
    // The stamp against the program clock: a PTS for the PID's figures,
    // both PTS and DTS for the listeners.
    bool stamped = at.timed && (kinds & (OCC_PTS_PCR | OCC_DTS_PCR));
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

void note_stream_time(stream_state &s, std::uint64_t offset, unsigned kinds, std::uint16_t pid)
{
    occurrence(s, s.reference_clock, offset, kinds, pid, 0);
}

void absence_at_end(stream_state &s)
{
    if (s.reference_clock < 0 || !s.clocks[s.reference_clock].have_pcr)
        return;
    const clock_state &c = s.clocks[s.reference_clock];
    instant end{true, c.epoch, c.stream_time, c.epoch_start, c.last_pcr};
    absence_check(s, s.last_pat, end, PSI_REPETITION_MAX, PAT_error, PAT_PID, true);
    // Only the PMTs of programs that the last PAT still lists: a program
    // that a new PAT dropped has stopped on purpose.
    for (unsigned i = 0; i < s.program_count; ++i) {
        const program &g = s.programs[i];
        bool counted = false;  // two programs may share a PMT PID
        for (unsigned k = 0; k < i; ++k)
            counted = counted || (s.programs[k].pmt_pid == g.pmt_pid && int(s.programs[k].pat_version) == s.pat_version);
        if (int(g.pat_version) == s.pat_version && !counted)
            absence_check(s, pid_of(s, g.pmt_pid).last_pmt, end, PSI_REPETITION_MAX, PMT_error, g.pmt_pid, false);
    }
    for (unsigned pid = 0; pid < PID_COUNT; ++pid) {
        const pid_state &p = pid_of(s, pid);
        if (p.pts_count)
            absence_check(s, p.last_pts, end, PTS_REPETITION_MAX, PTS_error, std::uint16_t(pid), false);
    }
}
