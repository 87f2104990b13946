// Test helper: live feeds for the probe's page, sent over UDP to loopback
// or to multicast kept on lo (udp_send.h refuses anything else), each a
// synthetic stream (synthetic_stream.h) that runs on without a break, with
// the SI of ETSI EN 300 468 in its null packets so that no check of
// priority 3 counts on a clean one: an SDT naming the service, EIT
// present/following, NIT and TDT, all built from named fields.
//
//   page_feeds SECONDS [KIND ADDRESS PORT SERVICE]...
//   page_feeds --stdout SECONDS KIND SERVICE
//
// KIND: clean; damaged (the video packet that carries the PCR left out
// every 2 s: a Continuity_count_error and a PCR_repetition_error each
// time). SERVICE is the service_name of the SDT as its bytes go out (a
// name with markup too), at most SERVICE_NAME_MAX bytes so that each
// section fits its packet; the provider is "tspeek" and the present event
// "Now on SERVICE". The feeds go out in real time, 7 packets a datagram,
// for SECONDS of stream time, then the program ends. --stdout writes one
// feed's stream to standard output instead.
#include "synthetic_stream.h"
#include "ts_build.h"
#include "udp_send.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t TS_PACKET_SIZE = 188;
constexpr std::size_t PACKETS_PER_DATAGRAM = 7;
constexpr std::uint16_t PID_NIT = 0x0010;
constexpr std::uint16_t PID_SDT = 0x0011;
constexpr std::uint16_t PID_EIT = 0x0012;
constexpr std::uint16_t PID_TDT = 0x0014;
constexpr std::uint16_t TRANSPORT_STREAM_ID = 1;  // the synthetic PAT's
constexpr std::uint16_t ORIGINAL_NETWORK_ID = 1;
constexpr std::uint16_t SERVICE_ID = 1;           // its one program
constexpr std::uint8_t SERVICE_TYPE_TV = 0x01;
// In 40 ms steps of the synthetic stream, on steps whose packet is a null
// packet: the SDT and the two sections of EIT p/f every 400 ms (limit 2 s;
// a packet each, so that long names fit), NIT and TDT every 2 s (limits
// 10 s and 30 s); the damage every 2 s.
constexpr std::uint64_t TICKS_PER_PSI = SYNTHETIC_TICKS_PER_PSI;
constexpr std::uint64_t SDT_TICK = 3, EIT_PRESENT_TICK = 4, EIT_FOLLOWING_TICK = 8;
constexpr std::uint64_t SLOW_PERIOD = 50, NIT_TICK = 5, TDT_TICK = 6, DAMAGE_TICK = 20;
constexpr std::uint32_t EVENT_SECONDS = 1800;
constexpr std::size_t SERVICE_NAME_MAX = 100;

enum class feed_kind { clean, damaged };

struct feed_plan {
    feed_kind kind;
    std::string service;
    std::int64_t utc_start;  // the TDT's time at stream time 0
    std::uint8_t cc[0x20] = {};
};

bytes section_of(std::uint8_t table_id, std::uint16_t extension, std::uint8_t number, std::uint8_t last,
                 const bytes &body)
{
    section_fields f;
    f.table_id = table_id;
    f.table_id_extension = extension;
    f.section_number = number;
    f.last_section_number = last;
    f.body = body;
    return long_section(f);
}

bytes eit_section(const feed_plan &plan, std::uint8_t number, std::int64_t now)
{
    std::int64_t start = now - now % EVENT_SECONDS + number * std::int64_t(EVENT_SECONDS);
    eit_event e;
    e.event_id = std::uint16_t(start / EVENT_SECONDS);
    e.start_utc = start;
    e.duration = EVENT_SECONDS;
    e.running_status = number == 0 ? 4 : 1;  // running, then not running yet
    e.descriptors = short_event_descriptor((number == 0 ? "Now on " : "Next on ") + plan.service);
    return section_of(0x4E, SERVICE_ID, number, 1, eit_body(TRANSPORT_STREAM_ID, ORIGINAL_NETWORK_ID, {e}));
}

// The SI sections due at this step, and their PID; empty when none is.
std::vector<bytes> si_due(const feed_plan &plan, std::uint64_t tick, double time, std::uint16_t &pid)
{
    const std::int64_t now = plan.utc_start + std::int64_t(time);
    if (tick % TICKS_PER_PSI == SDT_TICK) {
        sdt_service v;
        v.service_id = SERVICE_ID;
        v.descriptors = service_descriptor(SERVICE_TYPE_TV, "tspeek", plan.service);
        pid = PID_SDT;
        return {section_of(0x42, TRANSPORT_STREAM_ID, 0, 0, sdt_body(ORIGINAL_NETWORK_ID, {v}))};
    }
    if (tick % TICKS_PER_PSI == EIT_PRESENT_TICK || tick % TICKS_PER_PSI == EIT_FOLLOWING_TICK) {
        pid = PID_EIT;
        return {eit_section(plan, tick % TICKS_PER_PSI == EIT_PRESENT_TICK ? 0 : 1, now)};
    }
    if (tick % SLOW_PERIOD == NIT_TICK) {
        pid = PID_NIT;
        return {section_of(0x40, ORIGINAL_NETWORK_ID, 0, 0, nit_body(network_name_descriptor("tspeek loopback")))};
    }
    if (tick % SLOW_PERIOD == TDT_TICK) {
        pid = PID_TDT;
        return {tdt_section(now)};
    }
    return {};
}

