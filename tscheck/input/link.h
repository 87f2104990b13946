// Input layer: decodes one captured frame, from the link header down to
// the UDP payload, and names the flow it belongs to. Pure: it is handed a
// link type number and the captured bytes of one record (no capture
// library calls here), reads nothing past them and allocates nothing, so
// that the file reader, the live socket and the fuzz target share it.
#pragma once

#include "endpoint.h"

#include <cstddef>
#include <cstdint>

// Link types as pcap_datalink() returns them on Linux (DLT_ values), plus
// the LINKTYPE_ numbers a file may carry.
constexpr int LINK_NULL = 0;         // 4-byte address family in the byte order of the capturing host
constexpr int LINK_ETHERNET = 1;     // with any number of stacked 802.1Q / 802.1ad tags
constexpr int LINK_RAW = 12;         // DLT_RAW on Linux; 14 and 101 (LINKTYPE_RAW) are raw IP too
constexpr int LINK_RAW_BSD = 14;
constexpr int LINK_RAW_FILE = 101;
constexpr int LINK_LOOP = 108;       // like NULL, but the family is big-endian
constexpr int LINK_LINUX_SLL = 113;  // 16-byte header, protocol at bytes 14-15
constexpr int LINK_IPV4 = 228;
constexpr int LINK_IPV6 = 229;
constexpr int LINK_LINUX_SLL2 = 276; // 20-byte header, protocol at bytes 0-1

bool link_type_supported(int link_type);
// "Ethernet", "Linux cooked (SLL)", ... for messages; "unknown" otherwise.
const char *link_type_name(int link_type);

enum frame_kind : std::uint8_t { FRAME_UDP, FRAME_FRAGMENT, FRAME_OTHER };

struct udp_datagram {
    frame_kind kind;
    // Valid for FRAME_UDP. For FRAME_FRAGMENT the addresses are filled in
    // and the ports are 0 (only the first fragment holds them).
    ip_endpoint source, destination;
    const unsigned char *payload;  // into the record's bytes; nullptr unless FRAME_UDP
    std::size_t payload_size;      // UDP payload bytes captured (at most UDP length - 8)
    bool truncated;                // the capture holds fewer payload bytes than the UDP length says
};

udp_datagram decode_frame(int link_type, const unsigned char *data, std::size_t captured);
