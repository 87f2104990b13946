// Input layer: see capture.h.
//
// Why a plain pcap is read here and not by libpcap: libpcap reads a record
// in two freads (header, then data) from a stdio stream and copies it into
// a buffer of its own; on a cookie stream over standard input glibc serves
// the 16-byte header by a byte loop. That was about 690 instructions a
// record of 1.4 KB, more than the flow and the network figures of the
// datagram together. Here a record is its 16-byte header checked in place
// and a pointer into the block read: no copy beyond the kernel's. libpcap is
// then not loaded at all (1.3 MiB of memory with what it brings in).
//
// libpcap stays for all the rest, and for every oddity of a plain pcap: a
// record header that pcap_file.h does not take, or a record cut short, is
// handed to libpcap with the file header in front of it, so that what it
// reads from there, and its reason for stopping, are what they were when it
// read the whole capture.
#include "capture.h"

#include "packet.h"
#include "pcap_file.h"
#include "pcap_library.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace {

// Standard input is read 128 KiB at a time, as the filters and cat read it.
// The block goes after what is left of the last one, less than a record.
constexpr std::size_t READ_BLOCK = 128 * 1024;
constexpr std::size_t BLOCK_BUFFER = PCAP_FILE_HEADER_SIZE + PCAP_RECORD_HEADER_SIZE + PCAP_CAPTURED_MAX + READ_BLOCK;
unsigned char block[BLOCK_BUFFER];

}  // namespace

struct capture_reader {
    // Where the bytes come from: held, then standard input.
    const unsigned char *held;
    std::size_t held_size, held_used;
    std::uint64_t bytes;       // taken from them so far
    std::uint64_t record_end;  // of the last record read
    int read_errno;            // once set, no more is read
    capture_wait wait;
    void *wait_context;
    bool stopped;  // wait said to read no more: the capture ends there

    // Read here: the records at block[next, end).
    bool own;
    pcap_form form;
    std::size_t next, end;
    unsigned char file_header[PCAP_FILE_HEADER_SIZE];

    // Read by libpcap: its stream gets block[0, front) first (the bytes
    // read before libpcap took over, after a file header put in front when
    // it takes over inside the capture), then the source.
    pcap_handle *pcap;
    std::FILE *stream;
    std::size_t front, front_used;
    std::uint64_t handed;      // to libpcap's stream
    std::uint64_t stream_at;   // the offset in the capture of the stream's first byte after put_before
    std::size_t put_before;    // bytes put in front that are not the capture's
};

