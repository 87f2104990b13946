// Input layer: the live UDP source of tscheck --udp (see udp.h). One
// socket, recvmmsg until it is empty on each tick, kernel time stamps and the
// kernel's drop counter read from each datagram's control messages.
#include "udp.h"

#include "clock.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_MEMINFO
#define SO_MEMINFO 55
#endif

namespace {

// Room for SCM_TIMESTAMPNS (either layout) and SO_RXQ_OVFL, with margin
// for anything else the kernel adds; a cut control area sets MSG_CTRUNC
// and loses only the figures, never the datagram.
constexpr std::size_t CONTROL_SIZE = 128;

}  // namespace

struct udp_buffers {
    mmsghdr messages[UDP_BATCH];
    iovec vectors[UDP_BATCH];
    sockaddr_storage names[UDP_BATCH];
    alignas(cmsghdr) unsigned char control[UDP_BATCH][CONTROL_SIZE];
    unsigned char payload[UDP_BATCH][UDP_DATAGRAM_MAX];
    unsigned written;  // headers the last recvmmsg wrote back (see set_headers)
    bool named;        // the headers ask for the senders' addresses
};

namespace {

__attribute__((format(printf, 3, 4))) bool fail(char *why, std::size_t why_size, const char *format, ...)
{
    if (why != nullptr && why_size > 0) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(why, why_size, format, arguments);
        va_end(arguments);
    }
    return false;
}

// strerror as the rest of a sentence: "address already in use".
struct error_text {
    char text[128];
};

error_text error_of(int error)
{
    error_text e{};
    std::snprintf(e.text, sizeof e.text, "%s", std::strerror(error));
    e.text[0] = char(std::tolower(static_cast<unsigned char>(e.text[0])));
    return e;
}

struct endpoint_text {
    char text[2 * INET6_ADDRSTRLEN + 16];
};

// "10.0.0.1", "[ff3e::1]": as --udp writes them.
void append_address(char *out, std::size_t out_size, const ip_endpoint &e)
{
    char address[INET6_ADDRSTRLEN] = "?";
    inet_ntop(e.family == 6 ? AF_INET6 : AF_INET, e.address, address, sizeof address);
    std::size_t used = std::strlen(out);
    if (e.family == 6)
        std::snprintf(out + used, out_size - used, "[%s]", address);
    else
        std::snprintf(out + used, out_size - used, "%s", address);
}

// The --udp argument written back, to name it in reasons.
endpoint_text argument_text(const udp_target &target)
{
    endpoint_text t{};
    if (target.has_source) {
        append_address(t.text, sizeof t.text, target.source);
        std::size_t used = std::strlen(t.text);
        std::snprintf(t.text + used, sizeof t.text - used, "@");
    }
    append_address(t.text, sizeof t.text, target.group);
    std::size_t used = std::strlen(t.text);
    std::snprintf(t.text + used, sizeof t.text - used, ":%u", unsigned(target.group.port));
    return t;
}

bool is_multicast(const ip_endpoint &e)
{
    return e.family == 6 ? e.address[0] == 0xFF : (e.address[0] & 0xF0) == 0xE0;
}

// IPv6 addresses that mean nothing without an interface: fe80::/10 and
// the interface-local and link-local multicast scopes.
bool needs_interface(const ip_endpoint &e)
{
    if (e.family != 6)
        return false;
    if (e.address[0] == 0xFE && (e.address[1] & 0xC0) == 0x80)
        return true;
    return e.address[0] == 0xFF && ((e.address[1] & 0x0F) == 1 || (e.address[1] & 0x0F) == 2);
}

// The reason of an address that does not parse, naming the argument.
bool endpoint_failed(const endpoint_problem &problem, const char *whole, char *why, std::size_t why_size)
{
    endpoint_problem_text(problem, whole, why, why_size);
    return false;
}

ip_endpoint endpoint_of(const sockaddr_storage &s)
{
    ip_endpoint e{};
    if (s.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&s);
        e.family = 6;
        std::memcpy(e.address, &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
    } else if (s.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&s);
        e.family = 4;
        std::memcpy(e.address, &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
    }
    return e;
}

bool same_address(const ip_endpoint &a, const ip_endpoint &b)
{
    return a.family == b.family && std::memcmp(a.address, b.address, a.family == 6 ? 16 : 4) == 0;
}

