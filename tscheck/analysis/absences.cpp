// Analysis layer: see absences.h.
#include "absences.h"

#include "ongoing.h"
#include "publish.h"
#include "si_checks.h"

#include <cstdint>

namespace {

// Turns the silence of something that should repeat into one event for each gap. absence_scan
// takes the reference clock's time and epoch into a scan_now, and the PAT, PMT, per-PID and SI
// checks measure against that one snapshot. A check either finds its limit passed, records an
// event and sets a gap flag, or hands the moment the limit runs out to absence_due. Between scans,
// scan_epoch and scan_due let a PCR that comes too early to matter leave at once. The clock must
// already be advanced to the PCR, and s.reference_clock must be a valid index.
struct scan_now {
    std::uint32_t epoch;
    std::int64_t time, epoch_start;
    std::uint64_t offset, epoch_offset;
};

// Counts the gap after last when it has passed limit; gap is its flag.
bool overdue(stream_state &s, const repetition &last, bool &gap, const scan_now &now, std::int64_t limit,
             check_id check, std::uint16_t pid, detail_kind detail = DETAIL_ABSENT, std::int32_t c = 0)
{
    // Times of different epochs can't be subtracted, so an occurrence from an earlier epoch is
    // never overdue here.
    if (gap || !last.timed || last.epoch != now.epoch)
        return false;
    // With a limit of 100 ms and the last occurrence at 0, a PCR at 100 ms only hands in the
    // deadline, one at 120 ms records a gap of 120 ms, and one at 150 ms stops at the flag.
    if (now.time - last.stream_time <= limit) {
        absence_due(s, last.stream_time + limit);
        return false;
    }
    // The gap goes in as clock ticks, the limit as whole milliseconds.
    record_event(s, check, now.offset, pid, detail, now.time - last.stream_time, limit / TICKS_PER_MS, c);
    gap = true;
    return true;
}

// The same for what must be there from the epoch's start, which counts as
// its occurrence: when it is missing from the start, the gap begins there.
void overdue_from_start(stream_state &s, repetition &last, const scan_now &now, std::int64_t limit,
                        check_id check, std::uint16_t pid, std::int32_t c = 0)
{
    // A gap still open from an earlier epoch also goes this way: overdue returns at once, and the
    // new epoch's start does not count it again.
    if (last.gap || (last.timed && last.epoch == now.epoch)) {
        overdue(s, last, last.gap, now, limit, check, pid, DETAIL_ABSENT, c);
        return;
    }
    if (now.time - now.epoch_start <= limit) {
        absence_due(s, now.epoch_start + limit);
        return;
    }
    record_event(s, check, now.offset, pid, DETAIL_ABSENT, now.time - now.epoch_start, limit / TICKS_PER_MS, c);
    // Stands in for an occurrence at the epoch's start with its gap already open, so later scans
    // take the branch above and stay silent.
    last = repetition{true, true, now.epoch, now.epoch_start, now.epoch_offset};
}

void scan_pid(stream_state &s, std::uint16_t pid, const scan_now &now)
{
    pid_state &p = s.pids[pid];
    if (p.pts_count)
        overdue(s, p.last_pts, p.last_pts.gap, now, PTS_REPETITION_MAX, PTS_error, pid);
    if (p.references & REFERENCE_ES) {
        if (!p.seen.timed)  // referred to before time began: from its first PCR
            p.seen = repetition{true, false, now.epoch, now.time, now.offset};
        // seen moves on with every packet, between the scans too.
        overdue(s, p.seen, p.seen.gap, now, s.pid_period, PID_error, pid);
    }
    // The episode's time starts at this PCR, while the offset already stored for it is kept.
    if (p.references == 0 && p.episode == EPISODE_TIMING) {
        p.unreferenced = repetition{true, false, now.epoch, now.time, p.unreferenced.offset};
        p.episode = EPISODE_OPEN;
        absence_due(s, now.time + UNREFERENCED_MAX);
    } else if (p.references == 0 && p.episode == EPISODE_OPEN) {
        // Only an episode not yet counted is dropped when the epoch changes; a counted one stays
        // open, so it is not counted twice.
        if (!p.unreferenced.gap && p.unreferenced.epoch != now.epoch)
            p.episode = EPISODE_NONE;  // time broke: the next packet begins another
        else
            overdue(s, p.unreferenced, p.unreferenced.gap, now, UNREFERENCED_MAX, Unreferenced_PID, pid,
                    DETAIL_UNREFERENCED);
    }
}

// An EIT p/f section missing while the other section of its sub-table comes.
void scan_pf(stream_state &s, si_checks &si, si_timing &t, const scan_now &now, std::int64_t limit)
{
    if (t.pf_gap || !t.last.timed || t.last.epoch != now.epoch)
        return;
    if (now.time - t.last.stream_time <= limit) {
        absence_due(s, t.last.stream_time + limit);
        return;
    }
    // Bit 8 is the lowest bit of the section number, so the XOR turns section 0 into 1 and 1 into
    // 0 within the same sub-table.
    const si_timing *sibling = si_timing_of(si, t.key ^ (1u << 8));
    // If the sibling is late too, the whole sub-table is absent, which is not this check's error.
    bool sibling_comes = sibling && sibling->seen && sibling->last.timed && sibling->last.epoch == now.epoch &&
                         now.time - sibling->last.stream_time <= limit;
    if (sibling_comes)
        overdue(s, t.last, t.pf_gap, now, limit, EIT_PF_error, t.pid, DETAIL_PF_MISSING, std::int32_t(t.key));
}

void scan_si(stream_state &s, const scan_now &now)
{
    si_checks &si = *s.si_timing;
    overdue_from_start(s, si.nit_actual, now, 10'000 * TICKS_PER_MS, NIT_actual_error, SI_NIT_PID);
    overdue_from_start(s, si.sdt_actual, now, si_interval_max(TABLE_ID_SDT_ACTUAL), SDT_actual_error, SI_SDT_PID);
    for (std::uint8_t n = 0; n < 2; ++n)
        overdue_from_start(s, si.eit_pf_actual[n], now, si_interval_max(TABLE_ID_EIT_PF_ACTUAL), EIT_actual_error, SI_EIT_PID,
                           std::int32_t(section_key(TABLE_ID_EIT_PF_ACTUAL, 0, n)));
    overdue_from_start(s, si.tdt, now, si_interval_max(TABLE_ID_TDT), TDT_error, SI_TDT_PID);
    for (unsigned i = 0; i < si.timing_count; ++i) {
        si_timing &t = si.timings[i];
        std::uint8_t table_id = std::uint8_t(t.key);
        std::int64_t limit = si_interval_max(table_id);
        // A limit of 0 means that the table has no interval to check.
        if (!limit)
            continue;
        std::int32_t c = std::int32_t(t.key);
        if (t.seen) {
            check_id other = other_table_check(table_id);
            if (other != CHECK_COUNT)
                overdue(s, t.last, t.last.gap, now, limit, other, t.pid, DETAIL_ABSENT, c);
            // Measures the same occurrence as the check above but under its own flag; with a
            // shared one, the first event would suppress this one.
            overdue(s, t.last, t.repetition_gap, now, limit, SI_repetition_error, t.pid, DETAIL_ABSENT, c);
        }
        // Outside the test of t.seen: scan_pf asks only for a timed last, so an entry with seen
        // unset can still count as missing.
        if ((table_id == TABLE_ID_EIT_PF_ACTUAL || table_id == TABLE_ID_EIT_PF_OTHER) && std::uint8_t(t.key >> 8) <= 1)
            scan_pf(s, si, t, now, limit);
    }
}

}  // namespace

void absence_scan(stream_state &s, std::uint64_t offset)
{
    const clock_state &c = s.clocks[s.reference_clock];
    // Set before the early return, so that it follows every PCR and not just the full scans.
    s.reference_now = repetition{true, false, c.epoch, c.stream_time, offset};
    scan_now now{c.epoch, c.stream_time, c.epoch_start, offset, c.epoch_start_offset};
    // Nothing can be due yet: most PCRs end here.
    if (now.epoch == s.scan_epoch && now.time <= s.scan_due)
        return;
    s.scan_epoch = now.epoch;
    // Reset before the checks run, because they hand in their next deadlines on the way.
    s.scan_due = INT64_MAX;
    overdue_from_start(s, s.last_pat, now, PSI_REPETITION_MAX, PAT_error, PAT_PID);
    for (unsigned i = 0; i < s.program_count; ++i)
        if (program_measured(s, i)) {
            // Programs that share a PMT PID share this entry and its flag, so one gap counts once
            // for them all.
            repetition &last = s.pids[s.programs[i].pmt_pid].last_pmt;
            overdue(s, last, last.gap, now, PSI_REPETITION_MAX, PMT_error, s.programs[i].pmt_pid);
        }
    for (unsigned i = 0; i < s.tracked_count; ++i)
        scan_pid(s, s.tracked[i], now);
    scan_si(s, now);
}
