// The live UDP source of tscheck --udp (input layer): the --udp argument,
// then unicast and multicast on loopback only. Every wait is bounded by
// poll timeouts and gives up after 2 s; multicast the sandbox refuses is
// skipped with the reason.
#include "udp.h"
#include "udp_send.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A passing test does not spend this time: receive_some returns as soon as the wanted count is
// there, so the limit is reached only when a datagram is missing.
constexpr int GIVE_UP_MS = 2000;
// Unlike the limit above, this one is spent in full by a passing test, since silence can only be
// shown by waiting it out.
constexpr int STRAY_MS = 200;  // how long to wait for what must not come

// Wall clock time, because the tests compare it with the arrival times that udp_receive reports.
// Deadlines use monotonic_ms instead.
std::int64_t realtime_ns()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Deadlines are taken from this clock because setting the system time does not move it; a wait can
// neither end early nor drag on for that reason. The fraction of a millisecond is cut off.
std::int64_t monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A port nothing listens on now: the kernel's pick for port 0.
std::uint16_t free_port(int family)
{
    int fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage s{};
    // The length has to fit the family. getsockname also takes it as the room available and writes
    // back the length it used, hence no const.
    socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The rest of the storage is zero, which in both families means the wildcard address and port
    // 0, so the family is all that needs setting.
    s.ss_family = sa_family_t(family);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&s), size), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&s), &size), 0);
    std::uint16_t port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in *>(&s)->sin_port);
    // The socket has to go before the number is used: while it held the port, the caller's own
    // bind to it would fail with address already in use.
    close(fd);
    return port;
}

// The address goes in as it stands, so an IPv6 one must already carry its brackets: "[ff12::42]"
// and 5000 give "[ff12::42]:5000".
std::string with_port(const std::string &address, std::uint16_t port)
{
    return address + ":" + std::to_string(port);
}

// A datagram as received, copied out of the source's buffers.
struct received {
    // An owned copy, so it stays valid after later calls of udp_receive and after udp_close; the
    // IPv6 multicast test closes its source before it looks at the bytes.
    datagram bytes;
    bool truncated;
    std::int64_t arrival_ns;
    ip_endpoint source;
};

// The RTP sequence number is big-endian in bytes 2 and 3: 0x07 and 0xD0 give 2000. A datagram too
// short to hold it yields 0xFFFF, a number none of the tests expects, so it shows up as a
// mismatch.
std::uint16_t sequence_of(const received &r)
{
    return r.bytes.size() >= 4 ? std::uint16_t(r.bytes[2] << 8 | r.bytes[3]) : 0xFFFF;
}

// Receives until count datagrams came or timeout_ms passed.
std::vector<received> receive_some(udp_source &u, std::size_t count, int timeout_ms = GIVE_UP_MS)
{
    std::vector<received> got;
    udp_datagram_in in[UDP_BATCH];
    // The deadline is set once, so the polls share one time budget. A timeout restarted for each
    // poll would let a slow trickle of datagrams stretch the wait.
    const std::int64_t end = monotonic_ms() + timeout_ms;
    while (got.size() < count) {
        const std::int64_t left = end - monotonic_ms();
        if (left <= 0)
            break;
        pollfd p{u.fd, POLLIN, 0};
        // A timeout and a poll interrupted by a signal both return to the head of the loop, where
        // the deadline decides whether to go on.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        // A call hands over a whole batch, so the result can be longer than count. Callers
        // therefore check for the exact size, which catches surplus datagrams as well as missing
        // ones.
        int n = udp_receive(u, in);
        // A failed call marks the test as failed but does not end the loop: with n negative
        // nothing is copied, and the deadline still bounds the retries.
        EXPECT_GE(n, 0) << std::strerror(errno);
        for (int i = 0; i < n; ++i)
            got.push_back(received{datagram(in[i].data, in[i].data + in[i].size), in[i].truncated,
                                   in[i].arrival_ns, in[i].source});
    }
    return got;
}

bool endpoints_equal(const ip_endpoint &a, const ip_endpoint &b)
{
    // The family is compared first and settles how many bytes count. For IPv4 the 12 bytes behind
    // the address are left out, so whatever they hold cannot make equal endpoints differ.
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.address, b.address, a.family == 6 ? 16 : 4) == 0;
}

std::string text_of(const ip_endpoint &e)
{
    char address[INET6_ADDRSTRLEN] = "?";
    // Any family other than 6 is printed as IPv4, also the 0 of an endpoint without a source. The
    // family at the end of the text tells the two apart.
    inet_ntop(e.family == 6 ? AF_INET6 : AF_INET, e.address, address, sizeof address);
    return std::string(address) + " port " + std::to_string(e.port) + " family " + std::to_string(e.family);
}

