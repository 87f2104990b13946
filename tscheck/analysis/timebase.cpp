// Analysis layer: see timebase.h.
#include "timebase.h"

#include "publish.h"

namespace {

// An occurrence packs into 56 bits: value in bits 0 to 32, PID in 33 to 45, kinds from 46 up. That
// leaves ten bits for kinds; a higher one would be cut off by put_le.
constexpr unsigned PACKED_PID_SHIFT = 33;
constexpr unsigned PACKED_KINDS_SHIFT = 46;
constexpr std::uint64_t VALUE_MASK = (std::uint64_t(1) << 33) - 1;

constexpr unsigned DELTA_BYTES = 4, PACKED_BYTES = 7;
static_assert(sizeof(pending_occurrence) == DELTA_BYTES + PACKED_BYTES);

// Only value is masked. A pid above 0x1FFF would spill into the kinds.
constexpr std::uint64_t pack(unsigned kinds, std::uint16_t pid, std::uint64_t value)
{
    return (value & VALUE_MASK) | std::uint64_t(pid) << PACKED_PID_SHIFT |
           std::uint64_t(kinds) << PACKED_KINDS_SHIFT;
}

// Byte by byte through shifts, so neither the host's byte order nor the alignment of p matters.
void put_le(unsigned char *p, unsigned n, std::uint64_t v)
{
    for (unsigned i = 0; i < n; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

std::uint64_t get_le(const unsigned char *p, unsigned n)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

constexpr instant UNTIMED = {false, 0, 0, 0, 0};

// The time at offset, from the clock's last PCR and a step of difference
// ticks to the PCR at next_offset.
__extension__ typedef unsigned __int128 wide;
// Needs next_offset > last_offset, or it divides by zero. With 1,080,000 ticks between PCRs at
// offsets 1000 and 5000, offset 2000 gets a step of 270,000. The product is formed in 128 bits so
// that it cannot overflow before the division.
instant interpolate(const clock_state &c, std::int64_t difference, std::uint64_t offset,
                    std::uint64_t next_offset)
{
    std::int64_t step = std::int64_t(wide(difference) * (offset - c.last_offset) /
                                     (next_offset - c.last_offset));
    // The clock value wraps as the PCR does, while stream_time goes on growing; comparisons of
    // intervals use the latter.
    std::int64_t clock = c.last_pcr + step;
    if (clock >= PCR_WRAP)
        clock -= PCR_WRAP;
    return instant{true, c.epoch, c.stream_time + step, c.epoch_start, clock};
}

}  // namespace

int clock_of_pid(stream_state &s, std::uint16_t pid)
{
    pid_state &p = pid_entry(s, pid);
    if (p.clock >= 0)
        return p.clock;
    // p.clock stays negative here, so a later call for the PID comes this way again.
    if (s.clock_count == MAX_CLOCKS)
        return -1;
    int index = int(s.clock_count++);
    clock_state &c = s.clocks[index];
    c.pcr_pid = pid;
    c.have_pcr = false;
    c.overflowed = false;
    c.pending_count = 0;
    p.clock = std::int8_t(index);
    return index;
}

// Changes nothing in the clock: the occurrences are still to be read against its last PCR. One
// overflow, a signalled discontinuity, a backward step or too long a gap leaves the whole interval
// without time.
settled_occurrences clock_settle(const stream_state &s, int index, std::uint64_t offset,
                                 std::int64_t pcr, bool discontinuity)
{
    const clock_state &c = s.clocks[index];
    std::int64_t difference = c.have_pcr ? clock_difference(pcr, c.last_pcr) : 0;
    bool continuous = c.have_pcr && !discontinuity && !c.overflowed && difference >= 0 &&
                      difference <= PCR_INTERVAL_MAX;
    return settled_occurrences{index, offset, pcr, continuous, difference, c.pending_count};
}

// Valid only before clock_advance, which replaces the last PCR and offset used here and frees the
// pending entries for reuse. i must be below t.count.
timed_occurrence settled_occurrence(const stream_state &s, const settled_occurrences &t, std::size_t i)
{
    const clock_state &c = s.clocks[t.clock];
    const pending_occurrence &o = c.pending[i];
    std::uint64_t packed = get_le(o.bytes + DELTA_BYTES, PACKED_BYTES);
    std::uint64_t offset = c.last_offset + get_le(o.bytes, DELTA_BYTES);
    return timed_occurrence{t.continuous ? interpolate(c, t.difference, offset, t.offset) : UNTIMED,
                            unsigned(packed >> PACKED_KINDS_SHIFT),
                            std::uint16_t((packed >> PACKED_PID_SHIFT) & 0x1FFF),
                            packed & VALUE_MASK, offset};
}

void clock_advance(stream_state &s, const settled_occurrences &t)
{
    clock_state &c = s.clocks[t.clock];
    c.pending_count = 0;
    c.overflowed = false;

    bool reference = t.clock == s.reference_clock;
    if (t.continuous) {
        c.stream_time += t.difference;
        if (reference)
            s.duration += t.difference;
    } else {
        // A new epoch: times before and after this PCR are never compared.
        if (!c.have_pcr)
            c.stream_time = s.stream_time_high;
        else if (reference)
            ++s.reference_breaks;
        // The number comes from a counter of the whole stream, so epochs of two clocks do not get
        // the same one. After a break stream_time stays where it was; a clock's first PCR starts
        // at the highest time reached so far.
        c.epoch = ++s.epoch_count;
        c.epoch_start = c.stream_time;
        c.epoch_start_offset = t.offset;
    }
    c.have_pcr = true;
    c.last_pcr = t.pcr;
    c.last_offset = t.offset;
    if (c.stream_time > s.stream_time_high)
        s.stream_time_high = c.stream_time;
    // Published last, so that the finding carries the stream time already moved on to this PCR.
    if (reference) {
        s.any_time = true;
        publish(s, finding{.kind = FOUND_CLOCK, .clock = found_clock{t.offset, c.stream_time, t.continuous}});
    }
}

bool note_occurrence(stream_state &s, int index, std::uint64_t offset, unsigned kinds,
                     std::uint16_t pid, std::uint64_t value, instant &at)
{
    if (index < 0 || !s.clocks[index].have_pcr) {
        at = UNTIMED;
        return true;
    }
    clock_state &c = s.clocks[index];
    if (offset == c.last_offset) {
        // In the packet of the PCR itself: its time is that PCR.
        at = instant{true, c.epoch, c.stream_time, c.epoch_start, c.last_pcr};
        return true;
    }
    // Offsets must not run backwards: one before the last PCR would wrap to a huge delta and void
    // the interval.
    std::uint64_t delta = offset - c.last_offset;
    if (c.pending_count == PENDING_MAX || delta > UINT32_MAX) {
        // Past the cap (or 4 GiB after the PCR) the whole interval goes
        // without time, so that repetitions are never measured across the
        // occurrences lost here.
        c.overflowed = true;
        at = UNTIMED;
        return true;
    }
    // at is left unwritten on this path; the caller may use it only after true.
    pending_occurrence &o = c.pending[c.pending_count++];
    put_le(o.bytes, DELTA_BYTES, delta);
    put_le(o.bytes + DELTA_BYTES, PACKED_BYTES, pack(kinds, pid, value));
    return false;
}

int program_clock(stream_state &s, std::uint16_t pid)
{
    const pid_state &p = pid_of(s, pid);
    if (p.program >= 0) {
        const program &g = s.programs[p.program];
        // A PID that belongs to a program never falls back to the stream's only PCR PID, even
        // while its PMT is unknown.
        if (!g.pmt_known || g.pcr_pid == NO_PCR_PID)
            return -1;
        return clock_of_pid(s, g.pcr_pid);
    }
    if (s.pcr_pid_count == 1)
        return s.first_pcr_clock;
    return -1;
}
