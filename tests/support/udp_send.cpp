// Test helper (input layer, sending side): see udp_send.h. Aborts rather
// than send anywhere but loopback or lo-only multicast.
#include "udp_send.h"

#include "udp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <unistd.h>

namespace {

// Prints the endpoint and aborts instead of returning an error, so a test with a wrong destination
// stops before any datagram goes out. The buffer has INET6_ADDRSTRLEN bytes, enough for the text
// of either family.
[[noreturn]] void refuse(const char *what, const ip_endpoint &e)
{
    char address[INET6_ADDRSTRLEN] = "?";
    inet_ntop(e.family == 6 ? AF_INET6 : AF_INET, e.address, address, sizeof address);
    std::fprintf(stderr, "udp_send: %s: %s port %u\n", what, address, unsigned(e.port));
    std::abort();
}

bool is_multicast(const ip_endpoint &e)
{
    return e.family == 6 ? e.address[0] == 0xFF : (e.address[0] & 0xF0) == 0xE0;
}

bool is_loopback(const ip_endpoint &e)
{
    if (e.family == 4)
        return e.address[0] == 127;
    static constexpr unsigned char LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.family == 6 && std::memcmp(e.address, LOOPBACK6, 16) == 0;
}


bool set_int(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::int64_t monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The deadline is absolute, so starting again after a signal does not lengthen the sleep, and a
// deadline already past returns at once. clock_nanosleep returns its error code rather than
// setting errno, hence the comparison with the result.
void sleep_until(std::int64_t due_ns)
{
    timespec t{};
    t.tv_sec = time_t(due_ns / 1000000000);
    t.tv_nsec = long(due_ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

}  // namespace

ip_endpoint endpoint_of(const char *address, std::uint16_t port)
{
    ip_endpoint e{};
    e.port = port;
    // inet_pton returns 1 only for a complete numeric address of the family asked for, so trying
    // IPv4 and then IPv6 settles the family. An IPv4 address fills the first 4 bytes only.
    if (inet_pton(AF_INET, address, e.address) == 1) {
        e.family = 4;
    } else if (inet_pton(AF_INET6, address, e.address) == 1) {
        e.family = 6;
    } else {
        std::fprintf(stderr, "udp_send: not a numeric address: %s\n", address);
        std::abort();
    }
    return e;
}

bool udp_sender_open(udp_sender &s, const ip_endpoint &destination, const ip_endpoint *source)
{
    s = udp_sender{};
    // Zero is a valid descriptor, so the value-initialized fd has to become -1; otherwise
    // udp_sender_close after a failed open would close descriptor 0. Whatever s held before is
    // overwritten without being closed.
    s.fd = -1;
    const bool multicast = is_multicast(destination);
    // The destination is checked before a socket exists, so a refused address never gets as far as
    // a sender that could use it.
    if (!multicast && !is_loopback(destination))
        refuse("refusing a destination neither loopback nor multicast", destination);
    if (source != nullptr && source->family != destination.family)
        refuse("source and destination differ in family", *source);
    const bool v6 = destination.family == 6;
    const unsigned lo = if_nametoindex("lo");
    if (multicast && lo == 0)
        refuse("no interface lo for multicast", destination);

    s.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return false;
    if (multicast) {
        // Every one of these must hold, or the datagrams could leave the host.
        bool kept_on_lo = false;
        if (v6) {
            kept_on_lo = set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, int(lo)) &&
                         set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 0) &&
                         set_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        } else {
            // ip_mreqn selects the interface by index, so lo needs no IPv4 address to be looked up
            // here.
            ip_mreqn request{};
            request.imr_ifindex = int(lo);
            kept_on_lo = setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) == 0 &&
                         set_int(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, 0) &&
                         set_int(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
        }
        if (!kept_on_lo)
            refuse("cannot keep multicast on lo", destination);
    }
    if (source != nullptr) {
        sockaddr_storage local;
        socklen_t local_size = 0;
        endpoint_sockaddr(*source, 0, local, local_size);
        if (bind(s.fd, reinterpret_cast<const sockaddr *>(&local), local_size) != 0) {
            // udp_sender_close may change errno, so the reason bind failed is saved across it for
            // the caller.
            int error = errno;
            udp_sender_close(s);
            errno = error;
            return false;
        }
    }
    // The index of lo is passed for IPv6 multicast only; every other destination passes 0.
    endpoint_sockaddr(destination, multicast && v6 ? lo : 0, s.destination, s.destination_size);
    return true;
}

// Asks the kernel, so a source given with port 0 shows the port that was really picked. On failure
// the result is all zero, and its family 0 tells it from a real endpoint.
ip_endpoint udp_sender_local(const udp_sender &s)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ip_endpoint e{};
    if (getsockname(s.fd, reinterpret_cast<sockaddr *>(&local), &size) != 0)
        return e;
    if (local.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&local);
        e.family = 6;
        std::memcpy(e.address, &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
    } else {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&local);
        e.family = 4;
        std::memcpy(e.address, &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
    }
    return e;
}

