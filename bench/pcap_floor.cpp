// The floor for reading a capture: libpcap's pcap_next_ex over standard
// input given a 1 MiB stdio buffer, counting records and their bytes and
// nothing else. What tscheck spends on a capture beyond this is its own.
//
// Usage: pcap_floor < CAPTURE   (prints: records, bytes, a sum of last bytes)
#include "pcap_library.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t STDIN_BUFFER = 1 << 20;
char stdin_buffer[STDIN_BUFFER];

}  // namespace

int main()
{
    pcap_library lib{};
    char why[PCAP_ERROR_TEXT] = "";
    if (!pcap_library_load(lib, why, sizeof why)) {
        std::fprintf(stderr, "pcap_floor: %s\n", why);
        return 2;
    }
    if (setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer) != 0)
        return 2;
    pcap_handle *p = lib.fopen_offline(stdin, PCAP_PRECISION_NANO, why);
    if (!p) {
        std::fprintf(stderr, "pcap_floor: %s\n", why);
        return 2;
    }
    std::uint64_t records = 0, bytes = 0, last_bytes = 0;
    pcap_record_header *header;
    const unsigned char *data;
    int got;
    while ((got = lib.next_ex(p, &header, &data)) == 1) {
        records += 1;
        bytes += header->caplen;
        last_bytes += header->caplen ? data[header->caplen - 1] : 0;  // a reader looks at the record
    }
    lib.close(p);
    std::printf("%llu %llu %llu\n", (unsigned long long)records, (unsigned long long)bytes,
                (unsigned long long)last_bytes);
    return got == PCAP_NEXT_END ? 0 : 1;
}
