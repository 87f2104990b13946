// Analysis layer: see setup.h.
#include "setup.h"

#include "network.h"
#include "publish.h"
#include "sections.h"
#include "si_tables.h"

#include <cstdlib>
#include <cstring>

namespace {

// PIDs whose sections are read from the start: PAT, CAT, and the DVB NIT,
// SDT/BAT, EIT, RST and TDT/TOT.
constexpr std::uint16_t TABLE_PIDS[] = {PAT_PID, CAT_PID, 0x0010, 0x0011, 0x0012, 0x0013, 0x0014};

// The table PIDs take the first slots (stream_state_reset), whose buffers
// hold sections whole; the PMT PIDs' buffers hold SECTION_HELD_MAX bytes.
constexpr unsigned WHOLE_SLOTS = sizeof TABLE_PIDS / sizeof TABLE_PIDS[0];
constexpr std::size_t SECTION_BYTES = WHOLE_SLOTS * SECTION_MAX + (MAX_SECTION_PIDS - WHOLE_SLOTS) * SECTION_HELD_MAX;

void place_sections(section_buffer *sections, unsigned char *data)
{
    for (unsigned i = 0; i < MAX_SECTION_PIDS; ++i) {
        sections[i].data = data;
        sections[i].capacity = std::uint16_t(i < WHOLE_SLOTS ? SECTION_MAX : SECTION_HELD_MAX);
        data += sections[i].capacity;
    }
}

// Every entry as of a PID never met; a full pool holds each PID in its own
// place, a smaller one hands its entries out as PIDs come.
void reset_pids(pid_pool &t)
{
    for (unsigned i = 0; i <= t.capacity; ++i)
        t.pool[i] = PID_NEVER_MET;
    const bool full = t.capacity == PID_COUNT;
    for (unsigned pid = 0; pid < PID_COUNT; ++pid)
        t.slot[pid] = full ? std::uint16_t(pid) : PID_SLOT_NONE;
    t.used = full ? PID_COUNT : 0;
}

}  // namespace

bool stream_state_init(stream_state &s, std::size_t event_capacity, unsigned pid_capacity)
{
    s.pids.capacity = pid_capacity < PID_COUNT ? pid_capacity : PID_COUNT;
    s.pids.pool = static_cast<pid_state *>(std::calloc(s.pids.capacity + 1, sizeof(pid_state)));
    // calloc: pages that a stream never needs are never touched. The reset
    // clears all the rest, so that the large state is written only once.
    s.sections = static_cast<section_buffer *>(std::calloc(MAX_SECTION_PIDS, sizeof(section_buffer)));
    unsigned char *data = static_cast<unsigned char *>(std::calloc(SECTION_BYTES, 1));
    if (s.sections && !data) {
        std::free(s.sections);
        s.sections = nullptr;
    }
    if (s.sections)
        place_sections(s.sections, data);
    s.events.entries = static_cast<event *>(std::calloc(event_capacity ? event_capacity : 1, sizeof(event)));
    s.events.capacity = event_capacity;
    s.si_timing = static_cast<si_checks *>(std::calloc(1, sizeof(si_checks)));
    // Without ISO6937 in the C library, text without a selector shows as
    // U+FFFD; the rest still reads.
    s.si = static_cast<si_state *>(std::calloc(1, sizeof(si_state)));
    if (s.si)
        si_open(*s.si, nullptr);
    if (!s.sections || !s.events.entries || !s.si || !s.pids.pool || !s.si_timing)
        return false;
    // The clocks' occurrences in one block: one mapping, not eight with a
    // page of bookkeeping each.
    auto *pending = static_cast<pending_occurrence *>(std::calloc(MAX_CLOCKS * PENDING_MAX, sizeof(pending_occurrence)));
    if (!pending)
        return false;
    for (unsigned i = 0; i < MAX_CLOCKS; ++i)
        s.clocks[i].pending = pending + i * PENDING_MAX;
    // The listeners: none until their options set them up.
    s.periods = nullptr;
    s.plot = nullptr;
    s.metrics = nullptr;
    stream_state_reset(s);
    return true;
}

void stream_state_reset(stream_state &s)
{
    // The buffers are read only up to their counts, which start again at 0,
    // so they are kept as they are; so are the listeners, made ready for
    // the new stream.
    section_buffer *sections = s.sections;
    event_list events = {s.events.entries, s.events.capacity, 0};
    pending_occurrence *pending[MAX_CLOCKS];
    for (unsigned i = 0; i < MAX_CLOCKS; ++i)
        pending[i] = s.clocks[i].pending;
    period_state *periods = s.periods;
    plot_state *plot = s.plot;
    metrics_state *metrics = s.metrics;
    recent_state *recent = s.recent;
    si_checks *si_timing = s.si_timing;
    std::int64_t pid_period = s.pid_period;
    std::uint32_t ignored = s.ignored;
    pid_state *pid_pool = s.pids.pool;
    unsigned pid_capacity = s.pids.capacity;
    const char *feed_name = s.feed_name;
    si_state *si = s.si;

    std::memset(&s, 0, sizeof s);
    s.pids.pool = pid_pool;
    s.pids.capacity = pid_capacity;
    s.feed_name = feed_name;
    s.si = si;
    si_reset(*si);
    // Only the timings in use are read, and the slots of their keys.
    std::memset(si_timing, 0, sizeof *si_timing - sizeof si_timing->timings);
    s.si_timing = si_timing;
    s.pid_period = pid_period ? pid_period : PID_PERIOD_DEFAULT;
    s.ignored = ignored;
    s.sections = sections;
    s.events = events;
    for (unsigned i = 0; i < MAX_CLOCKS; ++i)
        s.clocks[i].pending = pending[i];
    s.periods = periods;
    s.plot = plot;
    s.metrics = metrics;
    s.recent = recent;
    listeners_reset(s);
    reset_pids(s.pids);
    s.first_program = -1;
    s.pat_version = -1;
    s.reference_clock = -1;
    s.first_pcr_clock = -1;
    for (std::uint16_t pid : TABLE_PIDS)
        watch_sections(s, pid);
    // The figures of captures and arrival times start from zero as set; the
    // network figures have a state of their own.
    network_reset(s.network);
}

void stream_state_free(stream_state &s)
{
    if (s.sections)
        std::free(s.sections[0].data);  // the block of all buffers
    std::free(s.sections);
    std::free(s.events.entries);
    std::free(s.si_timing);
    s.si_timing = nullptr;
    std::free(s.pids.pool);
    s.pids.pool = nullptr;
    std::free(s.clocks[0].pending);  // the block of all clocks
    listeners_free(s);
    if (s.si)
        si_close(*s.si);
    std::free(s.si);
    s.si = nullptr;
    s.sections = nullptr;
    s.events.entries = nullptr;
    for (clock_state &c : s.clocks)
        c.pending = nullptr;
}
