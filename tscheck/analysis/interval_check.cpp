// Analysis layer: see interval_check.h.
#include "interval_check.h"

#include "publish.h"

// Measures the time since the previous occurrence, records an event when it exceeds limit, then
// stores this occurrence and passes absence_due the time the next one falls due.
void repetition_check(stream_state &s, repetition &last, const instant &at, std::int64_t limit,
                      check_id check, std::uint64_t offset, std::uint16_t pid, bool from_epoch_start,
                      std::int32_t c)
{
    // A gap counted already ends here, with nothing more to count.
    if (at.timed && !last.gap) {
        // Stream times of different epochs are never subtracted from each other.
        bool same_epoch = last.timed && last.epoch == at.epoch;
        if (same_epoch || from_epoch_start) {
            std::int64_t since = at.stream_time - (same_epoch ? last.stream_time : at.epoch_start);
            if (since > limit)
                record_event(s, check, offset, pid, same_epoch ? DETAIL_INTERVAL : DETAIL_EPOCH_START,
                             since, limit / TICKS_PER_MS, c);
        }
    }
    // Stored even when untimed, so that the next occurrence is not measured from an older one; gap
    // starts false again.
    last = repetition{at.timed, false, at.epoch, at.stream_time, offset};
    if (at.timed)
        absence_due(s, at.stream_time + limit);
}
