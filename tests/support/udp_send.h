// Test helper (input layer, sending side): a UDP sender for the live
// source's tests and the loopback benchmark, and RTP datagrams built from
// named fields. Sends only to loopback or to multicast kept on lo with a
// TTL of 0; any other destination aborts the program, for safety.
#pragma once

#include "endpoint.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

using datagram = std::vector<unsigned char>;

// A numeric address ("127.0.0.1", "::1", "ff12::1") and a port; aborts on
// anything else: a test's own constant is wrong.
ip_endpoint endpoint_of(const char *address, std::uint16_t port);

struct udp_sender {
    int fd;
    sockaddr_storage destination;
    socklen_t destination_size;
};

// Opens a socket to destination, bound to source when given (port 0 there
// picks one). Multicast goes out on lo only: IP_MULTICAST_IF or
// IPV6_MULTICAST_IF lo, TTL or hop limit 0, loop on. Aborts unless
// destination is loopback (127.0.0.0/8, ::1) or multicast. False and errno
// when the socket cannot be made or bound.
bool udp_sender_open(udp_sender &s, const ip_endpoint &destination, const ip_endpoint *source = nullptr);

// The address and port the datagrams come from.
ip_endpoint udp_sender_local(const udp_sender &s);

// Sends each datagram in turn, at least pause_ns between two; returns how
// many went out (fewer on the first error, errno set).
std::size_t udp_send_list(udp_sender &s, const std::vector<datagram> &datagrams, std::int64_t pause_ns = 0);

// A paced feed: round(seconds * bit_rate / (8 * datagram_size)) datagrams,
// bit_rate counting UDP payload bits, datagram i due at i times the
// datagram's time at that rate from the start (CLOCK_MONOTONIC), none sent
// before its time. Each wake-up sends what is due by one sendmmsg of at
// most UDP_PACE_BATCH, and wake-ups are at least UDP_PACE_QUANTUM_NS apart:
// above about 100 Mbit/s datagrams come in groups a quantum long, as a
// receiving card's interrupt moderation would hand them over anyway, and
// the sender does not take a core of its own. fill writes datagram index
// into its buffer (datagram_size bytes) just before it goes.
constexpr std::size_t UDP_PACE_BATCH = 64;
constexpr std::int64_t UDP_PACE_QUANTUM_NS = 100000;

struct udp_pace {
    double bit_rate;
    double seconds;
    std::size_t datagram_size;
    void (*fill)(void *context, unsigned char *data, std::size_t size, std::uint64_t index);
    void *context;
};

// Returns datagrams sent: all of them unless a send fails (errno set). A
// sender that cannot keep up sends them all the same, late; the caller
// measures how long it took.
std::uint64_t udp_send_paced(udp_sender &s, const udp_pace &pace);

void udp_sender_close(udp_sender &s);

// RFC 3550 fixed header: version 2, no padding, extension or CSRC.
constexpr std::size_t RTP_HEADER_SIZE = 12;
constexpr std::uint8_t RTP_PAYLOAD_MP2T = 33;  // RFC 3551

struct rtp_header_fields {
    bool marker = false;
    std::uint8_t payload_type = RTP_PAYLOAD_MP2T;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;  // 90 kHz
    std::uint32_t ssrc = 0x74737063;
};

void write_rtp_header(unsigned char *out, const rtp_header_fields &f);

// An RTP datagram of size bytes (at least RTP_HEADER_SIZE): the header,
// then null packets (PID 0x1FFF, continuity_counter counting from the
// sequence number) whose payload bytes count up from it, cut at size: every
// byte tells which datagram and which offset it is.
datagram filled_rtp_datagram(const rtp_header_fields &f, std::size_t size);

// A UDP socket of this host is bound to port: the kernel's tables list it
// (a probe is ready for datagrams once it is).
bool udp_port_bound(std::uint16_t port);
