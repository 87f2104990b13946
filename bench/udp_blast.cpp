// Benchmark (input layer, sending side): a continuous synthetic RTP feed
// for tscheck --udp and udp_floor, sent to loopback or lo-only multicast.
//   udp_blast DEST:PORT MBIT SECONDS [PACKETS_PER_DATAGRAM [rtp|raw]]
// Each datagram is an RTP header (sequence number counting, 90 kHz time
// stamp; none with raw, for receivers that take the payload as a byte
// stream) and PACKETS_PER_DATAGRAM (default 7) transport packets of a clean
// stream: PAT and PMT every 100 ms, one PID with counting
// continuity_counter, a PCR every 30 ms that is exact for the constant
// rate, and a PES header with PTS at each PCR. MBIT counts UDP payload
// bits; sendmmsg paced, up to 64 datagrams a call. Prints
// "datagrams N cpu_seconds X wall_seconds X".
#include "udp.h"
#include "udp_send.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

constexpr std::size_t TS_PACKET = 188;
constexpr std::uint16_t PAT_PID = 0x0000;
constexpr std::uint16_t PMT_PID = 0x1000;
constexpr std::uint16_t MEDIA_PID = 0x0100;
constexpr std::uint16_t PROGRAM_NUMBER = 1;
constexpr std::uint8_t STREAM_TYPE_VIDEO = 0x02;
constexpr double PCR_PERIOD_S = 0.030;
constexpr double PSI_PERIOD_S = 0.100;
constexpr double PTS_AHEAD_S = 0.5;  // a decoder's buffer, roughly
constexpr std::uint64_t FIRST_PCR = 27000000ull * 10;  // 10 s, away from 0

struct ts_header_fields {
    std::uint16_t pid;
    bool payload_unit_start_indicator = false;
    bool adaptation_field = false;
    std::uint8_t continuity_counter;
};

void write_ts_header(unsigned char *p, const ts_header_fields &f)
{
    p[0] = 0x47;
    p[1] = std::uint8_t((f.payload_unit_start_indicator ? 0x40 : 0) | (f.pid >> 8 & 0x1F));
    p[2] = std::uint8_t(f.pid);
    p[3] = std::uint8_t((f.adaptation_field ? 0x20 : 0) | 0x10 | (f.continuity_counter & 0x0F));
}

