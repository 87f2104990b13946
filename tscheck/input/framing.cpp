// Input layer: see framing.h.
#include "framing.h"

#include "checks.h"
#include "packet.h"

#include <cstring>

std::size_t frame_buffer(stream_state &s, framing &f, const unsigned char *data, std::size_t size)
{
    std::size_t start = 0;
    f.paused = false;
    while (start < size) {
        if (data[start] != SYNC_BYTE) {
            const void *sync = std::memchr(data + start, SYNC_BYTE, size - start);
            std::size_t stop = sync ? std::size_t(static_cast<const unsigned char *>(sync) - data) : size;
            if (f.run_length == 0)
                f.run_offset = f.base + start;
            f.run_length += stop - start;
            start = stop;
            continue;
        }
        if (size - start < TS_PACKET_SIZE)
            break;
        if (f.run_length != 0) {
            sync_loss(s, f.run_offset, f.run_length);
            f.run_length = 0;
        }
        bool due = examine_packet(s, data + start, f.base + start);
        start += TS_PACKET_SIZE;
        if (due) {
            f.paused = true;
            break;
        }
    }
    f.base += start;
    return start;
}

void frame_end(stream_state &s, framing &f, std::size_t left)
{
    if (f.run_length != 0)
        sync_loss(s, f.run_offset, f.run_length);
    f.run_length = 0;
    s.ended_inside_packet = left != 0;
}
