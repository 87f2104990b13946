#include "stream.h"

#include "sections.h"

#include <cstdlib>
#include <cstring>

namespace {

// PIDs whose sections are read from the start: PAT, CAT, and the DVB NIT,
// SDT/BAT, EIT and TDT/TOT.
constexpr std::uint16_t TABLE_PIDS[] = {PAT_PID, CAT_PID, 0x0010, 0x0011, 0x0012, 0x0014};

}  // namespace

bool stream_state_init(stream_state &s, std::size_t event_capacity)
{
    std::memset(&s, 0, sizeof s);
    for (pid_state &p : s.pids) {
        p.program = -1;
        p.section_slot = -1;
        p.clock = -1;
    }
    s.first_program = -1;
    s.reference_clock = -1;
    s.first_pcr_clock = -1;

    // calloc: pages that a stream never needs are never touched.
    s.sections = static_cast<section_buffer *>(std::calloc(MAX_SECTION_PIDS, sizeof(section_buffer)));
    s.events.entries = static_cast<event *>(std::calloc(event_capacity ? event_capacity : 1, sizeof(event)));
    s.events.capacity = event_capacity;
    if (!s.sections || !s.events.entries)
        return false;
    for (clock_state &c : s.clocks) {
        c.pending = static_cast<pending_occurrence *>(std::calloc(PENDING_MAX, sizeof(pending_occurrence)));
        if (!c.pending)
            return false;
    }
    for (std::uint16_t pid : TABLE_PIDS)
        watch_sections(s, pid);
    return true;
}
