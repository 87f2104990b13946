// Input layer: the few functions of libpcap that reading a capture needs,
// declared here and found at run time (dlopen), so that building needs
// neither libpcap's header nor its development library, and a run on TS
// or a live feed never loads it. The declarations follow libpcap's own
// interface of version 1.5 and later, which its library keeps stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

struct pcap_handle;  // libpcap's pcap_t, opaque

// libpcap's struct pcap_pkthdr: with nanosecond precision, ts.tv_usec
// holds nanoseconds.
struct pcap_record_header {
    timeval ts;
    std::uint32_t caplen;  // bytes in the capture
    std::uint32_t len;     // bytes on the wire
};

constexpr unsigned PCAP_PRECISION_NANO = 1;  // PCAP_TSTAMP_PRECISION_NANO
constexpr int PCAP_NEXT_END = -2;            // PCAP_ERROR_BREAK from pcap_next_ex: no more records
constexpr std::size_t PCAP_ERROR_TEXT = 256; // PCAP_ERRBUF_SIZE

struct pcap_library {
    bool loaded;
    pcap_handle *(*fopen_offline)(std::FILE *, unsigned precision, char *error_text);
    int (*next_ex)(pcap_handle *, pcap_record_header **, const unsigned char **);
    int (*datalink)(pcap_handle *);
    char *(*geterr)(pcap_handle *);
    void (*close)(pcap_handle *);  // closes its stream too
};

// Loads libpcap once (later calls return what the first found); false and
// one line in why, naming the Debian package, when it cannot be loaded.
bool pcap_library_load(pcap_library &lib, char *why, std::size_t why_size);
