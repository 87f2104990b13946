// Record layer: see ongoing.h.
#include "ongoing.h"

#include <cstring>

namespace {

// Orders by check, then PID, then since_offset. Two equal gaps are not before each other, so
// ongoing_list keeps equals in the order it met them.
bool before(const ongoing_gap &a, const ongoing_gap &b)
{
    if (a.check != b.check)
        return a.check < b.check;
    if (a.pid != b.pid)
        return a.pid < b.pid;
    return a.since_offset < b.since_offset;
}

}  // namespace

bool program_measured(const stream_state &s, unsigned index)
{
    const program &g = s.programs[index];
    if (int(g.pat_version) != s.pat_version)
        return false;  // a program that a new PAT dropped has stopped on purpose
    // last_pmt is kept per PID, so two current programs on one PMT PID would otherwise report the
    // same gap twice.
    for (unsigned k = 0; k < index; ++k)
        if (s.programs[k].pmt_pid == g.pmt_pid && int(s.programs[k].pat_version) == s.pat_version)
            return false;
    return true;
}

void ongoing_counts(const stream_state &s, std::uint64_t (&counts)[CHECK_COUNT])
{
    for (std::uint64_t &n : counts)
        n = 0;
    for_each_ongoing(s, [&](const ongoing_gap &g) { ++counts[g.check]; });
}

std::uint32_t ongoing_mask(const stream_state &s)
{
    std::uint32_t mask = 0;
    for_each_ongoing(s, [&](const ongoing_gap &g) { mask |= std::uint32_t(1) << g.check; });
    return mask;
}

std::size_t ongoing_list(const stream_state &s, ongoing_gap *gaps, std::size_t capacity)
{
    std::size_t total = 0, kept = 0;
    for_each_ongoing(s, [&](const ongoing_gap &g) {
        ++total;
        // A full list only counts a gap that does not sort before its last entry. The capacity
        // test comes first because gaps[kept - 1] does not exist when capacity is 0.
        if (kept == capacity && (capacity == 0 || !before(g, gaps[kept - 1])))
            return;
        // When full, the last entry gives way: with 3 of 3 kept, at starts at 2 and gaps[2] is
        // overwritten.
        std::size_t at = kept < capacity ? kept : kept - 1;
        while (at > 0 && before(g, gaps[at - 1])) {
            gaps[at] = gaps[at - 1];
            --at;
        }
        gaps[at] = g;
        if (kept < capacity)
            ++kept;
    });
    return total;
}
