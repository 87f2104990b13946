// Input layer: see capture.h.
#include "capture.h"

#include "packet.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <dlfcn.h>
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
struct pcap_library {
    bool loaded;
    decltype(&pcap_fopen_offline_with_tstamp_precision) fopen_offline;
    decltype(&pcap_next_ex) next_ex;
    decltype(&pcap_datalink) datalink;
    decltype(&pcap_geterr) geterr;
    decltype(&pcap_close) close;
};
pcap_library lib;

constexpr std::int64_t CAPTURE_SECONDS_MIN = -0x80000000LL;
constexpr std::int64_t CAPTURE_SECONDS_MAX = 0xFFFFFFFFLL;

constexpr const char *PCAP_SONAMES[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};

template <typename F> bool symbol(void *handle, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

bool load_pcap(char *why, std::size_t why_size)
{
    if (lib.loaded)
        return true;
    void *handle = nullptr;
    for (const char *name : PCAP_SONAMES)
        if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)))
            break;
    if (!handle) {
        std::snprintf(why, why_size, "libpcap cannot be loaded (apt-get install libpcap0.8)");
        return false;
    }
    lib.loaded = symbol(handle, "pcap_fopen_offline_with_tstamp_precision", lib.fopen_offline) &&
                 symbol(handle, "pcap_next_ex", lib.next_ex) && symbol(handle, "pcap_datalink", lib.datalink) &&
                 symbol(handle, "pcap_geterr", lib.geterr) && symbol(handle, "pcap_close", lib.close);
    if (!lib.loaded)
        std::snprintf(why, why_size, "libpcap has not the functions of version 1.5 or later");
    return lib.loaded;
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
    if (!load_pcap(why, why_size))
        return nullptr;
    capture_reader &c = reader;
    c = capture_reader{nullptr, nullptr, held, held_size, 0, 0, 0, wait, context, false};
    cookie_io_functions_t io = {stream_read, nullptr, nullptr, nullptr};
    c.stream = fopencookie(&c, "r", io);
    if (!c.stream) {
        put_reason(why, why_size, std::strerror(errno));
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    c.pcap = lib.fopen_offline(c.stream, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!c.pcap) {
        put_reason(why, why_size, c.read_errno ? std::strerror(c.read_errno) : errbuf);
        std::fclose(c.stream);
        c.stream = nullptr;
        return nullptr;
    }
    return &c;
}

int capture_link_type(const capture_reader *c) { return lib.datalink(c->pcap); }

capture_status capture_next(capture_reader *c, capture_record_in &record, char *why, std::size_t why_size)
{
    pcap_pkthdr *header;
    const u_char *data;
    int got = lib.next_ex(c->pcap, &header, &data);
    if (got == 1) {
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
    // -2: the end of the capture; a record cut short by a stop (the wait, or
    // stop_start) ends it too.
    if (got == PCAP_ERROR_BREAK || c->stopped || input_stopped())
        return CAPTURE_END;
    put_reason(why, why_size, c->read_errno ? std::strerror(c->read_errno) : lib.geterr(c->pcap));
    return CAPTURE_ERROR;
}

std::uint64_t capture_bytes(const capture_reader *c) { return c->bytes; }

int capture_read_errno(const capture_reader *c) { return c->read_errno; }

void capture_close(capture_reader *c)
{
    if (c->pcap)
        lib.close(c->pcap);  // closes the stream too
    c->pcap = nullptr;
    c->stream = nullptr;
}