// Parses text and names the interface; fails the test on a bad argument.
udp_target udp_argument(const std::string &text, const char *interface_name = "")
{
    udp_target target{};
    char why[128] = "";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. After a bad argument the caller goes on with the target as the
    // parser left it.
    EXPECT_TRUE(parse_udp_target(text.c_str(), target, why, sizeof why)) << text << ": " << why;
    // An empty name means that the test wants no interface. It must not be passed on, since
    // set_udp_interface rejects an empty name.
    if (*interface_name != '\0') {
        EXPECT_TRUE(set_udp_interface(target, interface_name, why, sizeof why)) << why;
    }
    return target;
}

// Datagrams numbered first, first + 1, ... of one size.
std::vector<datagram> numbered(std::uint16_t first, std::size_t count, std::size_t size = 1328)
{
    std::vector<datagram> list;
    // The cast keeps the low 16 bits, so numbering would wrap to 0 after 65535 as RTP sequence
    // numbers do.
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(filled_rtp_datagram({.sequence_number = std::uint16_t(first + i)}, size));
    return list;
}

// Yields 0 if the file cannot be opened or does not start with a number. For rmem_max that makes
// the expected buffer size 0, a bound that any size meets, so the test still runs without /proc.
long read_proc_number(const char *path)
{
    long value = 0;
    if (std::FILE *f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &value) != 1)
            value = 0;
        std::fclose(f);
    }
    return value;
}

// Opens a multicast source or says why the sandbox would not.
struct opened {
    bool ok;
    // Meant for failures, where it is the text to compare or to give as the reason for a skip. It
    // is copied out of open_source's local buffer.
    std::string why;
};

// want is the receive buffer size to ask for in bytes; tiny_buffer_counts_drops passes 1 to force
// losses.
opened open_source(udp_source &u, const udp_target &target, int want = UDP_RECEIVE_BUFFER_DEFAULT)
{
    char why[160] = "";
    bool ok = udp_open(u, target, want, why, sizeof why);
    return opened{ok, why};
}

// ---------------------------------------------------------------- parsing

struct parse_case {
    const char *text;
    const char *why;  // nullptr: parses
    // Text of the expected address without brackets or port, turned into an endpoint by
    // endpoint_of. Rows that must fail leave it null, and it is not read for them.
    const char *group;
    std::uint16_t port;
    const char *source;  // nullptr: no source
};

