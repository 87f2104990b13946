// Input layer: the live UDP source of tscheck --udp. Opens, binds and joins
// a unicast or multicast (ASM or SSM) feed and hands down batches of
// datagrams with their kernel arrival times, as the pcap reader hands down
// a capture's. Buffers are allocated once in the first udp_open and shared
// by every open socket; nothing per datagram.
#pragma once

#include "endpoint.h"

#include <cstddef>
#include <cstdint>
#include <net/if.h>
#include <sys/socket.h>

// What --udp [SOURCE@]ADDRESS:PORT and --interface NAME name.
struct udp_target {
    bool has_source;                   // SSM: only datagrams from source
    ip_endpoint source;                // port unused
    ip_endpoint group;                 // the group, or the unicast address, and the port
    char interface_name[IF_NAMESIZE];  // empty: the system's choice
};

// "[SOURCE@]ADDRESS:PORT", IPv6 in brackets: "[ff3e::1234]:5000",
// "10.0.0.9@232.1.1.1:1234", "[2001:db8::9]@[ff3e::1]:5000". Numbers only:
// a probe does no DNS lookups. Clears interface_name. Returns false and a
// one-line reason in why ("port out of range: 70000").
bool parse_udp_target(const char *text, udp_target &target, char *why, std::size_t why_size);

// Copies the --interface NAME in; false when it cannot be a name.
bool set_udp_interface(udp_target &target, const char *name, char *why, std::size_t why_size);

constexpr std::size_t UDP_BATCH = 64;  // datagrams per recvmmsg
// A 9000-byte jumbo frame carries 8972 bytes of UDP payload (IPv4), and
// 9216 is the largest frame common switches pass: a feed never needs more
// (7 packets of 208 bytes and an RTP header are 1468). Larger datagrams only
// come fragmented, are flagged truncated and keep their first bytes.
constexpr std::size_t UDP_DATAGRAM_MAX = 9216;
constexpr int UDP_RECEIVE_BUFFER_DEFAULT = 8 << 20;  // bytes asked for

struct udp_datagram_in {
    const unsigned char *data;
    std::size_t size;        // bytes held at data, at most UDP_DATAGRAM_MAX
    std::size_t length;      // bytes of the datagram as it came (more than size when truncated)
    bool truncated;          // the datagram was longer than UDP_DATAGRAM_MAX
    std::int64_t arrival_ns; // CLOCK_REALTIME, from SO_TIMESTAMPNS
    ip_endpoint source;
};

struct udp_buffers;  // receive arrays, one allocation (udp.cpp)

struct udp_source {
    int fd;                        // -1 when closed
    udp_buffers *buffers;
    bool filter_source;            // SSM: drop what does not come from source
    ip_endpoint source;
    std::uint32_t drops_raw;       // the kernel's 32-bit counter, last seen
    std::uint64_t receive_drops;   // datagrams the socket dropped, cumulative
    int receive_buffer;            // SO_RCVBUF as the kernel reports it
    std::uint64_t foreign_source;  // SSM datagrams from another source, dropped
    bool without_sources;          // set after udp_open: no datagram's source wanted (SSM filters still)
};

// Opens, binds and joins. Multicast: SO_REUSEADDR (several probes may
// listen to one group), bound to the group, joined by MCAST_JOIN_GROUP or
// MCAST_JOIN_SOURCE_GROUP on the interface named, IP_MULTICAST_ALL off.
// Unicast: bound to the address, and to the interface when one is named.
// want_receive_buffer bytes of SO_RCVBUF (SO_RCVBUFFORCE when permitted;
// 0 keeps the system's default), SO_TIMESTAMPNS, SO_RXQ_OVFL, non-blocking.
// Returns false and a one-line reason naming the problem in why:
// "interface eth9: no such device", "239.1.1.1:5000: cannot join: ...",
// "127.0.0.1:5000: address already in use". u is overwritten (close an
// open one first); u.fd is -1 after a failure.
bool udp_open(udp_source &u, const udp_target &target, int want_receive_buffer, char *why,
              std::size_t why_size);

// One non-blocking recvmmsg of up to UDP_BATCH datagrams into out[UDP_BATCH].
// Returns how many were kept: 0 when none waited (or every one was from a
// foreign SSM source), -1 on error with errno set. out[] points into the
// buffers shared by every socket, valid until the next call on any of
// them. Each datagram's source is its sender's, or empty (family 0) when
// without_sources is set and the socket filters none. A datagram without a
// kernel time stamp gets the CLOCK_REALTIME time of the call: so may the
// first ones after udp_open, as the kernel turns stamping on for the host
// from a work queue a moment after the first socket asks. Only after
// udp_open succeeded.
int udp_receive(udp_source &u, udp_datagram_in *out);

// Reads the socket's drop counter now (SO_MEMINFO) into receive_drops:
// SO_RXQ_OVFL only tells it with a later datagram, so a feed that stops
// after an overflow would otherwise hide its last drops. False on error.
bool udp_read_drops(udp_source &u);

void udp_close(udp_source &u);
