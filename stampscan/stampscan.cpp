// stampscan: the PCR of every adaptation field and the PTS, DTS and ESCR of
// every PES header that starts in a packet, as 90 kHz clock values.
#include "packet.h"
#include "print_pts.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// The longest line: a PTS, a DTS and an ESCR.
constexpr std::size_t STAMP_LINE_MAX = 4 * CLOCK_TEXT_MAX;

constexpr const char *PROGRAM = "stampscan";

// PIDs 0 to 15 carry tables or are reserved: no time stamps there.
constexpr std::uint16_t LAST_RESERVED_PID = 0x000F;

// First byte after the 4-byte packet header.
constexpr int AFTER_HEADER = 4;

// Adaptation field: length at byte 4, flags at byte 5, PCR at bytes 6 to 11.
constexpr int ADAPTATION_FIELD_LENGTH = 4;
constexpr int ADAPTATION_FIELD_FLAGS = 5;
constexpr int PCR_FIRST_BYTE = 6;
constexpr unsigned MIN_LENGTH_FOR_PCR = 7;
constexpr std::uint8_t PCR_FLAG = 0x10;

// PES header fields: their offsets from its first byte P are in packet.h.
constexpr std::uint8_t PTS_FLAG = 0x80;
constexpr std::uint8_t DTS_FLAG = 0x40;
constexpr std::uint8_t ESCR_FLAG = 0x20;

// The three bound tests. Two are strict and ask for one byte more than the
// field needs; the DTS test is not. Together they keep every byte read
// within packet bytes 1 to 187.
constexpr bool pes_header_fits(int p) { return p + 14 < int(TS_PACKET_SIZE); }
constexpr bool dts_fits(int p) { return p + 19 <= int(TS_PACKET_SIZE); }
constexpr bool escr_fits(int q) { return q + 6 < int(TS_PACKET_SIZE); }

// 33-bit ESCR_base from the ESCR field; reserved, marker and extension bits
// are ignored.
constexpr std::uint64_t escr_base_of(const unsigned char *e)
{
    return (std::uint64_t(e[0] & 0x38) << 27) | (std::uint64_t(e[0] & 0x03) << 28) |
           (std::uint64_t(e[1]) << 20) | (std::uint64_t(e[2] & 0xF8) << 12) |
           (std::uint64_t(e[2] & 0x03) << 13) | (std::uint64_t(e[3]) << 5) |
           (std::uint64_t(e[4]) >> 3);
}

// Appends a fixed piece of text.
template <std::size_t N> char *put_text(char *p, const char (&text)[N])
{
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// Appends prefix, value in "%#0*x" form (zero fill to width, "0x" unless
// zero) and suffix: the short pieces of the PCR, PES and "---" lines.
template <std::size_t P, std::size_t S>
char *put_piece(char *p, const char (&prefix)[P], unsigned value, int width, const char (&suffix)[S])
{
    return put_text(put_alternate_hex(put_text(p, prefix), value, width), suffix);
}

void print_line(const char *line, const char *end)
{
    fwrite_unlocked(line, 1, std::size_t(end - line), stdout);
}

// Widths of the PID and stream_id conversions: "%#04hx" and "%#02hhx".
constexpr int PID_WIDTH = 4;
constexpr int STREAM_ID_WIDTH = 2;

int main()
{
    // Indexed by packet byte number; byte 0, the sync byte, is never stored.
    unsigned char packet[TS_PACKET_SIZE];
    // One report line at a time, written whole.
    char line[STAMP_LINE_MAX];

    setup_streams();
    for (;;) {
        if (!hunt_sync().found)
            return finish(PROGRAM, EXIT_WHILE_HUNTING);
        if (read_block(packet + 1, TS_PACKET_SIZE - 1) < TS_PACKET_SIZE - 1)
            return finish(PROGRAM, EXIT_INSIDE_PACKET);
        if (output_failed())
            return finish(PROGRAM, EXIT_INSIDE_PACKET);

        packet_header h = decode_packet_header(packet + 1);
        if (h.PID <= LAST_RESERVED_PID || h.PID == NULL_PID)
            continue;

        bool has_adaptation_field = (h.adaptation_field_control & AFC_ADAPTATION_FIELD) != 0;
        if (has_adaptation_field && packet[ADAPTATION_FIELD_LENGTH] >= MIN_LENGTH_FOR_PCR &&
            (packet[ADAPTATION_FIELD_FLAGS] & PCR_FLAG)) {
            char *end = put_piece(line, "PCR:", h.PID, PID_WIDTH, " ");
            end = print_pts(end, pcr_base_of(packet + PCR_FIRST_BYTE), 1);
            print_line(line, end);
        }

        if (!h.payload_unit_start_indicator || !(h.adaptation_field_control & AFC_PAYLOAD) ||
            h.transport_error_indicator)
            continue;

        // First payload byte; up to 260, beyond the packet, until tested.
        int p = has_adaptation_field ? ADAPTATION_FIELD_LENGTH + 1 + packet[ADAPTATION_FIELD_LENGTH]
                                     : AFTER_HEADER;
        if (!pes_header_fits(p)) {
            print_line(line, put_piece(line, "--- ", h.PID, PID_WIDTH, "\n"));
            continue;
        }
        const unsigned char *pes = packet + p;
        if (pes[0] != 0x00 || pes[1] != 0x00 || pes[2] != 0x01)
            continue;

        unsigned char stream_id = pes[PES_STREAM_ID];
        unsigned char flags = pes[PES_FLAGS];
        int escr = int(PES_PTS);  // offset of the ESCR field from P
        char *end = line;
        if (flags & PTS_FLAG) {
            end = put_piece(end, "", stream_id, STREAM_ID_WIDTH, " PTS ");
            end = print_pts(end, timestamp_of(pes + PES_PTS), 0);
            escr += int(PES_TIMESTAMP_SIZE);
        }
        if (flags & DTS_FLAG) {
            if (!dts_fits(p)) {
                print_line(line, put_piece(end, "--- ", h.PID, PID_WIDTH, "\n"));
                continue;
            }
            end = put_text(end, " DTS ");
            end = print_pts(end, timestamp_of(pes + PES_DTS), 0);
            escr += int(PES_TIMESTAMP_SIZE);
        }
        if (!(flags & ESCR_FLAG)) {
            *end++ = '\n';
            print_line(line, end);
            continue;
        }
        if (!escr_fits(p + escr)) {
            print_line(line, put_piece(end, "--- ", h.PID, PID_WIDTH, "\n"));
            continue;
        }
        end = put_piece(end, " ESCR:", stream_id, STREAM_ID_WIDTH, " ");
        end = print_pts(end, escr_base_of(pes + escr), 1);
        print_line(line, end);
    }
}
