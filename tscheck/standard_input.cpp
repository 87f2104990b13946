// The top of tscheck: see standard_input.h.
#include "standard_input.h"

#include "detect.h"
#include "flow.h"
#include "framing.h"
#include "loop.h"
#include "no_clock_notice.h"
#include "packet.h"
#include "scrape.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t READ_SIZE = 256 * 1024;
constexpr std::size_t CAPTURE_MAGIC_SIZE = 4;
constexpr std::size_t DETECT_STEP = 16 * 1024;

bool is_capture(input_format f) { return f == FORMAT_PCAP || f == FORMAT_PCAPNG; }

// Between reads the buffer keeps less than a packet and, with 192-byte
// packets, its prefix; until the format is told, the first bytes.
unsigned char buffer[READ_SIZE + 2 * TS_PACKET_SIZE];
flow_state flow;

struct reader {
    stream_state *s;
    const standard_input_options *o;
    framing f;
    std::size_t end;  // bytes in buffer
    bool decided;     // the format is told
    bool at_end;
    bool capture;     // a capture, its first bytes in buffer: for run_capture
    int read_errno;
};

// What the bytes in buffer come to: the format told from the first ones as
// they come, then TS packets framed, or a capture handed on whole.
void take_bytes(reader &r)
{
    stream_state &s = *r.s;
    if (!r.decided) {
        std::uint64_t first_sync;
        if (detect_format(buffer, r.end, r.at_end, s.format, first_sync) == DETECT_DONE) {
            r.decided = true;
            framing_init(s, r.f, s.format, first_sync);
        }
    }
    if (r.decided && is_capture(s.format)) {
        // A forced pcap: its magic number tells pcap from pcapng.
        if (r.end < CAPTURE_MAGIC_SIZE && !r.at_end)
            return;
        std::uint64_t unused;
        if (r.o->format_forced && detect_format(buffer, r.end, true, s.format, unused) == DETECT_DONE &&
            !is_capture(s.format))
            s.format = FORMAT_PCAP;
        r.capture = true;
        return;
    }
    if (r.decided) {
        std::size_t used = run_buffer(s, r.f, buffer, r.end);
        std::memmove(buffer, buffer + used, r.end - used);
        r.end -= used;
    }
}

unsigned prepare(void *, pollfd *fds, unsigned capacity, std::int64_t, std::int64_t &)
{
    if (capacity == 0)
        return 0;
    fds[0] = pollfd{STDIN_FILENO, POLLIN, 0};
    return 1;
}

void dispatch(void *context, const pollfd *fds, unsigned count, std::int64_t)
{
    reader &r = *static_cast<reader *>(context);
    if (count == 0 || !fds[0].revents || r.at_end || r.capture)
        return;
    // Until the format is told, the first bytes are kept: at most
    // DETECT_MAX of them, the size of one read. They are read in small
    // steps, so that a capture, told by its first 4 bytes and read by
    // libpcap, leaves the rest of the buffer untouched.
    long got = read_some(buffer + r.end, r.decided ? READ_SIZE : std::min(DETECT_STEP, READ_SIZE - r.end));
    if (got <= 0) {
        if (got < 0)
            r.read_errno = errno;
        r.at_end = true;
    } else {
        r.end += std::size_t(got);
        r.s->bytes += std::uint64_t(got);
    }
    take_bytes(r);
}

bool read_done(void *context)
{
    const reader &r = *static_cast<const reader *>(context);
    return r.at_end || r.capture;
}

// While a capture waits for standard input, the loop goes on: scrapes are
// answered, a stop is heard. Without scrapes to answer, a read of its own
// is all it takes: a stop cuts it short (stop_start).
bool wait_for_input(void *) { return loop_wait_readable(STDIN_FILENO); }

}  // namespace

int read_standard_input(stream_state &s, const standard_input_options &o, capture_result &capture, char *why,
                        std::size_t why_size)
{
    reader r{&s, &o, {}, 0, o.format_forced, false, false, 0};
    s.format = o.format;
    framing_init(s, r.f, o.format, NO_FIRST_SYNC);
    // A live feed still hears that no clock runs while its first bytes do
    // not tell the format yet.
    if (o.every)
        no_clock_notice_start(s);
    take_bytes(r);
    int id = loop_add(loop_source{prepare, dispatch, &r});
    if (!loop_run(read_done, &r) && r.read_errno == 0)
        r.read_errno = errno;
    loop_remove(id);
    no_clock_notice_stop();
    capture = CAPTURE_READ;
    if (r.capture)
        capture = run_capture(s, flow, buffer, r.end, o.flow, scraping() ? wait_for_input : nullptr, nullptr,
                              why, why_size);
    else
        frame_end(s, r.f, buffer, r.end);
    return r.read_errno;
}
