// Input layer: see capture.h.
#include "capture.h"

#include "packet.h"
#include "pcap_library.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

struct capture_reader {
    pcap_handle *pcap;
    std::FILE *stream;
    const unsigned char *held;
    std::size_t held_size, held_used;
    std::uint64_t bytes;       // handed to libpcap's stream so far
    std::uint64_t record_end;  // of the last record libpcap read
    int read_errno;
    capture_wait wait;
    void *wait_context;
    bool stopped;  // wait said to read no more: the capture ends there
};

namespace {

// One reader for the one standard input: set up once, never allocated.
capture_reader reader;

// libpcap is loaded when a capture is read, not at start: with the
// libraries it brings (D-Bus, systemd, gcrypt) it costs 1.6 MiB of memory
// that a run on TS or a live feed has no use for.
pcap_library lib;

// libpcap reads a record in two freads (header, then data): through
// stdio's default 8 KiB buffer that was a read call every 5 records. The
// filters and cat read 128 KiB at a time; so does this stream.
constexpr std::size_t STREAM_BUFFER = 128 * 1024;
char stream_buffer[STREAM_BUFFER];

constexpr std::int64_t CAPTURE_SECONDS_MIN = -0x80000000LL;
constexpr std::int64_t CAPTURE_SECONDS_MAX = 0xFFFFFFFFLL;

// How far libpcap has read: what its stream was handed, less what is
// still in the stream's buffer (glibc's, as fopencookie is).
std::uint64_t consumed(const capture_reader &c)
{
    return c.bytes - std::uint64_t(c.stream->_IO_read_end - c.stream->_IO_read_ptr);
}

// The stream that libpcap reads: the held bytes, then standard input, as
// read_some reads it (waiting on a non-blocking descriptor, retrying EINTR).
ssize_t stream_read(void *cookie, char *buffer, std::size_t size)
{
    capture_reader &c = *static_cast<capture_reader *>(cookie);
    if (c.held_used < c.held_size) {
        std::size_t n = c.held_size - c.held_used;
        if (n > size)
            n = size;
        std::memcpy(buffer, c.held + c.held_used, n);
        c.held_used += n;
        c.bytes += n;
        return ssize_t(n);
    }
    if (c.wait && !c.wait(c.wait_context)) {
        c.stopped = true;
        return 0;
    }
    long got = read_some(reinterpret_cast<unsigned char *>(buffer), size);
    if (got < 0) {
        c.read_errno = errno;
        return -1;
    }
    c.bytes += std::uint64_t(got);
    return got;
}

void put_reason(char *why, std::size_t size, const char *text)
{
    std::snprintf(why, size, "%s", text);
    // libpcap's own messages may end in a newline; a reason is one line.
    std::size_t n = std::strlen(why);
    while (n && (why[n - 1] == '\n' || why[n - 1] == '.'))
        why[--n] = '\0';
}

}  // namespace

capture_reader *capture_open(const unsigned char *held, std::size_t held_size, capture_wait wait,
                             void *context, char *why, std::size_t why_size)
{
    if (!pcap_library_load(lib, why, why_size))
        return nullptr;
    capture_reader &c = reader;
    c = capture_reader{nullptr, nullptr, held, held_size, 0, 0, 0, 0, wait, context, false};
    cookie_io_functions_t io = {stream_read, nullptr, nullptr, nullptr};
    c.stream = fopencookie(&c, "r", io);
    if (!c.stream || setvbuf(c.stream, stream_buffer, _IOFBF, sizeof stream_buffer) != 0) {
        put_reason(why, why_size, std::strerror(errno));
        if (c.stream)
            std::fclose(c.stream);
        c.stream = nullptr;
        return nullptr;
    }
    char errbuf[PCAP_ERROR_TEXT] = "";
    c.pcap = lib.fopen_offline(c.stream, PCAP_PRECISION_NANO, errbuf);
    if (!c.pcap) {
        put_reason(why, why_size, c.read_errno ? std::strerror(c.read_errno) : errbuf);
        std::fclose(c.stream);
        c.stream = nullptr;
        return nullptr;
    }
    c.record_end = consumed(c);  // the file header (pcapng: its first blocks)
    return &c;
}

int capture_link_type(const capture_reader *c) { return lib.datalink(c->pcap); }

capture_status capture_next(capture_reader *c, capture_record_in &record, char *why, std::size_t why_size)
{
    pcap_record_header *header;
    const unsigned char *data;
    int got = lib.next_ex(c->pcap, &header, &data);
    if (got == 1) {
        c->record_end = consumed(*c);
        record.data = data;
        record.captured = header->caplen;
        record.original = header->len;
        // With nanosecond precision, tv_usec holds nanoseconds. A stamp is
        // held to 1901 to 2106, what 32 bits of seconds give, signed as
        // libpcap reads a pcap record's or unsigned: a pcapng may claim
        // more, and differences of times must not overflow.
        std::int64_t seconds = header->ts.tv_sec;
        std::int64_t fraction = header->ts.tv_usec;
        seconds = seconds < CAPTURE_SECONDS_MIN ? CAPTURE_SECONDS_MIN
                  : seconds > CAPTURE_SECONDS_MAX ? CAPTURE_SECONDS_MAX : seconds;
        fraction = fraction < 0 ? 0 : fraction > 999999999 ? 999999999 : fraction;
        record.time_ns = seconds * 1000000000 + fraction;
        return CAPTURE_RECORD;
    }
    // The end of the capture, all of it read; a record cut short by a stop
    // (the wait, or stop_start) ends it too, at the last whole record.
    const bool stopped = c->stopped || input_stopped();
    if (got == PCAP_NEXT_END || stopped) {
        if (!stopped)
            c->record_end = c->bytes;
        return CAPTURE_END;
    }
    put_reason(why, why_size, c->read_errno ? std::strerror(c->read_errno) : lib.geterr(c->pcap));
    return CAPTURE_ERROR;
}

std::uint64_t capture_bytes(const capture_reader *c) { return c->record_end; }

int capture_read_errno(const capture_reader *c) { return c->read_errno; }

void capture_close(capture_reader *c)
{
    if (c->pcap)
        lib.close(c->pcap);  // closes the stream too
    c->pcap = nullptr;
    c->stream = nullptr;
}