// The first datagram goes without a pause. The count returned on an error is also the index of the
// datagram that failed, since sending stops there; a short send counts as an error too.
std::size_t udp_send_list(udp_sender &s, const std::vector<datagram> &datagrams, std::int64_t pause_ns)
{
    std::size_t sent = 0;
    for (const datagram &d : datagrams) {
        // At least pause_ns from the last send's return: on loopback the
        // receiver's time stamps are then at least that far apart too.
        if (sent > 0 && pause_ns > 0)
            sleep_until(monotonic_ns() + pause_ns);
        if (sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&s.destination),
                   s.destination_size) != ssize_t(d.size()))
            return sent;
        ++sent;
    }
    return sent;
}

std::uint64_t udp_send_paced(udp_sender &s, const udp_pace &pace)
{
    if (pace.bit_rate <= 0 || pace.seconds <= 0 || pace.datagram_size == 0)
        return 0;
    // Time one datagram takes at the rate: 1316 bytes are 10528 bits, so at 10528000 bit/s it is
    // 1000000 ns, and 2 seconds make a total of 2000 datagrams.
    const double datagram_ns = 8.0 * double(pace.datagram_size) * 1e9 / pace.bit_rate;
    const auto total = std::uint64_t(std::llround(pace.seconds * 1e9 / datagram_ns));
    std::vector<unsigned char> buffer(UDP_PACE_BATCH * pace.datagram_size);
    mmsghdr messages[UDP_PACE_BATCH] = {};
    iovec vectors[UDP_PACE_BATCH] = {};
    // Each message keeps its own slice of buffer and points into s and vectors, so the headers are
    // set up once and only the payload bytes change between batches.
    for (std::size_t i = 0; i < UDP_PACE_BATCH; ++i) {
        vectors[i] = iovec{buffer.data() + i * pace.datagram_size, pace.datagram_size};
        messages[i].msg_hdr.msg_name = &s.destination;
        messages[i].msg_hdr.msg_namelen = s.destination_size;
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const std::int64_t start = monotonic_ns();
    std::int64_t woke = start;
    std::uint64_t sent = 0;
    while (sent < total) {
        // Every wake-up sends what is due by now, up to a batch: one
        // datagram at a time at low rates, a quantum's worth at high ones.
        const std::int64_t now = monotonic_ns();
        // Datagram 0 is due at the start, hence the 1 added: with 1 ms per datagram, 2.5 ms after
        // the start gives 2 + 1 = 3, the datagrams 0, 1 and 2. The cast comes before the addition
        // so that the fraction is dropped.
        const auto due = std::min(total, std::uint64_t(double(now - start) / datagram_ns) + 1);
        if (due <= sent) {
            // Rounded up, so that the wake-up does not fall a fraction of a nanosecond before the
            // datagram is due. Counting from start rather than from the last send keeps rounding
            // and late wake-ups from adding up.
            const std::int64_t next = start + std::int64_t(std::ceil(double(sent) * datagram_ns));
            // The later of the next due time and one quantum after the last planned wake-up. With
            // 10000 ns per datagram and one sent, a wake-up at 100000 ns finds 11 due and sends 10
            // together.
            woke = std::max(next, woke + UDP_PACE_QUANTUM_NS);
            sleep_until(woke);
            continue;
        }
        const std::size_t batch = std::size_t(std::min<std::uint64_t>(UDP_PACE_BATCH, due - sent));
        // The slices are used again for every batch, so filling has to wait until the batch before
        // has been handed over. The index is counted over the whole feed, not within the batch.
        for (std::size_t i = 0; i < batch; ++i)
            pace.fill(pace.context, buffer.data() + i * pace.datagram_size, pace.datagram_size, sent + i);
        std::size_t done = 0;
        // sendmmsg may take fewer messages than offered; the loop goes on from the first one not
        // taken, so none is skipped or sent twice. On an error the count includes the part of this
        // batch that went out.
        while (done < batch) {
            int n = sendmmsg(s.fd, messages + done, unsigned(batch - done), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return sent + done;
            }
            done += std::size_t(n);
        }
        sent += batch;
    }
    return sent;
}

void udp_sender_close(udp_sender &s)
{
    if (s.fd >= 0)
        close(s.fd);
    // Marks the sender closed, so a second call does nothing instead of closing a descriptor
    // number that may have been given out again.
    s.fd = -1;
}

// Writes exactly RTP_HEADER_SIZE bytes, which out must have room for, with the larger fields in
// network byte order. The marker shares a byte with the 7-bit payload type: type 33 with the
// marker set gives 0x80 | 0x21 = 0xA1.
void write_rtp_header(unsigned char *out, const rtp_header_fields &f)
{
    out[0] = 0x80;  // version 2
    out[1] = std::uint8_t((f.marker ? 0x80 : 0) | (f.payload_type & 0x7F));
    out[2] = std::uint8_t(f.sequence_number >> 8);
    out[3] = std::uint8_t(f.sequence_number);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = std::uint8_t(f.timestamp >> (24 - 8 * i));
        out[8 + i] = std::uint8_t(f.ssrc >> (24 - 8 * i));
    }
}