TEST(udp_argument, good_and_bad)
{
    const parse_case cases[] = {
        {"127.0.0.1:5000", nullptr, "127.0.0.1", 5000, nullptr},
        {"0.0.0.0:65535", nullptr, "0.0.0.0", 65535, nullptr},
        {"239.255.0.1:1", nullptr, "239.255.0.1", 1, nullptr},
        {"[ff3e::1234]:5000", nullptr, "ff3e::1234", 5000, nullptr},
        {"[::]:1234", nullptr, "::", 1234, nullptr},
        {"10.0.0.9@232.1.1.1:1234", nullptr, "232.1.1.1", 1234, "10.0.0.9"},
        {"[2001:db8::9]@[ff3e::1]:5000", nullptr, "ff3e::1", 5000, "2001:db8::9"},
        {"", "empty address", nullptr, 0, nullptr},
        {"tv.example.com:5000", "not a numeric IPv4 address: tv.example.com", nullptr, 0, nullptr},
        {"0x7f.0.0.1:5000", "not a numeric IPv4 address: 0x7f.0.0.1", nullptr, 0, nullptr},
        {"1.2.3:5000", "not a numeric IPv4 address: 1.2.3", nullptr, 0, nullptr},
        {":5000", "missing address: :5000", nullptr, 0, nullptr},
        {"239.1.1.1", "missing :PORT: 239.1.1.1", nullptr, 0, nullptr},
        {"239.1.1.1:", "missing port: 239.1.1.1:", nullptr, 0, nullptr},
        {"239.1.1.1:70000", "port out of range: 70000", nullptr, 0, nullptr},
        {"239.1.1.1:0", "port out of range: 0", nullptr, 0, nullptr},
        {"239.1.1.1:99999999999999999999", "port out of range: 99999999999999999999", nullptr, 0, nullptr},
        {"239.1.1.1:50x0", "port not a number: 50x0", nullptr, 0, nullptr},
        {"239.1.1.1:-1", "port not a number: -1", nullptr, 0, nullptr},
        {"ff3e::1:5000", "IPv6 address needs brackets: ff3e::1:5000", nullptr, 0, nullptr},
        {"[ff3e::1:5000", "missing ]: [ff3e::1:5000", nullptr, 0, nullptr},
        {"[ff3e::1]5000", "expected :PORT after ]: [ff3e::1]5000", nullptr, 0, nullptr},
        {"[ff3e::1]", "expected :PORT after ]: [ff3e::1]", nullptr, 0, nullptr},
        {"[ff3e::zz]:5000", "not a numeric IPv6 address: ff3e::zz", nullptr, 0, nullptr},
        {"[10.0.0.1]:5000", "not a numeric IPv6 address: 10.0.0.1", nullptr, 0, nullptr},
        {"@232.1.1.1:1234", "missing source: @232.1.1.1:1234", nullptr, 0, nullptr},
        {"host@232.1.1.1:1234", "not a numeric IPv4 address: host", nullptr, 0, nullptr},
        {"[2001:db8::9@[ff3e::1]:5000", "missing ]: [2001:db8::9@[ff3e::1]:5000", nullptr, 0, nullptr},
        {"10.0.0.9:7@232.1.1.1:1234", "IPv6 address needs brackets: 10.0.0.9:7@232.1.1.1:1234", nullptr, 0,
         nullptr},
        {"10.0.0.9@10.0.0.1:1234", "a source needs a multicast group: 10.0.0.9@10.0.0.1:1234", nullptr, 0,
         nullptr},
        {"10.0.0.9@[ff3e::1]:5000", "source and group differ in family: 10.0.0.9@[ff3e::1]:5000", nullptr, 0,
         nullptr},
        {"239.9.9.9@232.1.1.1:1234", "source is a multicast address: 239.9.9.9@232.1.1.1:1234", nullptr, 0,
         nullptr},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.text);
        udp_target target;
        std::memset(&target, 0x5A, sizeof target);  // nothing may be left over
        char why[128] = "unset";
        const bool ok = parse_udp_target(c.text, target, why, sizeof why);
        if (c.why != nullptr) {
            EXPECT_FALSE(ok);
            // Only the result and the reason matter for a bad row; what a failed parse leaves in
            // target is not checked.
            EXPECT_EQ(std::string(why), c.why);
            continue;
        }
        ASSERT_TRUE(ok) << why;
        const ip_endpoint group = endpoint_of(c.group, c.port);
        EXPECT_TRUE(endpoints_equal(target.group, group)) << text_of(target.group);
        EXPECT_EQ(target.has_source, c.source != nullptr);
        if (c.source != nullptr) {
            // The source is expected with port 0, and endpoints_equal compares ports too, so the
            // parser has to clear that field and not leave the fill pattern in it.
            EXPECT_TRUE(endpoints_equal(target.source, endpoint_of(c.source, 0))) << text_of(target.source);
        }
        // Parsing has to write the empty name itself. If it left the field alone, the first byte
        // would still be 0x5A from the memset.
        EXPECT_EQ(target.interface_name[0], '\0');
    }
}

TEST(udp_argument, reason_is_cut_to_its_buffer)
{
    udp_target target;
    char why[8];
    std::memset(why, 'x', sizeof why);
    EXPECT_FALSE(parse_udp_target("239.1.1.1:70000", target, why, sizeof why));
    // Of "port out of range: 70000" seven characters fit, and the eighth byte is the terminator.
    // Both strings are built with a length so that this byte is compared as well; the fill of x
    // would reveal a missing one.
    EXPECT_EQ(std::string(why, sizeof why), std::string("port ou\0", 8));
    // A caller that does not want the reason may pass no buffer with size 0, and still gets the
    // verdict.
    EXPECT_FALSE(parse_udp_target("239.1.1.1:70000", target, nullptr, 0));
}

TEST(set_udp_interface, names)
{
    struct interface_case {
        const char *name;
        const char *why;  // nullptr: taken
    };
    // With IF_NAMESIZE at 16, 15 characters and the terminator just fit and 16 characters do not.
    // The 15-letter name is taken although no such device need exist: only udp_open looks the name
    // up, as the nosuch0 rows of the next test show.
    const interface_case cases[] = {
        {"lo", nullptr},
        {"abcdefghijklmno", nullptr},  // IF_NAMESIZE - 1 characters
        {"", "empty interface name"},
        {"abcdefghijklmnop", "interface name too long: abcdefghijklmnop"},
    };
    for (const interface_case &c : cases) {
        SCOPED_TRACE(c.name);
        udp_target target = udp_argument("127.0.0.1:5000");
        char why[128] = "";
        EXPECT_EQ(set_udp_interface(target, c.name, why, sizeof why), c.why == nullptr);
        // One condition picks both sides: a taken name is compared with what the target now holds,
        // a refused one with the reason given.
        EXPECT_EQ(std::string(c.why == nullptr ? target.interface_name : why), c.why == nullptr ? c.name : c.why);
    }
}

// ---------------------------------------------------------------- opening

