// Analysis layer: see references.h.
#include "references.h"

namespace {

void refer(stream_state &s, std::uint16_t pid, std::uint8_t kind)
{
    // A feed's pool of PIDs is for the PIDs that come: one that a table
    // names and that has not come takes no entry there.
    if (s.pids.capacity < PID_COUNT && s.pids.slot[pid] == PID_SLOT_NONE)
        return;
    track_pid(s, pid);
    s.pids[pid].references |= kind;
}

// What changed for a PID whose references were made again.
void references_changed(stream_state &s, pid_state &p)
{
    bool es = p.references & REFERENCE_ES, was_es = p.references_before & REFERENCE_ES;
    if (es && !was_es) {
        // The PMT's first reference counts as an occurrence: from here on
        // the PID must come within --pid-period.
        const repetition &now = s.reference_now;
        p.seen = repetition{now.timed, false, now.epoch, now.stream_time, now.offset};
        absence_due(s, now.timed ? now.stream_time + s.pid_period : -1);
    }
    if (!es)
        p.seen.gap = false;  // no longer measured
    if (p.references) {
        p.episode = EPISODE_NONE;  // referred to: the episode ends
        p.unreferenced.gap = false;
    }
}

}  // namespace

void rebuild_references(stream_state &s)
{
    unsigned before = s.tracked_count;
    for (unsigned i = 0; i < before; ++i) {
        pid_state &p = s.pids[s.tracked[i]];
        p.references_before = p.references;
        p.references = 0;
    }
    for (unsigned i = 0; i < s.program_count; ++i) {
        const program &g = s.programs[i];
        if (int(g.pat_version) != s.pat_version || !g.pmt_known)
            continue;
        for (unsigned k = 0; k < g.stream_count; ++k)
            refer(s, g.streams[k].pid, REFERENCE_ES);
        if (g.pcr_pid != NO_PCR_PID)
            refer(s, g.pcr_pid, REFERENCE_OTHER);
        for (unsigned k = 0; k < g.ca_pid_count; ++k)
            refer(s, g.ca_pids[k], REFERENCE_OTHER);
    }
    for (unsigned k = 0; k < s.emm_pid_count; ++k)
        refer(s, s.emm_pids[k], REFERENCE_OTHER);
    for (unsigned i = 0; i < s.tracked_count; ++i)
        references_changed(s, s.pids[s.tracked[i]]);
}