namespace {

// One reader for the one standard input: set up once, never allocated.
capture_reader reader;

// libpcap is loaded when it has a capture to read, not at start: with the
// libraries it brings (D-Bus, systemd, gcrypt) it costs 1.3 MiB of memory
// that a run on TS, a plain pcap or a live feed has no use for.
pcap_library lib;

// The stream libpcap reads: 128 KiB of buffer, as the blocks above.
constexpr std::size_t STREAM_BUFFER = 128 * 1024;
char stream_buffer[STREAM_BUFFER];

constexpr std::int64_t CAPTURE_SECONDS_MIN = -0x80000000LL;
constexpr std::int64_t CAPTURE_SECONDS_MAX = 0xFFFFFFFFLL;

// Up to size bytes of the source: the held bytes, then standard input as
// read_some reads it (waiting on a non-blocking descriptor, retrying EINTR).
// 0 at its end or a stop, -1 after a read error.
long source_read(capture_reader &c, unsigned char *into, std::size_t size)
{
    if (c.read_errno)
        return -1;
    if (c.held_used < c.held_size) {
        std::size_t n = c.held_size - c.held_used;
        if (n > size)
            n = size;
        std::memcpy(into, c.held + c.held_used, n);
        c.held_used += n;
        c.bytes += n;
        return long(n);
    }
    if (c.stopped)
        return 0;
    if (c.wait && !c.wait(c.wait_context)) {
        c.stopped = true;
        return 0;
    }
    long got = read_some(into, size);
    if (got < 0) {
        c.read_errno = errno;
        return -1;
    }
    c.bytes += std::uint64_t(got);
    return got;
}

// How far libpcap has read into the capture: what its stream was handed,
// less what is still in the stream's buffer (glibc's, as fopencookie is).
std::uint64_t consumed(const capture_reader &c)
{
    const std::uint64_t read = c.handed - std::uint64_t(c.stream->_IO_read_end - c.stream->_IO_read_ptr);
    return c.stream_at + (read - c.put_before);
}

ssize_t stream_read(void *cookie, char *buffer, std::size_t size)
{
    capture_reader &c = *static_cast<capture_reader *>(cookie);
    long got;
    if (c.front_used < c.front) {
        got = long(c.front - c.front_used < size ? c.front - c.front_used : size);
        std::memcpy(buffer, block + c.front_used, std::size_t(got));
        c.front_used += std::size_t(got);
    } else {
        got = source_read(c, reinterpret_cast<unsigned char *>(buffer), size);
    }
    if (got > 0)
        c.handed += std::uint64_t(got);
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

// libpcap opens its stream over block[0, c.front) and the source; false
// with the reason when it cannot read the capture.
bool libpcap_open(capture_reader &c, char *why, std::size_t why_size)
{
    c.own = false;
    c.front_used = 0;
    c.handed = 0;
    if (!pcap_library_load(lib, why, why_size))
        return false;
    cookie_io_functions_t io = {stream_read, nullptr, nullptr, nullptr};
    c.stream = fopencookie(&c, "r", io);
    if (!c.stream || setvbuf(c.stream, stream_buffer, _IOFBF, sizeof stream_buffer) != 0) {
        put_reason(why, why_size, std::strerror(errno));
        if (c.stream)
            std::fclose(c.stream);
        c.stream = nullptr;
        return false;
    }
    char errbuf[PCAP_ERROR_TEXT] = "";
    c.pcap = lib.fopen_offline(c.stream, PCAP_PRECISION_NANO, errbuf);
    if (!c.pcap) {
        put_reason(why, why_size, c.read_errno ? std::strerror(c.read_errno) : errbuf);
        std::fclose(c.stream);
        c.stream = nullptr;
        return false;
    }
    return true;
}

// From the record at c.next on, libpcap reads the capture: the file header
// goes in front of what is left of the block.
bool hand_over(capture_reader &c, char *why, std::size_t why_size)
{
    const std::size_t left = c.end - c.next;
    std::memmove(block + PCAP_FILE_HEADER_SIZE, block + c.next, left);
    std::memcpy(block, c.file_header, PCAP_FILE_HEADER_SIZE);
    c.front = PCAP_FILE_HEADER_SIZE + left;
    c.stream_at = c.bytes - left;
    c.put_before = PCAP_FILE_HEADER_SIZE;
    return libpcap_open(c, why, why_size);
}

// More of the capture after what is left of the block: its bytes, 0 at the
// end or a stop, -1 after a read error.
long refill(capture_reader &c)
{
    const std::size_t left = c.end - c.next;
    std::memmove(block, block + c.next, left);
    c.next = 0;
    c.end = left;
    const std::size_t room = BLOCK_BUFFER - left;
    long got = source_read(c, block + left, room < READ_BLOCK ? room : READ_BLOCK);
    if (got > 0)
        c.end += std::size_t(got);
    return got;
}

void put_time(capture_record_in &record, std::int64_t seconds, std::int64_t fraction)
{
    // A stamp is held to 1901 to 2106, what 32 bits of seconds give, signed
    // as libpcap reads a pcap record's or unsigned: a pcapng may claim
    // more, and differences of times must not overflow.
    seconds = seconds < CAPTURE_SECONDS_MIN ? CAPTURE_SECONDS_MIN
              : seconds > CAPTURE_SECONDS_MAX ? CAPTURE_SECONDS_MAX : seconds;
    fraction = fraction < 0 ? 0 : fraction > 999999999 ? 999999999 : fraction;
    record.time_ns = seconds * 1000000000 + fraction;
}

capture_status libpcap_next(capture_reader &c, capture_record_in &record, char *why, std::size_t why_size)
{
    pcap_record_header *header;
    const unsigned char *data;
    int got = lib.next_ex(c.pcap, &header, &data);
    if (got == 1) {
        c.record_end = consumed(c);
        record.data = data;
        record.captured = header->caplen;
        record.original = header->len;
        // With nanosecond precision, tv_usec holds nanoseconds.
        put_time(record, header->ts.tv_sec, header->ts.tv_usec);
        return CAPTURE_RECORD;
    }
    // The end of the capture, all of it read; a record cut short by a stop
    // (the wait, or stop_start) ends it too, at the last whole record.
    const bool stopped = c.stopped || input_stopped();
    if (got == PCAP_NEXT_END || stopped) {
        if (!stopped)
            c.record_end = c.stream_at + (c.handed - c.put_before);
        return CAPTURE_END;
    }
    put_reason(why, why_size, c.read_errno ? std::strerror(c.read_errno) : lib.geterr(c.pcap));
    return CAPTURE_ERROR;
}

// The capture ran out with got (0 or -1) inside or after the record at
// c.next.
capture_status own_end(capture_reader &c, long got, capture_record_in &record, char *why, std::size_t why_size)
{
    // A stop ends the capture at the last whole record, as its end does.
    if (c.stopped || input_stopped())
        return CAPTURE_END;
    if (got < 0) {
        put_reason(why, why_size, std::strerror(c.read_errno));
        return CAPTURE_ERROR;
    }
    if (c.next == c.end) {
        c.record_end = c.bytes;
        return CAPTURE_END;
    }
    // Cut short: libpcap says how.
    if (!hand_over(c, why, why_size))
        return CAPTURE_ERROR;
    return libpcap_next(c, record, why, why_size);
}

}  // namespace

capture_reader *capture_open(const unsigned char *held, std::size_t held_size, capture_wait wait,
                             void *context, char *why, std::size_t why_size)
{
    capture_reader &c = reader;
    c = capture_reader{};
    c.held = held;
    c.held_size = held_size;
    c.wait = wait;
    c.wait_context = context;
    // The file header, and as much of the first block as comes with it.
    while (c.end < PCAP_FILE_HEADER_SIZE && refill(c) > 0) {
    }
    if (c.end >= PCAP_FILE_HEADER_SIZE && pcap_form_of(block, c.form)) {
        c.own = true;
        std::memcpy(c.file_header, block, PCAP_FILE_HEADER_SIZE);
        c.next = PCAP_FILE_HEADER_SIZE;
        c.record_end = PCAP_FILE_HEADER_SIZE;
        return &c;
    }
    c.front = c.end;
    if (!libpcap_open(c, why, why_size))
        return nullptr;
    c.record_end = consumed(c);  // the file header (pcapng: its first blocks)
    return &c;
}

int capture_link_type(const capture_reader *c) { return c->own ? c->form.link_type : lib.datalink(c->pcap); }

capture_status capture_next(capture_reader *c, capture_record_in &record, char *why, std::size_t why_size)
{
    if (!c->own)
        return libpcap_next(*c, record, why, why_size);
    for (;;) {
        const std::size_t left = c->end - c->next;
        if (left >= PCAP_RECORD_HEADER_SIZE) {
            pcap_record_head head;
            if (!pcap_record_head_of(c->form, block + c->next, head)) {
                if (!hand_over(*c, why, why_size))
                    return CAPTURE_ERROR;
                return libpcap_next(*c, record, why, why_size);
            }
            if (left - PCAP_RECORD_HEADER_SIZE >= head.captured) {
                record.data = block + c->next + PCAP_RECORD_HEADER_SIZE;
                record.captured = head.captured;
                record.original = head.original;
                record.time_ns = head.time_ns;
                c->next += PCAP_RECORD_HEADER_SIZE + head.captured;
                c->record_end = c->bytes - (c->end - c->next);
                return CAPTURE_RECORD;
            }
        }
        const long got = refill(*c);
        if (got <= 0)
            return own_end(*c, got, record, why, why_size);
    }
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