std::uint32_t section_crc32(const unsigned char *data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= std::uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

struct section_fields {
    std::uint8_t table_id;
    std::uint16_t table_id_extension;  // transport_stream_id or program_number
    const unsigned char *body;         // after last_section_number
    std::size_t body_size;
};

// A long-form section with version 0, current, one section, and CRC_32.
std::size_t write_section(unsigned char *out, const section_fields &f)
{
    const std::size_t section_length = 5 + f.body_size + 4;
    out[0] = f.table_id;
    out[1] = std::uint8_t(0xB0 | (section_length >> 8));  // syntax 1, '0', reserved
    out[2] = std::uint8_t(section_length);
    out[3] = std::uint8_t(f.table_id_extension >> 8);
    out[4] = std::uint8_t(f.table_id_extension);
    out[5] = 0xC1;  // reserved, version_number 0, current_next_indicator 1
    out[6] = 0;     // section_number
    out[7] = 0;     // last_section_number
    std::memcpy(out + 8, f.body, f.body_size);
    const std::uint32_t crc = section_crc32(out, 8 + f.body_size);
    for (int i = 0; i < 4; ++i)
        out[8 + f.body_size + std::size_t(i)] = std::uint8_t(crc >> (24 - 8 * i));
    return 3 + section_length;
}

// A packet that carries one whole section from its start.
void write_section_packet(unsigned char *p, std::uint16_t pid, const section_fields &f)
{
    std::memset(p, 0xFF, TS_PACKET);
    write_ts_header(p, {.pid = pid, .payload_unit_start_indicator = true, .continuity_counter = 0});
    p[4] = 0;  // pointer_field
    write_section(p + 5, f);
}

void write_timestamp(unsigned char *out, std::uint8_t prefix, std::uint64_t value)
{
    out[0] = std::uint8_t(prefix << 4 | (value >> 29 & 0x0E) | 1);
    out[1] = std::uint8_t(value >> 22);
    out[2] = std::uint8_t((value >> 14 & 0xFE) | 1);
    out[3] = std::uint8_t(value >> 7);
    out[4] = std::uint8_t((value << 1 & 0xFE) | 1);
}

struct feed {
    std::size_t packets_per_datagram;
    std::size_t header_size;  // RTP_HEADER_SIZE, or 0 for raw
    double datagram_ns;  // at the paced rate
    double packet_ns;
    std::uint64_t pcr_every;  // packets
    std::uint64_t psi_every;
    std::uint64_t next_pcr;
    std::uint64_t next_psi;
    bool pmt_due;
    std::uint8_t media_cc, pat_cc, pmt_cc;
    std::uint8_t media_fill;
    unsigned char pat[TS_PACKET];  // made once; only the counter changes
    unsigned char pmt[TS_PACKET];
};

void make_tables(feed &f)
{
    const unsigned char pat_body[] = {
        std::uint8_t(PROGRAM_NUMBER >> 8), std::uint8_t(PROGRAM_NUMBER),
        std::uint8_t(0xE0 | PMT_PID >> 8), std::uint8_t(PMT_PID),  // reserved, program_map_PID
    };
    write_section_packet(f.pat, PAT_PID, {.table_id = 0x00, .table_id_extension = 1, .body = pat_body,
                                          .body_size = sizeof pat_body});
    const unsigned char pmt_body[] = {
        std::uint8_t(0xE0 | MEDIA_PID >> 8), std::uint8_t(MEDIA_PID),  // reserved, PCR_PID
        0xF0, 0x00,                                                     // reserved, program_info_length 0
        STREAM_TYPE_VIDEO, std::uint8_t(0xE0 | MEDIA_PID >> 8), std::uint8_t(MEDIA_PID),
        0xF0, 0x00,  // reserved, ES_info_length 0
    };
    write_section_packet(f.pmt, PMT_PID, {.table_id = 0x02, .table_id_extension = PROGRAM_NUMBER,
                                          .body = pmt_body, .body_size = sizeof pmt_body});
}

// Packet n of the stream, in order.
void write_packet(feed &f, unsigned char *p, std::uint64_t n)
{
    if (n >= f.next_psi) {
        std::memcpy(p, f.pat, TS_PACKET);
        p[3] = std::uint8_t((p[3] & 0xF0) | (f.pat_cc++ & 0x0F));
        f.next_psi += f.psi_every;
        f.pmt_due = true;
        return;
    }
    if (f.pmt_due) {
        std::memcpy(p, f.pmt, TS_PACKET);
        p[3] = std::uint8_t((p[3] & 0xF0) | (f.pmt_cc++ & 0x0F));
        f.pmt_due = false;
        return;
    }
    if (n >= f.next_pcr) {
        f.next_pcr += f.pcr_every;
        write_ts_header(p, {.pid = MEDIA_PID, .payload_unit_start_indicator = true, .adaptation_field = true,
                            .continuity_counter = f.media_cc++});
        p[4] = 7;     // adaptation_field_length: the flags and the PCR
        p[5] = 0x10;  // PCR_flag
        // The PCR tells when its base's last byte (packet byte 10) arrives
        // at the constant rate.
        const double at_ns = (double(n) + 10.0 / double(TS_PACKET)) * f.packet_ns;
        const std::uint64_t pcr = FIRST_PCR + std::uint64_t(std::llround(at_ns * 0.027));
        const std::uint64_t base = pcr / 300 & ((1ull << 33) - 1), extension = pcr % 300;
        p[6] = std::uint8_t(base >> 25);
        p[7] = std::uint8_t(base >> 17);
        p[8] = std::uint8_t(base >> 9);
        p[9] = std::uint8_t(base >> 1);
        p[10] = std::uint8_t((base & 1) << 7 | 0x7E | extension >> 8);
        p[11] = std::uint8_t(extension);
        unsigned char *pes = p + 12;
        const unsigned char start[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00,  // video, PES_packet_length 0
                                       0x80, 0x80, 0x05};                  // '10', PTS only, 5 bytes
        std::memcpy(pes, start, sizeof start);
        const std::uint64_t pts = (base + std::uint64_t(PTS_AHEAD_S * 90000)) & ((1ull << 33) - 1);
        write_timestamp(pes + sizeof start, 0x2, pts);
        const std::size_t used = 12 + sizeof start + 5;
        std::memset(p + used, f.media_fill++, TS_PACKET - used);
        return;
    }
    write_ts_header(p, {.pid = MEDIA_PID, .continuity_counter = f.media_cc++});
    std::memset(p + 4, f.media_fill++, TS_PACKET - 4);
}

void fill_datagram(void *context, unsigned char *data, std::size_t, std::uint64_t index)
{
    feed &f = *static_cast<feed *>(context);
    const double at_ns = double(index) * f.datagram_ns;
    if (f.header_size != 0)
        write_rtp_header(data, {.sequence_number = std::uint16_t(index),
                                .timestamp = std::uint32_t(std::uint64_t(std::llround(at_ns * 9e-5)))});
    for (std::size_t i = 0; i < f.packets_per_datagram; ++i)
        write_packet(f, data + f.header_size + i * TS_PACKET, index * f.packets_per_datagram + i);
}

double cpu_seconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double monotonic_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool positive(const char *text, double &value)
{
    char *end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value > 0 && std::isfinite(value);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: udp_blast DEST:PORT MBIT SECONDS [PACKETS_PER_DATAGRAM [rtp|raw]]\n");
        return 2;
    }
    udp_target target;
    char why[160];
    if (!parse_udp_target(argv[1], target, why, sizeof why) || target.has_source) {
        std::fprintf(stderr, "udp_blast: %s\n", target.has_source ? "a destination has no source" : why);
        return 2;
    }
    double mbit = 0, seconds = 0, per_datagram = 7;
    const std::size_t most = (UDP_DATAGRAM_MAX - RTP_HEADER_SIZE) / TS_PACKET;
    if (!positive(argv[2], mbit) || !positive(argv[3], seconds) ||
        (argc >= 5 && (!positive(argv[4], per_datagram) || per_datagram != std::floor(per_datagram) ||
                       per_datagram > double(most)))) {
        std::fprintf(stderr, "udp_blast: MBIT and SECONDS above 0, PACKETS_PER_DATAGRAM 1 to %zu\n", most);
        return 2;
    }
    const bool raw = argc == 6 && std::strcmp(argv[5], "raw") == 0;
    if (argc == 6 && !raw && std::strcmp(argv[5], "rtp") != 0) {
        std::fprintf(stderr, "udp_blast: the framing is rtp or raw\n");
        return 2;
    }
    static feed f;
    f.packets_per_datagram = std::size_t(per_datagram);
    f.header_size = raw ? 0 : RTP_HEADER_SIZE;
    const std::size_t size = f.header_size + f.packets_per_datagram * TS_PACKET;
    f.datagram_ns = 8.0 * double(size) * 1e3 / mbit;
    f.packet_ns = f.datagram_ns / double(f.packets_per_datagram);
    f.pcr_every = std::max<std::uint64_t>(1, std::uint64_t(PCR_PERIOD_S * 1e9 / f.packet_ns));
    f.psi_every = std::max<std::uint64_t>(1, std::uint64_t(PSI_PERIOD_S * 1e9 / f.packet_ns));
    make_tables(f);

    udp_sender s;
    if (!udp_sender_open(s, target.group)) {  // aborts on a destination off this host
        std::perror("udp_blast: socket");
        return 1;
    }
    // Wake-ups when asked, not up to 50 us late (the default timer slack).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    udp_pace pace{};
    pace.bit_rate = mbit * 1e6;
    pace.seconds = seconds;
    pace.datagram_size = size;
    pace.fill = fill_datagram;
    pace.context = &f;
    const double start = monotonic_s();
    const std::uint64_t sent = udp_send_paced(s, pace);
    const double wall = monotonic_s() - start;
    std::printf("datagrams %llu cpu_seconds %.3f wall_seconds %.3f\n", static_cast<unsigned long long>(sent),
                cpu_seconds(), wall);
    udp_sender_close(s);
    return 0;
}
