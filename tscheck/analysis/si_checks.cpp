// Analysis layer: see si_checks.h.
#include "si_checks.h"

#include "ongoing.h"
#include "si_ids.h"
#include "publish.h"
#include "interval_check.h"

namespace {


constexpr std::int64_t NIT_ACTUAL_MAX = 10'000 * TICKS_PER_MS;
constexpr std::int64_t SDT_ACTUAL_MAX = 2'000 * TICKS_PER_MS;
constexpr std::int64_t EIT_PF_ACTUAL_MAX = 2'000 * TICKS_PER_MS;
constexpr std::int64_t OTHER_MAX = 10'000 * TICKS_PER_MS;  // NIT, SDT, EIT p/f other; BAT
constexpr std::int64_t TDT_MAX = 30'000 * TICKS_PER_MS;    // TDT and TOT

constexpr std::size_t LONG_HEADER_SIZE = 8;

// The check of wrong table_ids and of the actual table on each SI PID.
constexpr check_id pid_check(std::uint16_t pid)
{
    switch (pid) {
    case SI_NIT_PID: return NIT_actual_error;
    case SI_SDT_PID: return SDT_actual_error;
    case SI_EIT_PID: return EIT_actual_error;
    case SI_RST_PID: return RST_error;
    default: return TDT_error;
    }
}

constexpr bool table_id_belongs(std::uint16_t pid, std::uint8_t t)
{
    if (t == TABLE_ID_ST)
        return true;
    switch (pid) {
    case SI_NIT_PID: return t == TABLE_ID_NIT_ACTUAL || t == TABLE_ID_NIT_OTHER;
    case SI_SDT_PID: return t == TABLE_ID_SDT_ACTUAL || t == TABLE_ID_SDT_OTHER || t == TABLE_ID_BAT;
    case SI_EIT_PID: return t >= TABLE_ID_EIT_PF_ACTUAL && t <= TABLE_ID_EIT_SCHEDULE_LAST;
    case SI_RST_PID: return t == TABLE_ID_RST;
    default: return t == TABLE_ID_TDT || t == TABLE_ID_TOT;
    }
}

// The check that counts two sections of table_id closer than 25 ms, besides
// SI_repetition_error: the actual tables, the RST and the TDT.
constexpr check_id too_soon_check(std::uint8_t t)
{
    switch (t) {
    case TABLE_ID_NIT_ACTUAL: return NIT_actual_error;
    case TABLE_ID_SDT_ACTUAL: return SDT_actual_error;
    case TABLE_ID_EIT_PF_ACTUAL: return EIT_actual_error;
    case TABLE_ID_RST: return RST_error;
    case TABLE_ID_TDT: return TDT_error;
    default: return CHECK_COUNT;
    }
}

// The tables of SI_repetition_error: NIT, BAT, SDT, EIT, TDT and TOT.
constexpr bool in_si_repetition(std::uint8_t t) { return t != TABLE_ID_RST; }

constexpr bool is_eit_pf(std::uint8_t t) { return t == TABLE_ID_EIT_PF_ACTUAL || t == TABLE_ID_EIT_PF_OTHER; }

constexpr unsigned slot_of(std::uint32_t key)
{
    return (key * 2654435761u) >> (32 - 13);  // SI_TIMING_SLOTS is 2^13
}
static_assert(SI_TIMING_SLOTS == 1u << 13 && SI_TIMINGS_MAX * 2 <= SI_TIMING_SLOTS);

// The timing of key, made (as expected, not yet seen, at at) when it is
// new and there is room.
si_timing *timing_for(si_checks &si, std::uint32_t key, std::uint16_t pid, const instant &at, std::uint64_t offset)
{
    unsigned slot = slot_of(key);
    for (; si.slots[slot]; slot = (slot + 1) % SI_TIMING_SLOTS)
        if (si.timings[si.slots[slot] - 1].key == key)
            return &si.timings[si.slots[slot] - 1];
    if (si.timing_count == SI_TIMINGS_MAX) {
        ++si.timings_not_kept;
        return nullptr;
    }
    si_timing &t = si.timings[si.timing_count++];
    si.slots[slot] = std::uint16_t(si.timing_count);
    t = si_timing{key, pid, false, repetition{at.timed, false, at.epoch, at.stream_time, offset}, false, false};
    return &t;
}

// What one section of a table must come with from the start of an epoch.
repetition *actual_table(si_checks &si, std::uint16_t pid, std::uint8_t table_id, std::uint8_t section_number,
                         std::int64_t &limit)
{
    if (pid == SI_NIT_PID && table_id == TABLE_ID_NIT_ACTUAL)
        return limit = NIT_ACTUAL_MAX, &si.nit_actual;
    if (pid == SI_SDT_PID && table_id == TABLE_ID_SDT_ACTUAL)
        return limit = SDT_ACTUAL_MAX, &si.sdt_actual;
    if (pid == SI_EIT_PID && table_id == TABLE_ID_EIT_PF_ACTUAL && section_number <= 1)
        return limit = EIT_PF_ACTUAL_MAX, &si.eit_pf_actual[section_number];
    if (pid == SI_TDT_PID && table_id == TABLE_ID_TDT)
        return limit = TDT_MAX, &si.tdt;
    return nullptr;
}

// The section's own timing: closer than 25 ms to the one before, the
// interval of its table's check and of SI_repetition_error.
void section_timing(stream_state &s, si_timing &t, const instant &at, std::uint64_t offset)
{
    std::uint8_t table_id = std::uint8_t(t.key);
    std::int32_t c = std::int32_t(t.key);
    bool measured = t.seen && at.timed && t.last.timed && t.last.epoch == at.epoch;
    std::int64_t since = measured ? at.stream_time - t.last.stream_time : 0;
    if (measured && since < SECTION_INTERVAL_MIN) {
        check_id own = too_soon_check(table_id);
        if (own != CHECK_COUNT)
            record_event(s, own, offset, t.pid, DETAIL_TOO_SOON, since, SECTION_INTERVAL_MIN / TICKS_PER_MS, c);
        if (in_si_repetition(table_id))
            record_event(s, SI_repetition_error, offset, t.pid, DETAIL_TOO_SOON, since,
                         SECTION_INTERVAL_MIN / TICKS_PER_MS, c);
    }
    std::int64_t limit = si_interval_max(table_id);
    check_id other = other_table_check(table_id);
    if (measured && limit && since > limit) {
        if (other != CHECK_COUNT && !t.last.gap)
            record_event(s, other, offset, t.pid, DETAIL_INTERVAL, since, limit / TICKS_PER_MS, c);
        if (!t.repetition_gap)
            record_event(s, SI_repetition_error, offset, t.pid, DETAIL_INTERVAL, since, limit / TICKS_PER_MS, c);
    }
    t.seen = true;
    t.last = repetition{at.timed, false, at.epoch, at.stream_time, offset};
    if (at.timed && limit)
        absence_due(s, at.stream_time + limit);
    t.repetition_gap = false;
    t.pf_gap = false;
}

}  // namespace

