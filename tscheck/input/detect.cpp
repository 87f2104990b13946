// Input layer: see detect.h.
#include "detect.h"

#include "packet.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr unsigned SYNCS_TO_ACQUIRE = 5;
constexpr input_format TS_FORMATS[] = {FORMAT_TS188, FORMAT_TS192, FORMAT_TS204, FORMAT_TS208};

constexpr unsigned char PCAP_MAGICS[][4] = {
    {0xA1, 0xB2, 0xC3, 0xD4}, {0xD4, 0xC3, 0xB2, 0xA1},  // microseconds, either byte order
    {0xA1, 0xB2, 0x3C, 0x4D}, {0x4D, 0x3C, 0xB2, 0xA1},  // nanoseconds
};
// Reads the same in either byte order, so one pattern is enough.
constexpr unsigned char PCAPNG_MAGIC[4] = {0x0A, 0x0D, 0x0D, 0x0A};  // section header block

}  // namespace

bool format_from_name(const char *name, input_format &f)
{
    for (input_format g : {FORMAT_TS188, FORMAT_TS192, FORMAT_TS204, FORMAT_TS208, FORMAT_PCAP}) {
        if (std::strcmp(name, format_name(g)) == 0) {
            f = g;
            return true;
        }
    }
    return false;
}

// Anything but the three longer sizes, the capture formats included, gives 188.
unsigned format_packet_size(input_format f)
{
    switch (f) {
    case FORMAT_TS192: return 192;
    case FORMAT_TS204: return 204;
    case FORMAT_TS208: return 208;
    default: return TS_PACKET_SIZE;
    }
}

unsigned format_prefix(input_format f) { return f == FORMAT_TS192 ? 4 : 0; }

// Stateless: each call looks again from the first byte, so after DETECT_MORE the caller passes the
// same bytes with more behind them.
detect_result detect_format(const unsigned char *data, std::size_t size, bool at_end,
                            input_format &format, std::uint64_t &first_sync)
{
    // Set before any return, so captures and the fallback to 188 report offset 0.
    first_sync = 0;
    if (size < 4 && !at_end)
        return DETECT_MORE;
    if (size >= 4) {
        for (const auto &magic : PCAP_MAGICS) {
            if (std::memcmp(data, magic, 4) == 0) {
                format = FORMAT_PCAP;
                return DETECT_DONE;
            }
        }
        if (std::memcmp(data, PCAPNG_MAGIC, 4) == 0) {
            format = FORMAT_PCAPNG;
            return DETECT_DONE;
        }
    }
    std::size_t limit = size < DETECT_MAX ? size : DETECT_MAX;
    for (std::size_t o = 0; o < limit; ++o) {
        // Jumps to the next sync byte; if no size fits there, the loop's ++o moves on to the byte
        // after it.
        const void *sync = std::memchr(data + o, SYNC_BYTE, limit - o);
        if (!sync)
            break;
        o = std::size_t(static_cast<const unsigned char *>(sync) - data);
        // The sizes in their order; one that cannot be told yet holds the
        // answer back, so that a smaller size never wins by arriving first.
        for (input_format f : TS_FORMATS) {
            std::size_t packet = format_packet_size(f);
            // With o = 10 and packets of 192, the fifth sync byte is due at 10 + 4 * 192 = 778, so
            // 779 bytes are needed to confirm.
            std::size_t last = o + (SYNCS_TO_ACQUIRE - 1) * packet;
            bool synced = true;
            for (std::size_t k = 1; k < SYNCS_TO_ACQUIRE && synced; ++k) {
                std::size_t at = o + k * packet;
                // Running out of data leaves synced true: the size is undecided, not refused, and
                // the test of last below deals with it.
                if (at >= size)
                    break;
                synced = data[at] == SYNC_BYTE;
            }
            if (!synced)
                continue;
            // An undecided size asks for more bytes while more can come and the window is not
            // full. Otherwise the answer is 188 with first_sync still 0, not this o.
            if (last >= size)
                return at_end || size >= DETECT_MAX ? (format = FORMAT_TS188, DETECT_DONE) : DETECT_MORE;
            format = f;
            first_sync = o;
            return DETECT_DONE;
        }
    }
    // Reached when no sync byte is left in the window that could still begin a run of five.
    if (!at_end && size < DETECT_MAX)
        return DETECT_MORE;
    format = FORMAT_TS188;
    return DETECT_DONE;
}