TEST(udp_open, failures_name_the_problem)
{
    const std::uint16_t p4 = free_port(AF_INET), p6 = free_port(AF_INET6);
    struct open_case {
        std::string text;
        const char *interface_name;
        std::string why;
    };
    // An unknown interface fails for unicast as well as for multicast. ff12:: and fe80:: have
    // link-local scope, so without an interface the kernel could not tell which link is meant.
    // 2001:db8:: is the documentation prefix, which no host should own, so binding to it is
    // refused.
    const open_case cases[] = {
        {with_port("239.255.42.1", p4), "nosuch0", "interface nosuch0: no such device"},
        {with_port("127.0.0.1", p4), "nosuch0", "interface nosuch0: no such device"},
        {with_port("[ff12::42]", p6), "", with_port("[ff12::42]", p6) + ": a link-local address needs --interface"},
        {with_port("[fe80::1]", p6), "", with_port("[fe80::1]", p6) + ": a link-local address needs --interface"},
        {with_port("[2001:db8::1]", p6), "", with_port("[2001:db8::1]", p6) + ": cannot assign requested address"},
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.text);
        udp_source u;
        const opened o = open_source(u, udp_argument(c.text, c.interface_name));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.why, c.why);
        // A failed open must leave neither a descriptor nor buffers behind, whichever step failed.
        // These two values are also what the udp_close below meets.
        EXPECT_EQ(u.fd, -1);
        EXPECT_EQ(u.buffers, nullptr);
        udp_close(u);  // harmless after a failure
    }
}

TEST(udp_open, unicast_address_already_in_use)
{
    const std::string text = with_port("127.0.0.1", free_port(AF_INET));
    udp_source first, second;
    ASSERT_TRUE(open_source(first, udp_argument(text)).ok);
    // first is still open here, which is what makes the second open fail. A unicast address is not
    // shared, while ipv4_any_source_on_lo_two_probes expects a multicast group and port to be.
    const opened o = open_source(second, udp_argument(text));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.why, text + ": address already in use");
    udp_close(first);
    udp_close(second);
}

// ---------------------------------------------------------------- unicast

TEST(udp_receive, unicast_loopback_with_kernel_times)
{
    struct unicast_case {
        const char *address;
        int family;
        // The form for the --udp text. endpoint_of takes the plain form, so IPv6 needs both.
        const char *bracketed;
    };
    const unicast_case cases[] = {{"127.0.0.1", AF_INET, "127.0.0.1"}, {"::1", AF_INET6, "[::1]"}};
    const long rmem_max = read_proc_number("/proc/sys/net/core/rmem_max");
    for (const unicast_case &c : cases) {
        SCOPED_TRACE(c.address);
        const std::uint16_t port = free_port(c.family);
        udp_source u;
        const opened o = open_source(u, udp_argument(with_port(c.bracketed, port)));
        ASSERT_TRUE(o.ok) << o.why;
        // The kernel reports twice what it was asked: it counts its overhead.
        // Without CAP_NET_ADMIN rmem_max caps the request.
        const long asked = std::min<long>(UDP_RECEIVE_BUFFER_DEFAULT, rmem_max);
        // With rmem_max at 212992, for example, at least 425984 must be reported. It is a lower
        // bound, since a privileged process may be given more than rmem_max allows.
        EXPECT_GE(u.receive_buffer, 2 * asked);
        // The kernel turns receive time stamps on for the host from a work
        // queue, a moment after the first socket asks; a datagram queued
        // before that is stamped when read. Give it that moment.
        const timespec settle{0, 20000000};
        nanosleep(&settle, nullptr);

        udp_sender s;
        const ip_endpoint from = endpoint_of(c.address, 0);  // so that getsockname names it
        ASSERT_TRUE(udp_sender_open(s, endpoint_of(c.address, port), &from)) << std::strerror(errno);
        // An ordinary size, a bare header without payload, and a payload of 7 * 204 = 1428 bytes.
        // The header fields differ too, so the comparison of bytes would notice datagrams that
        // were swapped.
        const std::vector<datagram> sent = {
            filled_rtp_datagram({.sequence_number = 7, .timestamp = 90000}, 1328),
            filled_rtp_datagram({.marker = true, .sequence_number = 8}, RTP_HEADER_SIZE),
            filled_rtp_datagram({.sequence_number = 9, .ssrc = 1}, 7 * 204 + RTP_HEADER_SIZE),
        };
        // The pause makes the source of the time stamps visible: stamps taken while reading would
        // lie almost together, whereas the kernel's must be at least 50 ms apart.
        constexpr std::int64_t PAUSE_NS = 50000000;
        const std::int64_t before = realtime_ns();
        ASSERT_EQ(udp_send_list(s, sent, PAUSE_NS), sent.size()) << std::strerror(errno);
        // All three wait in the queue now: read in one call, their times
        // are the kernel's, not the call's.
        const std::vector<received> got = receive_some(u, sent.size());
        const std::int64_t after = realtime_ns();
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].bytes, sent[i]);
            EXPECT_FALSE(got[i].truncated);
            // The sender was bound to a definite address, so its local name holds the address and
            // port that the receiver must see. Left unbound, it could report the wildcard address
            // instead.
            EXPECT_TRUE(endpoints_equal(got[i].source, udp_sender_local(s))) << text_of(got[i].source);
            // before and after enclose the sending and the reading on the same clock, so a stamp
            // in other units or from another clock falls outside them.
            EXPECT_GE(got[i].arrival_ns, before);
            EXPECT_LE(got[i].arrival_ns, after);
            EXPECT_LT(after - got[i].arrival_ns, 1000000000);
            if (i > 0) {
                EXPECT_GE(got[i].arrival_ns - got[i - 1].arrival_ns, PAUSE_NS);
            }
        }
        EXPECT_EQ(u.receive_drops, 0u);
        udp_sender_close(s);
        udp_close(u);
    }
}

