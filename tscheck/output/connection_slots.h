// Output layer: which slot of the --metrics endpoint a new connection
// takes. Pure: the table is given as plain views, so that the rule is
// tested without sockets.
//
// The rule keeps the endpoint open to a scraper while clients flood it
// with connections that send no whole request (idle, slow, reconnecting):
// a free slot while there is one; once every slot is taken, the slot of
// the oldest connection that has not sent a whole request yet, and for a
// peer address that holds METRICS_PEER_SLOTS slots or more, only the
// oldest incomplete one of its own. A connection whose request is whole
// is never taken over, nor one accepted so recently that it has not had a
// poll to send its request in, so a scraper that sends its request at
// once is served, even from the flooder's own address.
#pragma once

#include <cstdint>

// Slots a peer address may hold once the table is full: more only while
// slots are free (a hundred scrapers behind one address still connect at
// once), and each one past them is the first to go to the same address.
constexpr unsigned METRICS_PEER_SLOTS = 16;

// A peer's address as IPv6, an IPv4 address as ::ffff:a.b.c.d, so that
// the same client is the same peer on an IPv4 and on a dual-stack socket.
struct peer_address {
    std::uint8_t bytes[16];
};

struct slot_view {
    bool taken;
    bool takeable;          // taken, its request not whole after a poll's time to send it
    std::uint64_t accepted; // the order of the accepts: smaller is older
    peer_address peer;
};

constexpr int SLOT_REFUSED = -1;

// The slot a new connection from peer takes among count slots: a free
// one, or a takeable one whose connection is to be closed for it, or
// SLOT_REFUSED when no slot may be taken (the new connection is closed).
int choose_slot(const slot_view *slots, unsigned count, const peer_address &peer);
