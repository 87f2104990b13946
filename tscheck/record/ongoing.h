// Record layer: the absences still open (ongoing), as the reports, the
// period lines and the metrics list them. An absence is counted once, at
// the PCR where its limit passed (analysis/absences.h), and lasts until the
// next occurrence of what is missing; these read the state only.
#pragma once

#include "si_ids.h"
#include "state.h"

// The check that measures the repetition of one section of an "other"
// table (NIT, SDT and EIT p/f of other transport streams); CHECK_COUNT for
// the tables measured as a whole or not at all.
constexpr check_id other_table_check(std::uint8_t table_id)
{
    switch (table_id) {
    case TABLE_ID_NIT_OTHER: return NIT_other_error;
    case TABLE_ID_SDT_OTHER: return SDT_other_error;
    case TABLE_ID_EIT_PF_OTHER: return EIT_other_error;
    default: return CHECK_COUNT;
    }
}

struct ongoing_gap {
    check_id check;
    std::uint16_t pid;
    std::uint64_t since_offset;  // of the last occurrence, or of the epoch's first PCR
    std::int64_t since;          // its stream time, ticks
};

// Whether a program's PMT counts: listed by the last PAT, and not a PMT
// PID that an earlier such program shares.
bool program_measured(const stream_state &s, unsigned index);

// Calls f(const ongoing_gap &) for each gap still open, in the order of
// the checks' trackers (not sorted).
template <class F> void for_each_ongoing(const stream_state &s, F &&f)
{
    auto open = [&](const repetition &r, check_id check, std::uint16_t pid) {
        if (r.gap)
            f(ongoing_gap{check, pid, r.offset, r.stream_time});
    };
    open(s.last_pat, PAT_error, PAT_PID);
    for (unsigned i = 0; i < s.program_count; ++i)
        if (program_measured(s, i))
            open(s.pids[s.programs[i].pmt_pid].last_pmt, PMT_error, s.programs[i].pmt_pid);
    for (unsigned i = 0; i < s.tracked_count; ++i) {
        std::uint16_t pid = s.tracked[i];
        const pid_state &p = s.pids[pid];
        open(p.last_pts, PTS_error, pid);
        if (p.references & REFERENCE_ES)
            open(p.seen, PID_error, pid);
        if (p.references == 0 && p.episode == EPISODE_OPEN)
            open(p.unreferenced, Unreferenced_PID, pid);
    }
    if (!s.si_timing)
        return;
    const si_checks &si = *s.si_timing;
    open(si.nit_actual, NIT_actual_error, SI_NIT_PID);
    open(si.sdt_actual, SDT_actual_error, SI_SDT_PID);
    open(si.eit_pf_actual[0], EIT_actual_error, SI_EIT_PID);
    open(si.eit_pf_actual[1], EIT_actual_error, SI_EIT_PID);
    open(si.tdt, TDT_error, SI_TDT_PID);
    for (unsigned i = 0; i < si.timing_count; ++i) {
        const si_timing &t = si.timings[i];
        check_id other = other_table_check(std::uint8_t(t.key));
        if (other != CHECK_COUNT)
            open(t.last, other, t.pid);
        if (t.repetition_gap)
            f(ongoing_gap{SI_repetition_error, t.pid, t.last.offset, t.last.stream_time});
        if (t.pf_gap)
            f(ongoing_gap{EIT_PF_error, t.pid, t.last.offset, t.last.stream_time});
    }
}

// How many gaps of each check are open now.
void ongoing_counts(const stream_state &s, std::uint64_t (&counts)[CHECK_COUNT]);
// The checks with a gap open now, bit c for check c.
std::uint32_t ongoing_mask(const stream_state &s);
// The gaps open now sorted by check, PID and since, up to capacity of them
// into gaps; returns how many are open in all.
std::size_t ongoing_list(const stream_state &s, ongoing_gap *gaps, std::size_t capacity);