TEST(udp_receive, batches_of_at_most_udp_batch)
{
    const std::uint16_t port = free_port(AF_INET);
    udp_source u;
    ASSERT_TRUE(open_source(u, udp_argument(with_port("127.0.0.1", port))).ok);
    udp_sender s;
    ASSERT_TRUE(udp_sender_open(s, endpoint_of("127.0.0.1", port)));
    // 36 more than one call can return, so the calls must give a full batch, then 36, then 0.
    const std::size_t total = UDP_BATCH + 36;
    ASSERT_EQ(udp_send_list(s, numbered(0, total)), total);
    // Loopback queues a datagram before sendto returns: all wait now.
    pollfd p{u.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, GIVE_UP_MS), 1);
    udp_datagram_in in[UDP_BATCH];
    std::vector<int> counts;
    // Runs on across the calls, so a datagram lost or repeated at the border between two batches
    // shifts the numbers and is noticed.
    std::uint16_t expected = 0;
    // There is no poll between the calls. The third meets an empty queue and has to return 0 at
    // once; neither blocking nor an error is accepted.
    for (int call = 0; call < 3; ++call) {
        const int n = udp_receive(u, in);
        counts.push_back(n);
        for (int i = 0; i < n; ++i, ++expected)
            EXPECT_EQ(in[i].data[2] << 8 | in[i].data[3], expected);
    }
    EXPECT_EQ(counts, (std::vector<int>{int(UDP_BATCH), 36, 0}));
    udp_sender_close(s);
    udp_close(u);
}

TEST(udp_receive, truncation_flagged)
{
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. If the receive buffer held that much, no case below could be cut.
    static_assert(UDP_DATAGRAM_MAX < 65507, "no datagram could be truncated");
    const std::uint16_t port = free_port(AF_INET);
    udp_source u;
    ASSERT_TRUE(open_source(u, udp_argument(with_port("127.0.0.1", port))).ok);
    udp_sender s;
    ASSERT_TRUE(udp_sender_open(s, endpoint_of("127.0.0.1", port)));
    struct size_case {
        std::size_t size;
        bool truncated;
    };
    // One byte too many and an exact fit pin down the limit from both sides. The exact fit comes
    // after a cut datagram, so a flag left set would show.
    const size_case cases[] = {{UDP_DATAGRAM_MAX + 1, true}, {UDP_DATAGRAM_MAX, false}, {65507, true}};
    std::vector<datagram> sent;
    for (const size_case &c : cases)
        sent.push_back(filled_rtp_datagram({.sequence_number = std::uint16_t(sent.size())}, c.size));
    ASSERT_EQ(udp_send_list(s, sent), sent.size()) << std::strerror(errno);
    const std::vector<received> got = receive_some(u, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].size);
        EXPECT_EQ(got[i].truncated, cases[i].truncated);
        // Of a cut datagram the first UDP_DATAGRAM_MAX bytes are kept. Each case is at least that
        // long, so the end of the range stays within sent[i].
        EXPECT_EQ(got[i].bytes, datagram(sent[i].begin(), sent[i].begin() + UDP_DATAGRAM_MAX));
    }
    udp_sender_close(s);
    udp_close(u);
}