// The synthetic stream's packets as this feed sends them: SI in the null
// packets, the damage left out.
bool edit_packet(feed_plan &plan, synthetic_packet &p)
{
    if (plan.kind == feed_kind::damaged && p.pid == SYNTHETIC_VIDEO_PID && p.tick % SLOW_PERIOD == DAMAGE_TICK)
        return false;
    if (p.pid != 0x1FFF)
        return true;
    std::uint16_t pid = 0;
    std::vector<bytes> sections = si_due(plan, p.tick, p.time, pid);
    if (!sections.empty()) {
        packet_fields f;
        f.pid = pid;
        f.payload_unit_start_indicator = true;
        f.continuity_counter = plan.cc[pid]++ & 0x0F;
        f.payload_bytes = bytes(1, '\0');  // pointer_field
        for (const bytes &s : sections)
            f.payload_bytes += s;
        p.packet = make_packet(f);
    }
    return true;
}

byte_source feed_source(feed_kind kind, const std::string &service, double seconds)
{
    auto plan = std::make_shared<feed_plan>();
    plan->kind = kind;
    plan->service = service;
    plan->utc_start = std::int64_t(std::time(nullptr));
    synthetic_options o;
    o.seconds = seconds;
    o.edit = [plan](synthetic_packet &p) { return edit_packet(*plan, p); };
    return synthetic_source(o);
}

bool kind_of(const char *word, feed_kind &kind)
{
    if (std::strcmp(word, "clean") == 0)
        kind = feed_kind::clean;
    else if (std::strcmp(word, "damaged") == 0)
        kind = feed_kind::damaged;
    else
        return false;
    return true;
}

struct live_feed {
    udp_sender sender;
    byte_source source;
    std::uint64_t datagrams = 0;
};

void sleep_until(const timespec &start, double seconds)
{
    timespec due = start;
    auto whole = std::time_t(seconds);
    due.tv_sec += whole;
    due.tv_nsec += long((seconds - double(whole)) * 1e9);
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// Every feed's next datagram at its time in the stream, until all end.
int send_all(std::vector<live_feed> &feeds)
{
    const double datagram_seconds =
        double(PACKETS_PER_DATAGRAM) * SYNTHETIC_PCR_PERIOD / SYNTHETIC_PACKETS_PER_TICK;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buffer[PACKETS_PER_DATAGRAM * TS_PACKET_SIZE];
    for (std::uint64_t k = 0;; ++k) {
        sleep_until(start, double(k) * datagram_seconds);
        bool any = false;
        for (live_feed &f : feeds) {
            std::size_t n = f.source(buffer, sizeof buffer);
            if (n == 0)
                continue;
            any = true;
            if (sendto(f.sender.fd, buffer, n, 0, reinterpret_cast<const sockaddr *>(&f.sender.destination),
                       f.sender.destination_size) == ssize_t(n))
                ++f.datagrams;
        }
        if (!any)
            break;
    }
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        std::printf("feed %zu datagrams %llu\n", i, static_cast<unsigned long long>(feeds[i].datagrams));
        udp_sender_close(feeds[i].sender);
    }
    return 0;
}

int usage()
{
    std::fputs("usage: page_feeds SECONDS [KIND ADDRESS PORT SERVICE]...\n"
               "       page_feeds --stdout SECONDS KIND SERVICE\n"
               "KIND: clean or damaged; SERVICE: at most 100 bytes\n",
               stderr);
    return 2;
}

int write_stdout(double seconds, feed_kind kind, const std::string &service)
{
    byte_source source = feed_source(kind, service, seconds);
    char buffer[65536];
    for (std::size_t n; (n = source(buffer, sizeof buffer)) != 0;)
        if (std::fwrite(buffer, 1, n, stdout) != n)
            return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    feed_kind kind{};
    if (argc == 5 && std::strcmp(argv[1], "--stdout") == 0)
        return kind_of(argv[3], kind) && std::strlen(argv[4]) <= SERVICE_NAME_MAX
                   ? write_stdout(std::atof(argv[2]), kind, argv[4])
                   : usage();
    if (argc < 2 || (argc - 2) % 4 != 0)
        return usage();
    const double seconds = std::atof(argv[1]);
    if (!(seconds > 0 && seconds <= 600))
        return usage();
    std::vector<live_feed> feeds;
    for (int i = 2; i < argc; i += 4) {
        live_feed f;
        int port = std::atoi(argv[i + 2]);
        if (!kind_of(argv[i], kind) || port <= 0 || port > 65535 || std::strlen(argv[i + 3]) > SERVICE_NAME_MAX)
            return usage();
        if (!udp_sender_open(f.sender, endpoint_of(argv[i + 1], std::uint16_t(port)))) {
            std::fprintf(stderr, "page_feeds: %s:%d: %s\n", argv[i + 1], port, std::strerror(errno));
            return 1;
        }
        f.source = feed_source(kind, argv[i + 3], seconds);
        feeds.push_back(std::move(f));
    }
    return send_all(feeds);
}
