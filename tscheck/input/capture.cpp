// Input layer: see capture.h.
#include "capture.h"

#include "packet.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

struct capture_reader {
    pcap_t *pcap;
    std::FILE *stream;
    const unsigned char *held;
    std::size_t held_size, held_used;
    std::uint64_t bytes;
    int read_errno;
};

namespace {

// One reader for the one standard input: set up once, never allocated.
capture_reader reader;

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

capture_reader *capture_open(const unsigned char *held, std::size_t held_size, char *why, std::size_t why_size)
{
    capture_reader &c = reader;
    c = capture_reader{nullptr, nullptr, held, held_size, 0, 0, 0};
    cookie_io_functions_t io = {stream_read, nullptr, nullptr, nullptr};
    c.stream = fopencookie(&c, "r", io);
    if (!c.stream) {
        put_reason(why, why_size, std::strerror(errno));
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    c.pcap = pcap_fopen_offline_with_tstamp_precision(c.stream, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!c.pcap) {
        put_reason(why, why_size, c.read_errno ? std::strerror(c.read_errno) : errbuf);
        std::fclose(c.stream);
        c.stream = nullptr;
        return nullptr;
    }
    return &c;
}

int capture_link_type(const capture_reader *c) { return pcap_datalink(c->pcap); }

capture_status capture_next(capture_reader *c, capture_record_in &record, char *why, std::size_t why_size)
{
    pcap_pkthdr *header;
    const u_char *data;
    int got = pcap_next_ex(c->pcap, &header, &data);
    if (got == 1) {
        record.data = data;
        record.captured = header->caplen;
        record.original = header->len;
        // With nanosecond precision, tv_usec holds nanoseconds.
        record.time_ns = std::int64_t(header->ts.tv_sec) * 1000000000 + header->ts.tv_usec;
        return CAPTURE_RECORD;
    }
    if (got == PCAP_ERROR_BREAK)  // -2: the end of the capture
        return CAPTURE_END;
    put_reason(why, why_size, c->read_errno ? std::strerror(c->read_errno) : pcap_geterr(c->pcap));
    return CAPTURE_ERROR;
}

std::uint64_t capture_bytes(const capture_reader *c) { return c->bytes; }

int capture_read_errno(const capture_reader *c) { return c->read_errno; }

void capture_close(capture_reader *c)
{
    if (c->pcap)
        pcap_close(c->pcap);  // closes the stream too
    c->pcap = nullptr;
    c->stream = nullptr;
}