// Sockets share the receive arrays, whose headers are set again only where
// the last call wrote them back: the room for a sender's address that an
// IPv4 datagram left is an IPv6 one's again, a truncated datagram leaves no
// flag on the next in its place, and a socket without sources between two
// of them leaves them every sender's address.
TEST(udp_receive, shared_headers_carry_nothing_over)
{
    struct socket_case {
        const char *address;
        const char *bracketed;
        int family;
        bool without_sources;
        udp_source u;
        udp_sender s;
    };
    socket_case sockets[] = {{"127.0.0.1", "127.0.0.1", AF_INET, false, {}, {}},
                             {"::1", "[::1]", AF_INET6, false, {}, {}},
                             {"127.0.0.1", "127.0.0.1", AF_INET, true, {}, {}}};
    // All three sources stay open together, because the steps below switch between them. The loop
    // takes references, as each source and sender has to be kept in the array for later use.
    for (socket_case &c : sockets) {
        const std::uint16_t port = free_port(c.family);
        ASSERT_TRUE(open_source(c.u, udp_argument(with_port(c.bracketed, port))).ok) << c.address;
        // Set after opening and before the first receive, so the socket itself is opened like the
        // others.
        c.u.without_sources = c.without_sources;
        const ip_endpoint from = endpoint_of(c.address, 0);
        ASSERT_TRUE(udp_sender_open(c.s, endpoint_of(c.address, port), &from)) << c.address;
    }
    struct step {
        unsigned socket;
        std::vector<std::size_t> sizes;
    };
    // Position matters here. Step 0 leaves IPv4 senders in slots 0 to 2 and a truncation in slot
    // 0, and the IPv6 step then reuses them. Step 2 cuts slot 1 and asks for no sources, after
    // which IPv6 needs slots 0 to 4 with addresses and no flags. The last step returns to IPv4
    // with one slot more.
    const step steps[] = {{0, {UDP_DATAGRAM_MAX + 1, 1328, 1328}}, {1, {1328, 1328, 1328, 1328}},
                          {2, {1328, UDP_DATAGRAM_MAX + 1}},        {1, {1328, 1328, 1328, 1328, 1328}},
                          {0, {1328, 1328, 1328, 1328, 1328, 1328}}};
    for (const step &k : steps) {
        socket_case &c = sockets[k.socket];
        SCOPED_TRACE(std::string(c.address) + (c.without_sources ? " without sources" : ""));
        std::vector<datagram> sent;
        for (std::size_t size : k.sizes)
            sent.push_back(filled_rtp_datagram({.sequence_number = std::uint16_t(sent.size())}, size));
        ASSERT_EQ(udp_send_list(c.s, sent), sent.size()) << std::strerror(errno);
        const std::vector<received> got = receive_some(c.u, sent.size());
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].truncated, k.sizes[i] > UDP_DATAGRAM_MAX) << i;
            // A cut datagram reports the size kept, not the size sent: UDP_DATAGRAM_MAX + 1 comes
            // back as UDP_DATAGRAM_MAX.
            EXPECT_EQ(got[i].bytes.size(), std::min(k.sizes[i], UDP_DATAGRAM_MAX)) << i;
            if (c.without_sources) {
                // Family 0 marks a datagram whose sender was not asked for. An address from an
                // earlier step would show up as 4 or 6.
                EXPECT_EQ(got[i].source.family, 0) << i;
            } else {
                EXPECT_TRUE(endpoints_equal(got[i].source, udp_sender_local(c.s))) << i << " " << text_of(got[i].source);
            }
        }
    }
    for (socket_case &c : sockets) {
        udp_sender_close(c.s);
        udp_close(c.u);
    }
}