// The kernel's counter is 32 bits and a datagram carries the value of when
// it was queued, which may be older than one read by SO_MEMINFO: only a
// step forward (modulo 2^32) counts.
void note_drops(udp_source &u, std::uint32_t raw)
{
    std::uint32_t step = raw - u.drops_raw;
    if (step != 0 && step < 0x80000000u) {
        u.receive_drops += step;
        u.drops_raw = raw;
    }
}

bool set_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool open_failed(udp_source &u, char *why, std::size_t why_size, const char *format, const char *what,
                 int error)
{
    udp_close(u);
    return fail(why, why_size, format, what, error_of(error).text);
}

}  // namespace

bool parse_udp_target(const char *text, udp_target &target, char *why, std::size_t why_size)
{
    target = udp_target{};
    if (text == nullptr || *text == '\0')
        return fail(why, why_size, "empty address");
    const char *group = text;
    endpoint_problem problem;
    if (const char *at = std::strchr(text, '@')) {
        if (at == text)
            return fail(why, why_size, "missing source: %s", text);
        if (!parse_endpoint_address(text, std::size_t(at - text), target.source, problem))
            return endpoint_failed(problem, text, why, why_size);
        target.has_source = true;
        group = at + 1;
    }
    if (!parse_endpoint(group, false, target.group, problem))
        return endpoint_failed(problem, text, why, why_size);
    if (target.has_source) {
        if (target.source.family != target.group.family)
            return fail(why, why_size, "source and group differ in family: %s", text);
        if (!is_multicast(target.group))
            return fail(why, why_size, "a source needs a multicast group: %s", text);
        if (is_multicast(target.source))
            return fail(why, why_size, "source is a multicast address: %s", text);
    }
    return true;
}

bool set_udp_interface(udp_target &target, const char *name, char *why, std::size_t why_size)
{
    std::size_t size = name == nullptr ? 0 : std::strlen(name);
    if (size == 0)
        return fail(why, why_size, "empty interface name");
    if (size >= sizeof target.interface_name)
        return fail(why, why_size, "interface name too long: %s", name);
    std::memcpy(target.interface_name, name, size + 1);
    return true;
}

