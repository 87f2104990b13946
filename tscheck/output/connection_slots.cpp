// Output layer: see connection_slots.h.
#include "connection_slots.h"

#include <cstring>

namespace {

bool same_peer(const peer_address &a, const peer_address &b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

}  // namespace

int choose_slot(const slot_view *slots, unsigned count, const peer_address &peer)
{
    unsigned held = 0;
    int oldest_own = SLOT_REFUSED, oldest_any = SLOT_REFUSED;
    for (unsigned i = 0; i < count; ++i) {
        const slot_view &s = slots[i];
        if (!s.taken)
            return int(i);
        bool own = same_peer(s.peer, peer);
        // Counted before the takeable test, so that connections that cannot be taken over still
        // count towards the peer's limit.
        held += own;
        if (!s.takeable)
            continue;
        if (oldest_any < 0 || s.accepted < slots[oldest_any].accepted)
            oldest_any = int(i);
        if (own && (oldest_own < 0 || s.accepted < slots[oldest_own].accepted))
            oldest_own = int(i);
    }
    // With 16 slots held and none of them takeable, the peer gets SLOT_REFUSED even if another
    // peer's slot could be taken; with 15 it gets the oldest takeable slot of any peer.
    return held >= METRICS_PEER_SLOTS ? oldest_own : oldest_any;
}