TEST(udp_receive, tiny_buffer_counts_drops)
{
    const std::uint16_t port = free_port(AF_INET);
    udp_source u;
    // Asking for one byte makes the kernel fall back to its smallest buffer, which a burst of 2000
    // datagrams is sure to overrun while nobody reads.
    ASSERT_TRUE(open_source(u, udp_argument(with_port("127.0.0.1", port)), 1).ok);
    EXPECT_LT(u.receive_buffer, 16384);  // the kernel's minimum, not 8 MiB
    udp_sender s;
    ASSERT_TRUE(udp_sender_open(s, endpoint_of("127.0.0.1", port)));
    constexpr std::size_t BURST = 2000;
    ASSERT_EQ(udp_send_list(s, numbered(0, BURST)), BURST);
    // What waits was queued before the drops: the drop count rides on the
    // next datagram queued after them.
    std::vector<received> got = receive_some(u, BURST, STRAY_MS);
    ASSERT_GT(got.size(), 0u);
    // At least one must come and at least one must be lost, or the counts below would prove
    // nothing.
    ASSERT_LT(got.size(), BURST);
    // The queue is empty now, so this one has room and brings the drop count along. Its number,
    // 2000, follows the burst's 0 to 1999 and so identifies it.
    ASSERT_EQ(udp_send_list(s, numbered(BURST, 1)), 1u);
    const std::vector<received> last = receive_some(u, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(sequence_of(last[0]), BURST);
    // Kept aside because udp_read_drops updates the same field, and the value learned from the
    // datagrams would be gone.
    const std::uint64_t from_datagrams = u.receive_drops;
    EXPECT_GT(from_datagrams, 0u);
    ASSERT_TRUE(udp_read_drops(u));
    // The sum below then has to come out exactly: if 5 of the burst arrived, 1995 must be counted
    // as dropped. The extra datagram in last belongs to neither number.
    EXPECT_EQ(u.receive_drops, from_datagrams);  // the two counts agree
    // Loopback loses nothing on the way: every datagram came or was counted.
    EXPECT_EQ(got.size() + u.receive_drops, BURST);
    udp_sender_close(s);
    udp_close(u);
}

// ---------------------------------------------------------------- multicast

TEST(udp_receive, ipv4_any_source_on_lo_two_probes)
{
    const std::uint16_t port = free_port(AF_INET);
    const udp_target target = udp_argument(with_port("239.255.42.7", port), "lo");
    udp_source first, second;
    const opened o = open_source(first, target);
    // Only the first join may be refused by the environment. Once it has worked, failure of the
    // second is a failure of the test.
    if (!o.ok)
        GTEST_SKIP() << "IPv4 multicast join on lo refused here: " << o.why;
    // SO_REUSEADDR: a second probe on the same group and port.
    const opened o2 = open_source(second, target);
    ASSERT_TRUE(o2.ok) << o2.why;

    const ip_endpoint group = endpoint_of("239.255.42.7", port);
    const ip_endpoint from_a = endpoint_of("127.0.0.1", 0), from_b = endpoint_of("127.0.0.2", 0);
    udp_sender a, b;
    ASSERT_TRUE(udp_sender_open(a, group, &from_a)) << std::strerror(errno);
    ASSERT_TRUE(udp_sender_open(b, group, &from_b)) << std::strerror(errno);
    // a finishes before b starts, which is why the order 1, 2, 11, 12 can be expected in each of
    // the two sources.
    ASSERT_EQ(udp_send_list(a, numbered(1, 2)), 2u);
    ASSERT_EQ(udp_send_list(b, numbered(11, 2)), 2u);
    for (udp_source *u : {&first, &second}) {
        const std::vector<received> got = receive_some(*u, 4);
        ASSERT_EQ(got.size(), 4u);
        const std::uint16_t sequence[] = {1, 2, 11, 12};
        const ip_endpoint *source[] = {&from_a, &from_a, &from_b, &from_b};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sequence_of(got[i]), sequence[i]);
            // Only the address is compared: from_a and from_b have port 0, while the datagrams
            // carry the port that the kernel gave the sender.
            EXPECT_EQ(std::memcmp(got[i].source.address, source[i]->address, 4), 0) << text_of(got[i].source);
        }
    }
    udp_sender_close(a);
    udp_sender_close(b);
    udp_close(first);
    udp_close(second);
}

TEST(udp_receive, ipv4_source_specific_on_lo)
{
    const std::uint16_t port = free_port(AF_INET);
    udp_source u;
    const opened o = open_source(u, udp_argument("127.0.0.1@" + with_port("232.255.42.8", port), "lo"));
    if (!o.ok)
        GTEST_SKIP() << "IPv4 source-specific join on lo refused here: " << o.why;
    const ip_endpoint group = endpoint_of("232.255.42.8", port);
    const ip_endpoint joined = endpoint_of("127.0.0.1", 0), other = endpoint_of("127.0.0.2", 0);
    udp_sender a, b;
    ASSERT_TRUE(udp_sender_open(a, group, &joined));
    ASSERT_TRUE(udp_sender_open(b, group, &other));
    // The other source goes first: nothing of it may come before or after.
    ASSERT_EQ(udp_send_list(b, numbered(100, 3)), 3u);
    ASSERT_EQ(udp_send_list(a, numbered(1, 3)), 3u);
    // b sends six in all, the bound for foreign_source below. The count is 0 if the kernel filters
    // them and can reach 6 if udp_receive has to.
    ASSERT_EQ(udp_send_list(b, numbered(103, 3)), 3u);
    const std::vector<received> got = receive_some(u, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(receive_some(u, 1, STRAY_MS).size(), 0u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(sequence_of(got[i]), 1 + i);
        EXPECT_TRUE(endpoints_equal(got[i].source, udp_sender_local(a))) << text_of(got[i].source);
    }
    // Whether the kernel filtered or udp_receive did, none is handed down;
    // what udp_receive dropped it counted.
    EXPECT_LE(u.foreign_source, 6u);
    udp_sender_close(a);
    udp_sender_close(b);
    udp_close(u);
}

TEST(udp_receive, multicast_all_off)
{
    const std::uint16_t port = free_port(AF_INET);
    udp_source u;
    const opened o = open_source(u, udp_argument(with_port("239.255.42.9", port), "lo"));
    if (!o.ok)
        GTEST_SKIP() << "IPv4 multicast join on lo refused here: " << o.why;
    // Starts at a value that is neither on nor off, so the check passes only if getsockopt wrote
    // the 0.
    int all = -1;
    socklen_t size = sizeof all;
    // With this option at 1, the Linux default, a socket bound to the wildcard address also
    // receives groups that other sockets of the host joined.
    ASSERT_EQ(getsockopt(u.fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, &size), 0);
    EXPECT_EQ(all, 0);

    // Another socket of the host joins a second group on the same port.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Has to come before bind, because u already holds the port and both sockets must allow it to
    // be shared.
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ip_mreqn join{};
    inet_pton(AF_INET, "239.255.42.10", &join.imr_multiaddr);
    // The interface is chosen by index, so the join lands on lo whatever the routing table says
    // about the group.
    join.imr_ifindex = int(if_nametoindex("lo"));
    ASSERT_EQ(setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);

    udp_sender to_second, to_own;
    ASSERT_TRUE(udp_sender_open(to_second, endpoint_of("239.255.42.10", port)));
    ASSERT_TRUE(udp_sender_open(to_own, endpoint_of("239.255.42.9", port)));
    ASSERT_EQ(udp_send_list(to_second, numbered(50, 1)), 1u);
    // The arrival at the other socket shows that the datagram was really delivered on this host.
    // Without it, silence at u could just mean that nothing was sent round.
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, GIVE_UP_MS), 1) << "the second group's datagram never arrived at all";
    EXPECT_EQ(receive_some(u, 1, STRAY_MS).size(), 0u);
    // The counterpart to the silence: u has to hear its own group, or a source that receives
    // nothing at all would pass.
    ASSERT_EQ(udp_send_list(to_own, numbered(60, 1)), 1u);
    const std::vector<received> got = receive_some(u, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(sequence_of(got[0]), 60);
    close(other);
    udp_sender_close(to_second);
    udp_sender_close(to_own);
    udp_close(u);
}

