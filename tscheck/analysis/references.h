// Analysis layer: what refers to each PID (the current PMTs and the CAT),
// for 1.6 PID_error (a PID that a PMT refers to and that stops) and 3.4.a
// Unreferenced_PID (a PID that comes with nothing referring to it).
#pragma once

#include "state.h"

// The PIDs below it (PAT, CAT, TSDT, NIT, SI and the reserved ones) are
// never unreferenced; nor are the null PID and the PMT PIDs.
constexpr std::uint16_t FIRST_UNRESERVED_PID = 0x0020;

// pid in the list that the absence scan walks (once).
inline void track_pid(stream_state &s, std::uint16_t pid)
{
    pid_state &p = s.pids[pid];
    if (!p.tracked) {
        p.tracked = true;
        s.tracked[s.tracked_count++] = pid;
    }
}

// The references made again from the programs of the last PAT, their PMTs
// and the CAT: after each of them is read.
void rebuild_references(stream_state &s);

// A packet of a PID that nothing refers to, with no episode open: one
// begins at the next PCR of the reference clock (absences.h), so that it
// is never counted before 0.5 s have passed; without a PCR waiting for a
// place in the clock's queue.
inline void unreferenced_packet(stream_state &s, std::uint16_t pid, std::uint64_t offset)
{
    track_pid(s, pid);
    pid_state &p = s.pids[pid];
    p.episode = EPISODE_TIMING;
    p.unreferenced.gap = false;
    absence_due(s, -1);  // the next scan begins its episode
    p.unreferenced.offset = offset;
}

// A packet of a PID that a PMT lists: it came (to within a PCR interval).
inline void referenced_packet(stream_state &s, pid_state &p, std::uint64_t offset)
{
    // Its limit falls only later than before, so the scan's bound holds;
    // unless it ends a gap, which had none.
    const repetition &now = s.reference_now;
    if (p.seen.gap)
        absence_due(s, now.stream_time + s.pid_period);
    p.seen = repetition{now.timed, false, now.epoch, now.stream_time, offset};
}
