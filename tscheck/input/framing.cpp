// Input layer: see framing.h.
#include "framing.h"

#include "arrival.h"
#include "checks.h"
#include "packet.h"

#include <cstring>

namespace {

// 30 bits of arrival_time_stamp after 2 bits of copy_permission_indicator.
constexpr std::uint32_t ARRIVAL_TIME_STAMP_MASK = 0x3FFFFFFF;

std::uint32_t arrival_time_stamp(const unsigned char *prefix)
{
    return (std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
            std::uint32_t(prefix[2]) << 8 | prefix[3]) & ARRIVAL_TIME_STAMP_MASK;
}

void end_run(stream_state &s, framing &f)
{
    if (f.run_length != 0) {
        sync_loss(s, f.run_offset, f.run_length);
        f.run_length = 0;
    }
}

void add_to_run(framing &f, std::uint64_t offset, std::uint64_t length)
{
    if (length == 0)
        return;
    if (f.run_length == 0)
        f.run_offset = offset;
    f.run_length += length;
}

// Today's framing, byte offsets for positions: any sync byte starts a packet.
std::size_t frame_188(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    std::size_t start = 0;
    while (start < size) {
        if (data[start] != SYNC_BYTE) {
            const void *sync = std::memchr(data + start, SYNC_BYTE, size - start);
            std::size_t stop = sync ? std::size_t(static_cast<const unsigned char *>(sync) - data) : size;
            add_to_run(f, f.base + start, stop - start);
            start = stop;
            continue;
        }
        if (size - start < TS_PACKET_SIZE)
            break;
        end_run(s, f);
        std::uint64_t offset = f.base + start;
        examine_packet(s, packet_in{data + start, offset, offset, false, 0, false});
        start += TS_PACKET_SIZE;
    }
    return start;
}

// Packets of 192, 204 or 208 bytes: the sync byte is expected where the
// packet size puts it; the hunt that another byte there starts skips bytes
// up to the next sync byte (with 192, up to its 4-byte prefix).
std::size_t frame_sized(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    const std::size_t packet_size = format_packet_size(f.format);
    const std::size_t prefix = format_prefix(f.format);
    std::size_t start = 0;
    for (;;) {
        if (!f.locked) {
            const void *sync = start < size ? std::memchr(data + start, SYNC_BYTE, size - start) : nullptr;
            if (!sync) {
                // Keep what may be the prefix of a sync byte still to come.
                std::size_t keep = size - start < prefix ? size - start : prefix;
                add_to_run(f, f.base + start, size - start - keep);
                start = size - keep;
                break;
            }
            std::size_t at = std::size_t(static_cast<const unsigned char *>(sync) - data);
            std::size_t skipped = at - start;
            add_to_run(f, f.base + start, skipped > prefix ? skipped - prefix : 0);
            f.locked = true;
            f.next = f.base + at;
        }
        if (f.next < f.base + start)
            break;  // cannot happen: the expected sync is never behind what was used
        std::size_t at = std::size_t(f.next - f.base);
        if (at >= size || size - at < TS_PACKET_SIZE) {
            // Use up to the prefix of the packet to come, no further: also
            // when a hunt found its sync byte in the prefix's reach, so that
            // how reads cut the input never loses a stamp.
            std::size_t keep_from = at >= prefix ? at - prefix : 0;
            if (keep_from > size)
                keep_from = size;
            start = keep_from;
            break;
        }
        if (data[at] != SYNC_BYTE) {
            f.locked = false;
            // The prefix of the expected sync byte was not a prefix: the hunt
            // starts where the sync byte should have been.
            if (start < at)
                start = at;
            continue;
        }
        end_run(s, f);
        bool stamped = prefix != 0 && at >= prefix;  // not so for a first sync in bytes 0 to 3
        std::int64_t stamp = stamped ? std::int64_t(arrival_time_stamp(data + at - prefix)) : 0;
        examine_packet(s, packet_in{data + at, f.base + at, f.position, stamped, stamp, false});
        f.position += TS_PACKET_SIZE;
        f.next += packet_size;
        start = at + TS_PACKET_SIZE;
    }
    return start;
}

}  // namespace

void framing_init(stream_state &s, framing &f, input_format format, std::uint64_t first_sync)
{
    f = framing{};
    f.format = format;
    s.format = format;
    if (format == FORMAT_TS192)
        arrival_clock_init(s.arrival, ARRIVAL_M2TS);
    if (format == FORMAT_TS188 || first_sync == NO_FIRST_SYNC)
        return;
    f.locked = true;
    f.next = first_sync;
    std::uint64_t prefix = format_prefix(format);
    if (first_sync > prefix) {
        f.run_offset = 0;
        f.run_length = first_sync - prefix;
    }
}

std::size_t frame_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    std::size_t used = f.format == FORMAT_TS188 ? frame_188(s, f, data, size) : frame_sized(s, f, data, size);
    // Positions of 188-byte packets are their offsets; other sizes keep
    // their own, counted in frame_sized.
    f.base += used;
    return used;
}

void frame_end(stream_state &s, framing &f, const unsigned char *data, std::size_t left)
{
    bool cut = left != 0;
    if (f.format != FORMAT_TS188) {
        std::uint64_t end = f.base + left;
        if (f.locked && f.next < end && data[f.next - f.base] == SYNC_BYTE) {
            cut = true;  // a packet began where one was expected
        } else {
            // Parity after the last packet is no cut; anything else left is
            // a run of sync loss.
            std::uint64_t from = f.locked ? f.next : f.base;
            cut = false;
            if (from < end)
                add_to_run(f, from, end - from);
        }
    }
    end_run(s, f);
    s.ended_inside_packet = cut;
}