TEST(udp_receive, ipv6_multicast_on_lo)
{
    const std::uint16_t port = free_port(AF_INET6);
    udp_source u;
    const opened o = open_source(u, udp_argument(with_port("[ff12::4242]", port), "lo"));
    if (!o.ok)
        GTEST_SKIP() << "IPv6 multicast join on lo refused here: " << o.why;
    udp_sender s;
    ASSERT_TRUE(udp_sender_open(s, endpoint_of("ff12::4242", port)));
    if (udp_send_list(s, numbered(1, 3)) != 3) {
        // Saved at once, since the two closes below may change errno before the message is built.
        const int error = errno;
        udp_sender_close(s);
        udp_close(u);
        GTEST_SKIP() << "IPv6 multicast on lo refused here: sendto: " << std::strerror(error);
    }
    const std::vector<received> got = receive_some(u, 3);
    udp_sender_close(s);
    udp_close(u);
    // No datagram at all is put down to the environment and skipped; one or two of the three is a
    // failure. Both sockets are already closed, so each way out leaves nothing open.
    if (got.empty())
        GTEST_SKIP() << "IPv6 multicast on lo: sent, but this kernel looped nothing back";
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sequence_of(got[i]), 1 + i);
}

// ---------------------------------------------------------------- the sender

// The paced sender feeds the benchmark: every datagram it counts arrives,
// in order, filled as asked.
TEST(udp_send_paced, sends_the_count_it_promises)
{
    const std::uint16_t port = free_port(AF_INET);
    udp_source u;
    ASSERT_TRUE(open_source(u, udp_argument(with_port("127.0.0.1", port))).ok);
    udp_sender s;
    ASSERT_TRUE(udp_sender_open(s, endpoint_of("127.0.0.1", port)));
    udp_pace pace{};
    // 8e6 bits a second are 1000000 bytes a second, so 0.1 s has room for 100000 bytes, or 100
    // datagrams of 1000.
    pace.bit_rate = 8e6;
    pace.seconds = 0.1;
    pace.datagram_size = 1000;  // 1 ms a datagram: 100 of them
    // Writes the index into the header and into each payload byte. With 100 datagrams it stays
    // below 256, so every datagram has its own filling.
    pace.fill = [](void *, unsigned char *data, std::size_t size, std::uint64_t index) {
        write_rtp_header(data, {.sequence_number = std::uint16_t(index)});
        std::memset(data + RTP_HEADER_SIZE, int(index), size - RTP_HEADER_SIZE);
    };
    // Nobody reads during the sending, so all 100 datagrams have to fit into the receive buffer of
    // u until receive_some collects them.
    ASSERT_EQ(udp_send_paced(s, pace), 100u);
    const std::vector<received> got = receive_some(u, 100);
    ASSERT_EQ(got.size(), 100u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Built the other way round from the sender's fill: the whole datagram is set to i and the
        // header is then written over its start. Size and payload are thereby checked together.
        datagram expected(1000, std::uint8_t(i));
        write_rtp_header(expected.data(), {.sequence_number = std::uint16_t(i)});
        EXPECT_EQ(got[i].bytes, expected) << i;
    }
    udp_sender_close(s);
    udp_close(u);
}

}  // namespace