datagram filled_rtp_datagram(const rtp_header_fields &f, std::size_t size)
{
    constexpr std::size_t PACKET = 188;
    // A size below the header's is raised to 12, so the header always fits and the loop then adds
    // no packet. A size of 1328 holds the header and seven whole packets.
    datagram d(size < RTP_HEADER_SIZE ? RTP_HEADER_SIZE : size);
    write_rtp_header(d.data(), f);
    for (std::size_t at = RTP_HEADER_SIZE, packet = 0; at < d.size(); ++packet) {
        unsigned char p[PACKET];
        p[0] = 0x47;
        p[1] = 0x1F;  // PID 0x1FFF
        p[2] = 0xFF;
        p[3] = std::uint8_t(0x10 | ((f.sequence_number + packet) & 0x0F));  // payload only
        // The value wraps at 256. With sequence number 5, byte 4 of packet 1 is 5 + 188 + 4 = 197,
        // and that packet's continuity counter is 6.
        for (std::size_t j = 4; j < PACKET; ++j)
            p[j] = std::uint8_t(f.sequence_number + packet * PACKET + j);
        std::size_t take = std::min(PACKET, d.size() - at);
        std::memcpy(d.data() + at, p, take);
        at += take;
    }
    return d;
}

// A UDP socket of this host is bound to port: the kernel's tables list it.
bool udp_port_bound(std::uint16_t port)
{
    char wanted[8];
    // The tables show the port as four uppercase hex digits, so 47474 is looked for as ":B972".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::FILE *f = std::fopen(table, "r");
        // A table that cannot be opened is passed over, as on a host without IPv6, and the other
        // one still decides.
        if (!f)
            continue;
        char line[512];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) {
            // "  12: 0100007F:B972 00000000:0000 07 ...": the local address
            // ends in the port.
            unsigned slot;
            char local[64];
            // The heading line has no slot number, so it does not give two fields and is skipped.
            if (std::sscanf(line, " %u: %63s", &slot, local) == 2) {
                std::size_t n = std::strlen(local);
                // Comparing just the tail makes the length of the address irrelevant, so one test
                // serves both tables. The length check keeps the pointer from falling before the
                // start of local.
                found = n >= 5 && std::strcmp(local + n - 5, wanted) == 0;
            }
        }
        std::fclose(f);
        if (found)
            return true;
    }
    return false;
}
