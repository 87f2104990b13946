// Input layer: the classic pcap file format, read without libpcap: the
// 24-byte file header and the 16-byte header in front of each record. Pure
// and allocation-free. Only the plain, common form is taken here (see
// pcap_file.cpp); anything else is left to libpcap, which then reads the
// capture from that point on, so that its records, its link type and its
// reasons for stopping stay libpcap's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr std::size_t PCAP_FILE_HEADER_SIZE = 24;
constexpr std::size_t PCAP_RECORD_HEADER_SIZE = 16;
// The largest record taken here: libpcap's bound on the captured bytes of
// every link type that tscheck reads.
constexpr std::uint32_t PCAP_CAPTURED_MAX = 262144;

struct pcap_form {
    bool swapped;          // the file's byte order is not this machine's
    bool nanoseconds;      // else microseconds
    std::uint32_t snap_length;
    int link_type;         // as pcap_datalink gives it (link.h)
};

// True when header, the first PCAP_FILE_HEADER_SIZE bytes of the input,
// is a pcap file header read here, with its form; false for libpcap to
// read the capture.
bool pcap_form_of(const unsigned char *header, pcap_form &form);

struct pcap_record_head {
    std::uint32_t captured;  // bytes that follow the header
    std::uint32_t original;  // bytes on the wire
    std::int64_t time_ns;    // ns since 1970, seconds signed as libpcap reads them
};

// The record header at p (PCAP_RECORD_HEADER_SIZE bytes); false when it is
// one that libpcap is to judge: more captured bytes than the snap length or
// PCAP_CAPTURED_MAX, or a fraction of a second that is not one. Inline: it
// runs for every record.
inline bool pcap_record_head_of(const pcap_form &form, const unsigned char *p, pcap_record_head &head)
{
    std::uint32_t field[4];
    std::memcpy(field, p, sizeof field);
    if (form.swapped)
        for (std::uint32_t &v : field)
            v = __builtin_bswap32(v);
    const std::uint32_t fraction_limit = form.nanoseconds ? 1000000000u : 1000000u;
    if (field[2] > form.snap_length || field[2] > PCAP_CAPTURED_MAX || field[1] >= fraction_limit)
        return false;
    head.captured = field[2];
    head.original = field[3];
    const std::int64_t fraction_ns = form.nanoseconds ? field[1] : std::int64_t(field[1]) * 1000;
    head.time_ns = std::int64_t(std::int32_t(field[0])) * 1000000000 + fraction_ns;
    return true;
}
