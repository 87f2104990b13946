// Packet input shared by stampscan, hdrlist and hdrlistpos: the transport
// stream constants, the 4-byte packet header, the sync hunt and block reads,
// and the way every program ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int SYNC_BYTE = 0x47;
constexpr std::size_t TS_PACKET_SIZE = 188;
constexpr std::uint16_t NULL_PID = 0x1FFF;
constexpr std::int64_t SYSTEM_CLOCK_FREQUENCY = 27'000'000;  // ISO/IEC 13818-1 system_clock_frequency, Hz

// The PCR counts that clock: program_clock_reference_base (90 kHz) times
// 300 plus the extension, so its values wrap at 2^33 * 300.
constexpr std::int64_t PCR_EXTENSION_PER_BASE = 300;
constexpr std::int64_t PCR_WRAP = (std::int64_t(1) << 33) * PCR_EXTENSION_PER_BASE;

// PES header fields, as offsets from its first byte (packet_start_code_prefix):
// stream_id, the flags byte with PTS_DTS_flags, and the 5-byte PTS and DTS.
constexpr std::size_t PES_STREAM_ID = 3;
constexpr std::size_t PES_FLAGS = 7;
constexpr std::size_t PES_PTS = 9;
constexpr std::size_t PES_DTS = 14;
constexpr std::size_t PES_TIMESTAMP_SIZE = 5;

// Exit statuses. A whole stream ends while hunting for the next sync byte,
// so EXIT_WHILE_HUNTING is the normal end; EXIT_INSIDE_PACKET tells that the
// stream was cut inside a packet.
constexpr int EXIT_INSIDE_PACKET = 0;
constexpr int EXIT_WHILE_HUNTING = 1;
constexpr int EXIT_IO_ERROR = 2;

// Fields of packet bytes 1 to 3, named as in ISO/IEC 13818-1.
struct packet_header {
    bool transport_error_indicator;
    bool payload_unit_start_indicator;
    bool transport_priority;
    std::uint16_t PID;
    std::uint8_t transport_scrambling_control;
    std::uint8_t adaptation_field_control;
    std::uint8_t continuity_counter;
};

// The two bits of adaptation_field_control, tested one by one: each of the
// four values, the reserved 0 included, means what its two bits say.
constexpr std::uint8_t AFC_ADAPTATION_FIELD = 0x2;
constexpr std::uint8_t AFC_PAYLOAD = 0x1;

// The high bit of transport_scrambling_control marks a scrambled payload.
constexpr std::uint8_t TSC_SCRAMBLED = 0x2;

// Decodes packet bytes 1 to 3 (b[0] is packet byte 1). Every bit pattern,
// reserved values included, is accepted.
constexpr packet_header decode_packet_header(const unsigned char *b)
{
    return packet_header{
        (b[0] & 0x80) != 0,
        (b[0] & 0x40) != 0,
        (b[0] & 0x20) != 0,
        static_cast<std::uint16_t>(((b[0] & 0x1F) << 8) | b[1]),
        static_cast<std::uint8_t>((b[2] & 0xC0) >> 6),
        static_cast<std::uint8_t>((b[2] & 0x30) >> 4),
        static_cast<std::uint8_t>(b[2] & 0x0F),
    };
}

// 33-bit PTS or DTS from its 5 bytes in a PES header; prefix and marker
// bits are ignored.
constexpr std::uint64_t timestamp_of(const unsigned char *b)
{
    return (std::uint64_t(b[0] & 0x0E) << 29) | (std::uint64_t(b[1]) << 22) |
           (std::uint64_t(b[2] & 0xFE) << 14) | (std::uint64_t(b[3]) << 7) |
           (std::uint64_t(b[4]) >> 1);
}

// 33-bit program_clock_reference_base from the first 5 bytes of the PCR
// field of an adaptation field (packet bytes 6 to 10).
constexpr std::uint64_t pcr_base_of(const unsigned char *b)
{
    return (std::uint64_t(b[0]) << 25) | (std::uint64_t(b[1]) << 17) | (std::uint64_t(b[2]) << 9) |
           (std::uint64_t(b[3]) << 1) | (std::uint64_t(b[4]) >> 7);
}

// Large stdio buffers for standard input and output, so that a packet in
// alignment costs no system call of its own. Reads and writes through
// these functions wait, with poll, while a non-blocking descriptor has no
// data or no room, and retry a call cut short by a signal: neither is an
// error. Call once, before any I/O.
void setup_streams();

struct hunt_result {
    bool found;                // false: input ended, or standard output failed
    std::uint64_t skip_count;  // bytes of this hunt discarded before the sync byte
};

// The hunt from its first byte on, once that byte was not a sync byte.
hunt_result hunt_sync_from(int first);

// Reads standard input byte by byte up to and including the next sync byte,
// printing a dot for the 1st, 11th, 21st ... skipped byte and a newline after
// a non-empty run. Stops early, with found false, once standard output fails,
// so that an endless run of garbage into a full disk ends. In an aligned
// stream the first byte is the sync byte: that case costs one getc.
inline hunt_result hunt_sync()
{
    int c = getc_unlocked(stdin);
    if (c == SYNC_BYTE) [[likely]]
        return hunt_result{true, 0};
    return hunt_sync_from(c);
}

// The rest of a block read that came back short after got bytes: read
// again after EINTR, or once a non-blocking input has data.
std::size_t read_block_rest(unsigned char *dest, std::size_t n, std::size_t got);

// One block read of n bytes; the block is complete only when all n came.
inline std::size_t read_block(unsigned char *dest, std::size_t n)
{
    std::size_t got = fread_unlocked(dest, 1, n, stdin);
    if (got < n) [[unlikely]]
        return read_block_rest(dest, n, got);
    return got;
}

// True once a write to standard output has failed; a flag test, cheap enough
// to make once per packet.
inline bool output_failed()
{
    return ferror_unlocked(stdout) != 0;
}

// Ends the program: flushes standard output and turns a read error on
// standard input or a write error on standard output into one line on
// standard error and EXIT_IO_ERROR. Otherwise returns status unchanged.
int finish(const char *program, int status);

// For a program that ends on a signal and must not hang on its input or
// on a reader that takes nothing (tscheck). stop_init sets up, before any
// signal can come, a timer and SIGALRM; stop_start, async-signal-safe and
// so callable from the signal's handler, starts the stop: read_some reads
// nothing more (it returns 0, as at the end of input, a read that waits
// included: SIGALRM cuts it short within STOP_TICK_MS), and output_ms
// later a write to standard output that still waits fails, and so does
// every later one (output_failed; finish tells a write error). Programs
// that never call these are unchanged.
constexpr long STOP_TICK_MS = 50;
bool stop_init(long output_ms);
void stop_start();
bool input_stopped();
bool output_deadline_passed();

// For programs that frame packets in a buffer of their own: one read(2) of
// up to n bytes of standard input, whatever it has now. Returns the count,
// 0 at the end of input (or once stop_start was called), or -1 with errno
// set on a read error. A signal that interrupts the read does not end it,
// and a non-blocking descriptor is waited on, not taken for an error.
long read_some(unsigned char *dest, std::size_t n);
