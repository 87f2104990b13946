// Input layer: see pcap_file.h. What is read here is what nearly every
// pcap holds: version 2.4, microsecond or nanosecond stamps in either byte
// order, a link type that tscheck reads and whose number libpcap hands on
// unchanged (or, for raw IP, as DLT_RAW). Other versions, the variants
// with longer record headers, link types with flags in the upper bits, and
// damaged records go to libpcap.
#include "pcap_file.h"

#include "link.h"

namespace {

constexpr std::uint32_t MAGIC_MICROSECONDS = 0xA1B2C3D4;
constexpr std::uint32_t MAGIC_NANOSECONDS = 0xA1B23C4D;
constexpr std::uint16_t VERSION_MAJOR = 2;
constexpr std::uint16_t VERSION_MINOR = 4;
constexpr std::uint32_t LINKTYPE_RAW = 101;  // the file's number for raw IP

std::uint32_t field32(const unsigned char *p, bool swapped)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap32(v) : v;
}

std::uint16_t field16(const unsigned char *p, bool swapped)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return swapped ? __builtin_bswap16(v) : v;
}

// The link type as pcap_datalink gives it for a file's number; -1 for a
// number left to libpcap.
int link_type_of(std::uint32_t number)
{
    switch (number) {
    case LINK_NULL:
    case LINK_ETHERNET:
    case LINK_LOOP:
    case LINK_LINUX_SLL:
    case LINK_IPV4:
    case LINK_IPV6:
    case LINK_LINUX_SLL2:
        return int(number);
    case LINKTYPE_RAW:
        return LINK_RAW;
    default:
        return -1;
    }
}

}  // namespace

bool pcap_form_of(const unsigned char *header, pcap_form &form)
{
    std::uint32_t magic;
    std::memcpy(&magic, header, sizeof magic);
    bool swapped = false;
    if (magic == __builtin_bswap32(MAGIC_MICROSECONDS) || magic == __builtin_bswap32(MAGIC_NANOSECONDS)) {
        swapped = true;
        magic = __builtin_bswap32(magic);
    }
    if (magic != MAGIC_MICROSECONDS && magic != MAGIC_NANOSECONDS)
        return false;
    if (field16(header + 4, swapped) != VERSION_MAJOR || field16(header + 6, swapped) != VERSION_MINOR)
        return false;
    const int link_type = link_type_of(field32(header + 20, swapped));
    if (link_type < 0)
        return false;
    form = pcap_form{swapped, magic == MAGIC_NANOSECONDS, field32(header + 16, swapped), link_type};
    return true;
}
