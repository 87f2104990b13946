#include "header_line.h"

#include "packet.h"

#include <cstdio>

namespace {

struct header_words {
    unsigned short pid;
    unsigned cc;
    const char *scrambled;
    const char *tsei;
    const char *pusi;
    const char *prio;
    const char *adap;
    const char *payload;
};

header_words words_of(const unsigned char *header)
{
    packet_header h = decode_packet_header(header);
    return header_words{
        h.PID,
        h.continuity_counter,
        (h.transport_scrambling_control & TSC_SCRAMBLED) ? "CA" : "--",
        h.transport_error_indicator ? "TSEI " : "",
        h.payload_unit_start_indicator ? "PUSI " : "",
        h.transport_priority ? "PRIO " : "",
        (h.adaptation_field_control & AFC_ADAPTATION_FIELD) ? "ADAP " : "",
        (h.adaptation_field_control & AFC_PAYLOAD) ? "PAYLOAD" : "",
    };
}

}  // namespace

void print_header_line(const unsigned char *header)
{
    header_words w = words_of(header);
    std::printf("%04hX %1X %s %s%s%s%s%s %02hX %02hX %02hX %02hX\n", w.pid, w.cc, w.scrambled,
                w.tsei, w.pusi, w.prio, w.adap, w.payload, (unsigned short)header[3],
                (unsigned short)header[4], (unsigned short)header[5], (unsigned short)header[6]);
}

void print_header_line(std::uint64_t position, const unsigned char *header)
{
    header_words w = words_of(header);
    std::printf("%012lX %04hX %1X %s %s%s%s%s%s %02hX %02hX %02hX %02hX\n",
                (unsigned long)position, w.pid, w.cc, w.scrambled, w.tsei, w.pusi, w.prio, w.adap,
                w.payload, (unsigned short)header[3], (unsigned short)header[4],
                (unsigned short)header[5], (unsigned short)header[6]);
}
