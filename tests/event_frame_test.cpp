// An event of a capture names the datagram that carried its packet
// (count_event, events.h): the last datagram that began at or before the
// packet's offset, among the marks kept of the latest datagrams; none for
// a packet older than all of them. Checked against a plain scan of the
// marks, for events of the newest datagram, a few back (settled at a later
// PCR), far back, and before the marks, with the ring not yet full and
// after it has wrapped.
#include "events.h"
#include "setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr std::uint64_t DATAGRAM_BYTES = 7 * 188;

struct placed {
    std::uint64_t frame;
    std::int64_t arrival_ns;
    bool operator==(const placed &) const = default;
};

// Datagram k (from 0) begins at offset k * 1316 and is frame k + 1,
// arriving at k ms.
placed expected_for(std::uint64_t offset, std::uint64_t datagrams)
{
    const std::uint64_t k = offset / DATAGRAM_BYTES;
    const std::uint64_t oldest = datagrams > DATAGRAM_MARKS ? datagrams - DATAGRAM_MARKS : 0;
    if (k < oldest)
        return {0, 0};
    const std::uint64_t kept = k < datagrams ? k : datagrams - 1;
    return {kept + 1, std::int64_t(kept) * 1'000'000};
}

TEST(event_frame, the_datagram_that_carried_the_packet)
{
    auto *s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
    ASSERT_TRUE(stream_state_init(*s, 64));
    const std::uint64_t datagram_counts[] = {1, 5, DATAGRAM_MARKS - 1, DATAGRAM_MARKS + 3, 3 * DATAGRAM_MARKS + 17};
    std::uint64_t noted = 0;
    for (const std::uint64_t datagrams : datagram_counts) {
        for (; noted < datagrams; ++noted)
            note_datagram(*s, noted * DATAGRAM_BYTES, noted + 1, std::int64_t(noted) * 1'000'000);
        const std::uint64_t last = datagrams - 1;
        const std::uint64_t back[] = {0, 1, 2, 3, 5, 9, 100, 4000, DATAGRAM_MARKS - 1, DATAGRAM_MARKS, DATAGRAM_MARKS + 9};
        for (const std::uint64_t b : back) {
            if (b > last)
                continue;
            for (const std::uint64_t within : {std::uint64_t(0), std::uint64_t(188), DATAGRAM_BYTES - 1}) {
                const std::uint64_t offset = (last - b) * DATAGRAM_BYTES + within;
                event e{offset, 0, 0, 0, 0x100, Continuity_count_error, DETAIL_TEI, 0, 0};
                count_event(*s, e);
                EXPECT_EQ((placed{e.frame, e.arrival_ns}), expected_for(offset, datagrams))
                    << datagrams << " datagrams, offset " << offset;
            }
        }
    }
    stream_state_free(*s);
    std::free(s);
}

}  // namespace