namespace {

// The socket's options before it binds: the receive buffer, the time
// stamps and drop counts, and what keeps other groups and interfaces out.
bool set_socket_options(udp_source &u, const udp_target &target, const char *where, int want_receive_buffer,
                        bool multicast, unsigned interface_index, char *why, std::size_t why_size)
{
    const bool v6 = target.group.family == 6;
    if (multicast && !set_option(u.fd, SOL_SOCKET, SO_REUSEADDR, 1))
        return open_failed(u, why, why_size, "%s: cannot set SO_REUSEADDR: %s", where, errno);
    // [::]:PORT is then IPv6 only, as written; IPv4 needs its own --udp.
    if (v6 && !set_option(u.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        return open_failed(u, why, why_size, "%s: cannot set IPV6_V6ONLY: %s", where, errno);
    if (!multicast && interface_index != 0 &&
        setsockopt(u.fd, SOL_SOCKET, SO_BINDTODEVICE, target.interface_name,
                   socklen_t(std::strlen(target.interface_name))) != 0)
        return open_failed(u, why, why_size, "interface %s: cannot bind: %s", target.interface_name, errno);
    if (want_receive_buffer > 0) {
        // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN;
        // without it SO_RCVBUF gives as much as rmem_max allows.
        if (!set_option(u.fd, SOL_SOCKET, SO_RCVBUFFORCE, want_receive_buffer) &&
            !set_option(u.fd, SOL_SOCKET, SO_RCVBUF, want_receive_buffer))
            return open_failed(u, why, why_size, "%s: cannot set SO_RCVBUF: %s", where, errno);
    }
    socklen_t size = sizeof u.receive_buffer;
    if (getsockopt(u.fd, SOL_SOCKET, SO_RCVBUF, &u.receive_buffer, &size) != 0)
        return open_failed(u, why, why_size, "%s: cannot read SO_RCVBUF: %s", where, errno);
    if (!set_option(u.fd, SOL_SOCKET, SO_TIMESTAMPNS, 1))
        return open_failed(u, why, why_size, "%s: cannot set SO_TIMESTAMPNS: %s", where, errno);
    if (!set_option(u.fd, SOL_SOCKET, SO_RXQ_OVFL, 1))
        return open_failed(u, why, why_size, "%s: cannot set SO_RXQ_OVFL: %s", where, errno);
    if (multicast) {
        // Otherwise the socket gets every group any socket of the host
        // joined on this port, not only its own.
        if (!v6 && !set_option(u.fd, IPPROTO_IP, IP_MULTICAST_ALL, 0))
            return open_failed(u, why, why_size, "%s: cannot set IP_MULTICAST_ALL: %s", where, errno);
#ifdef IPV6_MULTICAST_ALL
        // Kernels before 4.20 lack it; binding to the group still keeps
        // other groups out.
        if (v6 && !set_option(u.fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0) && errno != ENOPROTOOPT)
            return open_failed(u, why, why_size, "%s: cannot set IPV6_MULTICAST_ALL: %s", where, errno);
#endif
    }
    return true;
}

// Joins the group (from its source only, for SSM) on the interface.
bool join_group(udp_source &u, const udp_target &target, const char *where, unsigned interface_index, char *why,
                std::size_t why_size)
{
    const int level = target.group.family == 6 ? IPPROTO_IPV6 : IPPROTO_IP;
    socklen_t size = 0;
    int joined = 0;
    if (target.has_source) {
        group_source_req request{};
        request.gsr_interface = interface_index;
        endpoint_sockaddr(target.group, 0, request.gsr_group, size);
        endpoint_sockaddr(target.source, 0, request.gsr_source, size);
        joined = setsockopt(u.fd, level, MCAST_JOIN_SOURCE_GROUP, &request, sizeof request);
        u.filter_source = true;
        u.source = target.source;
    } else {
        group_req request{};
        request.gr_interface = interface_index;
        endpoint_sockaddr(target.group, 0, request.gr_group, size);
        joined = setsockopt(u.fd, level, MCAST_JOIN_GROUP, &request, sizeof request);
    }
    if (joined != 0)
        return open_failed(u, why, why_size, "%s: cannot join: %s", where, errno);
    return true;
}

// The receive arrays, shared by every socket: a batch is taken down to
// the analysis before the next recvmmsg of any socket, so one set serves
// them all, and a feed costs no 600 KiB of them.
udp_buffers *shared_buffers = nullptr;
unsigned shared_users = 0;

// The receive arrays, once, each message pointing at its own room.
bool allocate_buffers(udp_source &u)
{
    if (shared_buffers != nullptr) {
        u.buffers = shared_buffers;
        ++shared_users;
        return true;
    }
    u.buffers = static_cast<udp_buffers *>(std::calloc(1, sizeof(udp_buffers)));
    if (u.buffers == nullptr)
        return false;
    shared_buffers = u.buffers;
    shared_users = 1;
    udp_buffers &b = *u.buffers;
    for (std::size_t i = 0; i < UDP_BATCH; ++i) {
        b.vectors[i] = iovec{b.payload[i], UDP_DATAGRAM_MAX};
        msghdr &m = b.messages[i].msg_hdr;
        m.msg_name = &b.names[i];
        m.msg_iov = &b.vectors[i];
        m.msg_iovlen = 1;
        m.msg_control = b.control[i];
    }
    b.written = UDP_BATCH;  // none set yet
    return true;
}

// recvmmsg writes back the name and control lengths and the flags of the
// datagrams it hands over, and of no other header: only those are set
// again, not the whole batch on each call of each socket (a socket read
// every tick holds a few datagrams, not a batch). A socket that wants no
// sender's address gets none written, one copy less in the kernel.
void set_headers(udp_buffers &b, bool named)
{
    const unsigned count = named == b.named ? b.written : unsigned(UDP_BATCH);
    for (unsigned i = 0; i < count; ++i) {
        msghdr &m = b.messages[i].msg_hdr;
        m.msg_name = named ? &b.names[i] : nullptr;
        m.msg_namelen = named ? sizeof b.names[i] : 0;
        m.msg_controllen = CONTROL_SIZE;
        m.msg_flags = 0;
    }
    b.named = named;
    b.written = 0;
}

}  // namespace

bool udp_open(udp_source &u, const udp_target &target, int want_receive_buffer, char *why, std::size_t why_size)
{
    u = udp_source{};
    u.fd = -1;
    endpoint_text where = argument_text(target);
    const bool multicast = is_multicast(target.group);
    const bool v6 = target.group.family == 6;
    if (target.group.family != 4 && !v6)
        return fail(why, why_size, "%s: no address family", where.text);

    unsigned interface_index = 0;
    if (target.interface_name[0] != '\0') {
        interface_index = if_nametoindex(target.interface_name);
        if (interface_index == 0)
            return open_failed(u, why, why_size, "interface %s: %s", target.interface_name, errno);
    }
    if (needs_interface(target.group) && interface_index == 0)
        return fail(why, why_size, "%s: a link-local address needs --interface", where.text);

    u.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (u.fd < 0)
        return open_failed(u, why, why_size, "%s: cannot open a socket: %s", where.text, errno);
    if (!set_socket_options(u, target, where.text, want_receive_buffer, multicast, interface_index, why, why_size))
        return false;

    sockaddr_storage address;
    socklen_t address_size = 0;
    endpoint_sockaddr(target.group, needs_interface(target.group) ? interface_index : 0, address, address_size);
    if (bind(u.fd, reinterpret_cast<const sockaddr *>(&address), address_size) != 0)
        return open_failed(u, why, why_size, "%s: %s", where.text, errno);
    if (multicast && !join_group(u, target, where.text, interface_index, why, why_size))
        return false;
    if (!allocate_buffers(u))
        return open_failed(u, why, why_size, "%s: %s", where.text, ENOMEM);
    return true;
}

int udp_receive(udp_source &u, udp_datagram_in *out)
{
    udp_buffers &b = *u.buffers;
    const bool named = u.filter_source || !u.without_sources;
    set_headers(b, named);
    // MSG_TRUNC: msg_len is the datagram's own length, even past the buffer.
    int received = recvmmsg(u.fd, b.messages, unsigned(UDP_BATCH), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    b.written = unsigned(received);
    std::int64_t call_ns = -1;
    int kept = 0;
    for (int i = 0; i < received; ++i) {
        msghdr &m = b.messages[i].msg_hdr;
        udp_datagram_in &d = out[kept];
        d.source = named ? endpoint_of(b.names[i]) : ip_endpoint{};
        d.arrival_ns = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET)
                continue;
            if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                d.arrival_ns = std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
#if defined(SO_TIMESTAMPNS_NEW)
            } else if (c->cmsg_type == SO_TIMESTAMPNS_NEW && c->cmsg_len >= CMSG_LEN(2 * sizeof(std::int64_t))) {
                std::int64_t t[2];
                std::memcpy(t, CMSG_DATA(c), sizeof t);
                d.arrival_ns = t[0] * 1000000000 + t[1];
#endif
            } else if (c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                std::uint32_t raw;
                std::memcpy(&raw, CMSG_DATA(c), sizeof raw);
                note_drops(u, raw);
            }
        }
        if (u.filter_source && !same_address(d.source, u.source)) {
            ++u.foreign_source;
            continue;
        }
        if (d.arrival_ns < 0) {
            if (call_ns < 0)
                call_ns = clock_ns(CLOCK_REALTIME);
            d.arrival_ns = call_ns;
        }
        d.data = b.payload[i];
        d.length = b.messages[i].msg_len;
        d.truncated = (m.msg_flags & MSG_TRUNC) != 0 || d.length > UDP_DATAGRAM_MAX;
        d.size = d.truncated ? UDP_DATAGRAM_MAX : d.length;
        ++kept;
    }
    return kept;
}

bool udp_read_drops(udp_source &u)
{
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    if (getsockopt(u.fd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 ||
        size < socklen_t((SK_MEMINFO_DROPS + 1) * sizeof memory[0]))
        return false;
    note_drops(u, memory[SK_MEMINFO_DROPS]);
    return true;
}

void udp_close(udp_source &u)
{
    if (u.fd >= 0)
        close(u.fd);
    u.fd = -1;
    if (u.buffers != nullptr && --shared_users == 0) {
        std::free(shared_buffers);
        shared_buffers = nullptr;
    }
    u.buffers = nullptr;
}
