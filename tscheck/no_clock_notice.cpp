// The top of tscheck: see no_clock_notice.h.
#include "no_clock_notice.h"

#include "loop.h"
#include "period_lines.h"
#include "periods.h"

#include <cstdio>

namespace {

struct notice {
    const stream_state *s;
    int id;
    std::uint64_t advances_seen;
    std::int64_t due_ns;
};

notice the_notice = {nullptr, -1, 0, 0};

// Each step of the clock puts the notice a notice time off again.
unsigned prepare(void *context, pollfd *, unsigned, std::int64_t now_ns, std::int64_t &due_ns)
{
    notice &n = *static_cast<notice *>(context);
    if (periods_progress(*n.s).advances != n.advances_seen) {
        n.advances_seen = periods_progress(*n.s).advances;
        n.due_ns = now_ns + NO_CLOCK_NOTICE_NS;
    }
    due_ns = n.due_ns;
    return 0;
}

void dispatch(void *context, const pollfd *, unsigned, std::int64_t now_ns)
{
    notice &n = *static_cast<notice *>(context);
    if (now_ns < n.due_ns)
        return;
    write_no_clock_line(*n.s, stdout);
    // Counted from now, not from the old due time, so a turn that comes late writes one line, not
    // several to catch up.
    n.due_ns = now_ns + NO_CLOCK_NOTICE_NS;
}

}  // namespace

void no_clock_notice_start(const stream_state &s)
{
    // Filled in before loop_add, which is given a pointer to it. advances_seen starts at 0, so a
    // clock that has already stepped puts the first notice off again at the first prepare.
    the_notice = notice{&s, -1, 0, monotonic_ns() + NO_CLOCK_NOTICE_NS};
    the_notice.id = loop_add(loop_source{prepare, dispatch, &the_notice});
}

void no_clock_notice_stop()
{
    // With id at -1, as before a start or after an earlier stop, loop_remove does nothing.
    loop_remove(the_notice.id);
    the_notice.id = -1;
}