std::int64_t si_interval_max(std::uint8_t table_id)
{
    switch (table_id) {
    case TABLE_ID_NIT_ACTUAL: return NIT_ACTUAL_MAX;
    case TABLE_ID_NIT_OTHER: case TABLE_ID_SDT_OTHER: case TABLE_ID_BAT: case TABLE_ID_EIT_PF_OTHER: return OTHER_MAX;
    case TABLE_ID_SDT_ACTUAL: return SDT_ACTUAL_MAX;
    case TABLE_ID_EIT_PF_ACTUAL: return EIT_PF_ACTUAL_MAX;
    case TABLE_ID_TDT: case TABLE_ID_TOT: return TDT_MAX;
    default: return 0;
    }
}

si_timing *si_timing_of(si_checks &si, std::uint32_t key)
{
    for (unsigned slot = slot_of(key); si.slots[slot]; slot = (slot + 1) % SI_TIMING_SLOTS)
        if (si.timings[si.slots[slot] - 1].key == key)
            return &si.timings[si.slots[slot] - 1];
    return nullptr;
}

void si_table_id_check(stream_state &s, std::uint16_t pid, std::uint8_t table_id, std::uint64_t offset)
{
    if (!table_id_belongs(pid, table_id))
        record_event(s, pid_check(pid), offset, pid, DETAIL_TABLE_ID, table_id);
}

std::uint32_t si_section_key(std::uint16_t pid, const unsigned char *d, std::size_t total)
{
    std::uint8_t table_id = d[0];
    if (table_id == TABLE_ID_ST || !table_id_belongs(pid, table_id))
        return 0;
    bool long_header = (d[1] & 0x80) != 0;
    if (long_header && (total < LONG_HEADER_SIZE || !(d[5] & 0x01)))
        return 0;  // only the sections in force: current_next_indicator 1
    std::uint16_t extension = long_header ? std::uint16_t(d[3] << 8 | d[4]) : 0;
    std::uint8_t section_number = long_header ? d[6] : 0;
    return section_key(table_id, extension, section_number);
}

void si_section_timed(stream_state &s, const instant &at, std::uint16_t pid, std::uint32_t key,
                      std::uint64_t offset)
{
    si_checks &si = *s.si_timing;
    std::uint8_t table_id = std::uint8_t(key), section_number = std::uint8_t(key >> 8);
    std::int64_t limit = 0;
    if (repetition *actual = actual_table(si, pid, table_id, section_number, limit))
        repetition_check(s, *actual, at, limit, pid_check(pid), offset, pid, true,
                         table_id == TABLE_ID_EIT_PF_ACTUAL ? std::int32_t(section_key(table_id, 0, section_number)) : 0);
    si_timing *t = timing_for(si, key, pid, at, offset);
    if (!t)
        return;
    section_timing(s, *t, at, offset);
    // The other section of an EIT p/f sub-table is expected from now on
    // (section_timing made the same time due).
    if (is_eit_pf(table_id) && section_number <= 1)
        timing_for(si, key ^ (1u << 8), pid, at, offset);
}
