// Which slot of the --metrics endpoint a new connection takes, on tables
// alone: groups of slots held by peers, some with their requests whole,
// accepted in an order that is not the order of the slots.
#include "connection_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

peer_address peer(std::uint8_t n)
{
    peer_address p{};
    p.bytes[10] = p.bytes[11] = 0xFF;  // 127.0.0.n
    p.bytes[12] = 127;
    p.bytes[15] = n;
    return p;
}

// Slots of one peer, one after the other in the table.
struct group {
    std::uint8_t peer;
    unsigned slots;
    bool takeable;
    std::uint64_t first_accepted;  // of the first; each next one accepted later
};

constexpr unsigned SIZE = 128;

std::vector<slot_view> table(const std::vector<group> &groups)
{
    std::vector<slot_view> t(SIZE, slot_view{false, false, 0, peer_address{}});
    unsigned at = 0;
    for (const group &g : groups)
        for (unsigned i = 0; i < g.slots; ++i)
            t.at(at++) = {true, g.takeable, g.first_accepted + i, peer(g.peer)};
    return t;
}

// Where a group's slot k lies in the table.
int slot_of(const std::vector<group> &groups, unsigned g, unsigned k)
{
    unsigned at = 0;
    for (unsigned i = 0; i < g; ++i)
        at += groups[i].slots;
    return int(at + k);
}

struct slot_case {
    const char *what;
    std::vector<group> groups;
    std::uint8_t from;
    int expected_group;  // -1: refused; -2: the first free slot
    unsigned expected_slot;
};

TEST(connection_slots, choose_slot)
{
    const slot_case cases[] = {
        {"a free slot while there is one", {{1, 100, true, 1}}, 2, -2, 0},
        {"a free slot even for a peer past its 16", {{1, 40, true, 1}}, 1, -2, 0},
        // The table full from here on.
        {"the oldest incomplete, wherever it lies",
         {{1, 64, true, 500}, {2, 10, true, 100}, {3, 54, false, 1}}, 4, 1, 0},
        {"a whole request is never taken, however old",
         {{1, 8, false, 1}, {2, 120, true, 50}}, 3, 1, 0},
        {"every request whole: refused", {{1, 100, false, 1}, {2, 28, false, 200}}, 3, -1, 0},
        {"a peer at its 16 takes its own oldest, not an older one of another",
         {{1, 112, true, 1}, {2, 16, true, 1000}}, 2, 1, 0},
        {"a peer past its 16 the same", {{1, 28, true, 1}, {2, 100, true, 1000}}, 2, 1, 0},
        {"a peer at its 16, none of its own incomplete: refused",
         {{1, 112, true, 1}, {2, 16, false, 1000}}, 2, -1, 0},
        {"a peer at 15 takes the oldest of all",
         {{1, 113, true, 1}, {2, 15, true, 1000}}, 2, 0, 0},
        {"the flooder's address: a scraper takes the flooder's oldest",
         {{1, 100, true, 1}, {2, 28, true, 5000}}, 1, 0, 0},
        {"not yet takeable (accepted in this call): the next oldest",
         {{1, 1, false, 1}, {2, 127, true, 2}}, 3, 1, 0},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<slot_view> t = table(c.groups);
        int expected = c.expected_group == -1 ? SLOT_REFUSED
                       : c.expected_group == -2
                           ? slot_of(c.groups, unsigned(c.groups.size()), 0)
                           : slot_of(c.groups, unsigned(c.expected_group), c.expected_slot);
        EXPECT_EQ(choose_slot(t.data(), SIZE, peer(c.from)), expected);
    }
}

// Taken over and over by one address that holds 16, a full table gives up
// that address's slots and never another's: clients elsewhere whose
// requests are still coming keep their slots through any number of them.
TEST(connection_slots, a_flood_from_one_address_recycles_its_own)
{
    std::vector<group> groups = {{1, 112, true, 1}, {2, 16, true, 200}};
    std::vector<slot_view> t = table(groups);
    std::uint64_t next = 1000;
    for (int round = 0; round < 1000; ++round) {
        int s = choose_slot(t.data(), SIZE, peer(2));
        ASSERT_GE(s, 0);
        ASSERT_EQ(t[unsigned(s)].peer.bytes[15], 2) << "round " << round;
        t[unsigned(s)] = {true, true, next++, peer(2)};
    }
    for (unsigned i = 0; i < 112; ++i)
        EXPECT_EQ(t[i].accepted, 1 + i);
}

}  // namespace
