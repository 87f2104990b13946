// Input layer, a source: a pcap or pcapng capture on standard input, read
// by libpcap record by record with nanosecond time stamps. The first bytes,
// already read to tell the format, are handed back to libpcap before the
// rest of standard input.
#pragma once

#include <cstddef>
#include <cstdint>

struct capture_reader;  // opaque: libpcap's handle and its stream

struct capture_record_in {
    const unsigned char *data;  // valid until the next capture_next
    std::size_t captured;       // bytes in the capture (the snap length may have cut it)
    std::size_t original;       // bytes on the wire
    std::int64_t time_ns;       // the capture's time stamp, ns since 1970
};

enum capture_status : std::uint8_t { CAPTURE_RECORD, CAPTURE_END, CAPTURE_ERROR };

// How the caller waits for standard input to have bytes (serving its
// endpoint meanwhile, say): true when it has them, false to read no more
// (the run is stopped: the capture then ends there, as at its end);
// nullptr to read at once.
typedef bool (*capture_wait)(void *context);

// Opens the capture, the held bytes first; nullptr and a reason in why
// when libpcap cannot read it (why ends without a newline). Before each
// read of standard input, wait(context) is called when wait is given.
capture_reader *capture_open(const unsigned char *held, std::size_t held_size, capture_wait wait,
                             void *context, char *why, std::size_t why_size);

// The link type of the capture (its first interface for pcapng).
int capture_link_type(const capture_reader *c);

// The next record; CAPTURE_ERROR with why when the capture cannot be read
// on (a record cut off, an interface of another link type).
capture_status capture_next(capture_reader *c, capture_record_in &record, char *why, std::size_t why_size);

// The bytes of standard input that libpcap has read, held bytes included.
std::uint64_t capture_bytes(const capture_reader *c);

// A read error on standard input (errno), 0 when none.
int capture_read_errno(const capture_reader *c);

void capture_close(capture_reader *c);
