// Analysis layer: see publish.h.
#include "publish.h"

#include "events.h"

void record_event(stream_state &s, check_id check, std::uint64_t offset, std::uint16_t pid,
                  detail_kind detail, std::int64_t a, std::int64_t b, std::int32_t c)
{
    event e = count_event(s, check, offset, pid, detail, a, b, c);
    publish(s, finding{.kind = FOUND_EVENT, .e = &e});
}
