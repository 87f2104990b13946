// Whole-program benchmark: runs each program on a large real stream and on
// random bytes, file on stdin and output to /dev/null, alternating with
// `cat` of the same file, and prints wall time, throughput, CPU time (user
// plus system) and its ratio to cat's, fastest against fastest. Then peak
// memory for a small, a large and a very large input (the large one written
// into the pipe again and again), and the run through a pipe from cat, by
// wall time. tscheck is measured four times: the text report, --json,
// --every 1 and --svg (the picture into WORK_DIR/bench.svg). tscheck's
// text report and --json are measured again on the large stream carried
// in a 1 GB pcap of an RTP feed (Ethernet, IPv4, UDP, RTP, 7 packets a
// datagram, nanosecond records) and in 192-byte M2TS packets, the capture
// also for its peak memory at 1 MB, 1 GB and 5 GB (the 1 GB capture's
// records written 5 times over after one file header, later each time);
// beside them the floor, a bare pcap_next_ex loop over the capture
// (bench/pcap_floor).
//
// Usage: tsbench BIN_DIR WORK_DIR STREAM.ts...
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int RUNS = 9;
constexpr std::uint64_t REAL_STREAM_BYTES = 200ull << 20;
constexpr std::uint64_t RANDOM_BYTES = 20ull << 20;
constexpr int HUGE_REPEATS = 25;  // the 200 MB stream 25 times: 5 GB, never on disk

// The capture and the M2TS file carry the large stream at one packet every
// 3 ms, 501 kbit/s, about the average rate of the corpus it repeats.
constexpr std::size_t TS_PACKET = 188;
constexpr std::int64_t PACKET_INTERVAL_NS = 3'000'000;
constexpr std::uint32_t ARRIVAL_TIME_STAMP_STEP = 81'000;  // 3 ms at 27 MHz
constexpr std::uint32_t ARRIVAL_TIME_STAMP_MASK = 0x3FFFFFFF;  // 30 bits, below copy_permission_indicator
constexpr std::size_t M2TS_PREFIX = 4;

constexpr std::uint64_t CAPTURE_BYTES = 1ull << 30;
constexpr int HUGE_CAPTURE_REPEATS = 5;  // the 1 GB capture's records 5 times: 5 GB, never on disk
constexpr std::size_t SMALL_CAPTURE_BYTES = 1u << 20;
constexpr unsigned PACKETS_PER_DATAGRAM = 7;
constexpr std::int64_t DATAGRAM_INTERVAL_NS = PACKET_INTERVAL_NS * PACKETS_PER_DATAGRAM;
constexpr std::uint32_t RTP_TIMESTAMP_STEP = 1890;  // 21 ms at 90 kHz
constexpr std::int64_t FIRST_TIME_NS = 1'700'000'000'000'000'000;  // November 2023

constexpr std::size_t PCAP_FILE_HEADER = 24;
constexpr std::size_t PCAP_RECORD_HEADER = 16;
constexpr std::size_t ETHERNET_HEADER = 14;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;
constexpr std::size_t RTP_HEADER = 12;
constexpr std::size_t RTP_PAYLOAD = PACKETS_PER_DATAGRAM * TS_PACKET;
constexpr std::size_t FRAME = ETHERNET_HEADER + IPV4_HEADER + UDP_HEADER + RTP_HEADER + RTP_PAYLOAD;
constexpr std::size_t RECORD = PCAP_RECORD_HEADER + FRAME;
constexpr std::size_t RTP_AT = PCAP_RECORD_HEADER + ETHERNET_HEADER + IPV4_HEADER + UDP_HEADER;
constexpr std::size_t PAYLOAD_AT = RTP_AT + RTP_HEADER;
constexpr std::uint32_t PCAP_MAGIC_NANOSECONDS = 0xA1B23C4D;
constexpr std::uint32_t SNAPLEN = 262144;
constexpr std::uint32_t LINKTYPE_ETHERNET = 1;
constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::uint16_t IPV4_DONT_FRAGMENT = 0x4000;
constexpr std::uint8_t RTP_VERSION_2 = 0x80;
constexpr std::uint8_t PAYLOAD_TYPE_MP2T = 33;

using command = std::vector<std::string>;

struct measure {
    double wall_s;
    double cpu_s;  // user plus system
    long peak_kib;
};

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "tsbench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        die(argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

measure reap(pid_t pid)
{
    int status;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        die("wait4");
    double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return measure{0, cpu, ru.ru_maxrss};
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// PROGRAM < file > /dev/null
measure run_file(const command &program, const std::string &file)
{
    int in = open(file.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0)
        die(file);
    double t0 = now();
    pid_t pid = spawn(program, in, out);
    measure m = reap(pid);
    m.wall_s = now() - t0;
    close(in);
    close(out);
    return m;
}

// cat file | PROGRAM > /dev/null, by wall time; memory of PROGRAM.
measure run_pipe(const command &program, const std::string &file)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe");
    int in = open(file.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    double t0 = now();
    pid_t cat = spawn({"cat"}, in, p[1]);
    close(p[1]);
    pid_t pid = spawn(program, p[0], out);
    close(p[0]);
    measure m = reap(pid);
    reap(cat);
    m.wall_s = now() - t0;
    close(in);
    close(out);
    return m;
}

// PROGRAM reading a pipe that this process writes, output to /dev/null.
struct fed_program {
    pid_t pid;
    int in;  // the pipe's end to write
    int out;
};

fed_program start_fed(const command &program)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe");
    int out = open("/dev/null", O_WRONLY);
    pid_t pid = spawn(program, p[0], out);
    close(p[0]);
    return fed_program{pid, p[1], out};
}

// Its VmHWM once everything is written, then the end of its input.
long finish_fed(const fed_program &f)
{
    long kib = 0;
    std::string status = "/proc/" + std::to_string(f.pid) + "/status";
    if (FILE *s = std::fopen(status.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, s))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
                break;
        std::fclose(s);
    }
    close(f.in);
    reap(f.pid);
    close(f.out);
    return kib;
}

// Peak resident memory (VmHWM) of PROGRAM fed the file through a pipe,
// repeats times over, read once the last byte is written. wait4's figure
// would include this process: a posix_spawn child starts in its memory, and
// exec keeps the peak.
long peak_kib(const command &program, const std::string &file, int repeats = 1)
{
    const fed_program fed = start_fed(program);
    for (int r = 0; r < repeats; ++r) {
        FILE *in = std::fopen(file.c_str(), "rb");
        if (!in)
            die(file);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
            for (std::size_t done = 0; done < n;) {
                ssize_t w = write(fed.in, buf + done, n - done);
                if (w <= 0)
                    die("write");
                done += std::size_t(w);
            }
        std::fclose(in);
    }
    return finish_fed(fed);
}

std::uint64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        die(path);
    return std::uint64_t(st.st_size);
}

void make_real_stream(const std::string &path, const std::vector<std::string> &sources)
{
    std::string all;
    for (const std::string &s : sources) {
        FILE *f = std::fopen(s.c_str(), "rb");
        if (!f)
            die(s);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            all.append(buf, n);
        std::fclose(f);
    }
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        die(path);
    for (std::uint64_t written = 0; written < REAL_STREAM_BYTES; written += all.size())
        std::fwrite(all.data(), 1, all.size(), out);
    std::fclose(out);
}

void make_random_stream(const std::string &path)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        die(path);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;  // xorshift64: the same bytes every run
    for (std::uint64_t i = 0; i < RANDOM_BYTES; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::fwrite(&x, 1, 8, out);
    }
    std::fclose(out);
}

void put16(unsigned char *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

void put32(unsigned char *p, std::uint32_t v)
{
    put16(p, std::uint16_t(v >> 16));
    put16(p + 2, std::uint16_t(v));
}

void put32_le(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

std::uint32_t get32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t get32_le(const unsigned char *p)
{
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// The fields of one feed: the same in every datagram.
struct feed_fields {
    std::array<unsigned char, 6> source_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // locally administered
    std::uint32_t source_ip = 0x0A000001;       // 10.0.0.1
    std::uint32_t destination_ip = 0xEF010101;  // 239.1.1.1
    std::uint16_t source_port = 4000;
    std::uint16_t destination_port = 1234;
    std::uint8_t ttl = 64;
    std::uint32_t ssrc = 0x12345678;
};

// What changes from record to record.
struct record_stamps {
    std::int64_t time_ns;
    std::uint16_t sequence_number;
    std::uint32_t timestamp;  // RTP, 90 kHz
};

// A record's bytes up to the RTP payload, stamps still zero: written once
// and copied into every record.
std::array<unsigned char, PAYLOAD_AT> record_template(const feed_fields &f)
{
    std::array<unsigned char, PAYLOAD_AT> r{};
    put32_le(&r[8], FRAME);  // captured length
    put32_le(&r[12], FRAME);  // original length
    unsigned char *eth = &r[PCAP_RECORD_HEADER];
    // The multicast MAC of the group: 01:00:5e and its low 23 bits.
    const unsigned char group_mac[6] = {0x01, 0x00, 0x5E, std::uint8_t(f.destination_ip >> 16 & 0x7F),
                                        std::uint8_t(f.destination_ip >> 8), std::uint8_t(f.destination_ip)};
    std::memcpy(eth, group_mac, 6);
    std::memcpy(eth + 6, f.source_mac.data(), 6);
    put16(eth + 12, ETHERTYPE_IPV4);
    unsigned char *ip = eth + ETHERNET_HEADER;
    ip[0] = 0x45;  // version 4, 5 words
    put16(ip + 2, std::uint16_t(FRAME - ETHERNET_HEADER));  // total length
    put16(ip + 6, IPV4_DONT_FRAGMENT);
    ip[8] = f.ttl;
    ip[9] = PROTOCOL_UDP;
    put32(ip + 12, f.source_ip);
    put32(ip + 16, f.destination_ip);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < IPV4_HEADER; i += 2)
        sum += std::uint32_t(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(ip + 10, std::uint16_t(~sum));
    unsigned char *udp = ip + IPV4_HEADER;
    put16(udp, f.source_port);
    put16(udp + 2, f.destination_port);
    put16(udp + 4, std::uint16_t(UDP_HEADER + RTP_HEADER + RTP_PAYLOAD));
    // UDP checksum 0: none, as IPv4 allows; it stays right when the stamps
    // are rewritten for the 5 GB.
    unsigned char *rtp = udp + UDP_HEADER;
    rtp[0] = RTP_VERSION_2;
    rtp[1] = PAYLOAD_TYPE_MP2T;
    put32(rtp + 8, f.ssrc);
    return r;
}

void set_stamps(unsigned char *record, const record_stamps &s)
{
    put32_le(record, std::uint32_t(s.time_ns / 1'000'000'000));
    put32_le(record + 4, std::uint32_t(s.time_ns % 1'000'000'000));
    put16(record + RTP_AT + 2, s.sequence_number);
    put32(record + RTP_AT + 4, s.timestamp);
}

record_stamps get_stamps(const unsigned char *record)
{
    return record_stamps{std::int64_t(get32_le(record)) * 1'000'000'000 + get32_le(record + 4),
                         std::uint16_t(record[RTP_AT + 2] << 8 | record[RTP_AT + 3]), get32(record + RTP_AT + 4)};
}

// Datagram k of the feed: its time and RTP header advance by one interval.
record_stamps stamps_of(std::uint64_t k)
{
    return record_stamps{FIRST_TIME_NS + std::int64_t(k) * DATAGRAM_INTERVAL_NS, std::uint16_t(k),
                         std::uint32_t(k * RTP_TIMESTAMP_STEP)};
}

std::array<unsigned char, PCAP_FILE_HEADER> pcap_file_header()
{
    std::array<unsigned char, PCAP_FILE_HEADER> h{};
    put32_le(&h[0], PCAP_MAGIC_NANOSECONDS);
    h[4] = 2;  // version 2.4, little-endian
    h[6] = 4;
    put32_le(&h[16], SNAPLEN);
    put32_le(&h[20], LINKTYPE_ETHERNET);
    return h;
}

// The next packet of the stream, from its start again after its last
// whole packet; false when it has none.
bool next_packet_cyclic(std::FILE *in, unsigned char *packet)
{
    if (std::fread(packet, 1, TS_PACKET, in) == TS_PACKET)
        return true;
    std::rewind(in);
    return std::fread(packet, 1, TS_PACKET, in) == TS_PACKET;
}

// records records of the feed of the stream's packets, one after the
// other and round again.
void make_capture(const std::string &path, const std::string &stream, std::uint64_t records)
{
    FILE *in = std::fopen(stream.c_str(), "rb");
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!in || !out)
        die(path);
    std::setvbuf(in, nullptr, _IOFBF, 1 << 20);
    std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
    const auto header = pcap_file_header();
    std::fwrite(header.data(), 1, header.size(), out);
    unsigned char record[RECORD];
    const auto head = record_template(feed_fields{});
    std::memcpy(record, head.data(), head.size());
    for (std::uint64_t k = 0; k < records; ++k) {
        set_stamps(record, stamps_of(k));
        for (unsigned j = 0; j < PACKETS_PER_DATAGRAM; ++j)
            if (!next_packet_cyclic(in, record + PAYLOAD_AT + j * TS_PACKET)) {
                std::fprintf(stderr, "tsbench: %s: not one whole packet\n", stream.c_str());
                std::exit(2);
            }
        std::fwrite(record, 1, RECORD, out);
    }
    std::fclose(in);
    if (std::fclose(out) != 0)
        die(path);
}

// The stream's packets behind a 4-byte prefix: copy_permission_indicator
// 0 and an arrival_time_stamp one packet interval on from the last,
// wrapping at 30 bits.
void make_m2ts(const std::string &path, const std::string &stream)
{
    FILE *in = std::fopen(stream.c_str(), "rb");
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!in || !out)
        die(path);
    std::setvbuf(in, nullptr, _IOFBF, 1 << 20);
    std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
    unsigned char packet[M2TS_PREFIX + TS_PACKET];
    std::uint32_t arrival_time_stamp = 0;
    while (std::fread(packet + M2TS_PREFIX, 1, TS_PACKET, in) == TS_PACKET) {
        put32(packet, arrival_time_stamp & ARRIVAL_TIME_STAMP_MASK);
        std::fwrite(packet, 1, sizeof packet, out);
        arrival_time_stamp += ARRIVAL_TIME_STAMP_STEP;
    }
    std::fclose(in);
    if (std::fclose(out) != 0)
        die(path);
}

void write_all(int fd, const unsigned char *data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0)
            die("write");
        done += std::size_t(w);
    }
}

// The capture's file header, then its records repeats times over, each
// time later by the whole capture and with the RTP sequence numbers and
// timestamps going on, so that the feed runs on without a seam.
void write_capture_repeated(int fd, const std::string &capture, int repeats)
{
    const std::uint64_t records = (file_size(capture) - PCAP_FILE_HEADER) / RECORD;
    constexpr std::size_t RECORDS_PER_READ = 48;
    static unsigned char buf[RECORDS_PER_READ * RECORD];
    for (int r = 0; r < repeats; ++r) {
        FILE *in = std::fopen(capture.c_str(), "rb");
        if (!in || std::fread(buf, 1, PCAP_FILE_HEADER, in) != PCAP_FILE_HEADER)
            die(capture);
        if (r == 0)
            write_all(fd, buf, PCAP_FILE_HEADER);
        const std::uint64_t k0 = std::uint64_t(r) * records;
        for (std::size_t n; (n = std::fread(buf, RECORD, RECORDS_PER_READ, in)) > 0;) {
            for (std::size_t i = 0; i < n; ++i) {
                unsigned char *record = buf + i * RECORD;
                const record_stamps was = get_stamps(record);
                const record_stamps shift = stamps_of(k0);
                set_stamps(record, record_stamps{was.time_ns + shift.time_ns - FIRST_TIME_NS,
                                                 std::uint16_t(was.sequence_number + shift.sequence_number),
                                                 was.timestamp + shift.timestamp});
            }
            write_all(fd, buf, n * RECORD);
        }
        std::fclose(in);
    }
}

// As peak_kib, for the capture repeats times over (write_capture_repeated).
long peak_kib_capture(const command &program, const std::string &capture, int repeats)
{
    const fed_program fed = start_fed(program);
    write_capture_repeated(fed.in, capture, repeats);
    return finish_fed(fed);
}

// Runs PROGRAM --json on the file, and dies unless it read the file as
// format, all of its packets, and exited 0 or 1 (clean or events): a
// program that reads nothing would be fast for nothing.
void expect_read_as(const command &program, const std::string &file, const char *format,
                    std::uint64_t packets)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe");
    int in = open(file.c_str(), O_RDONLY);
    if (in < 0)
        die(file);
    command json = program;
    json.push_back("--json");
    pid_t pid = spawn(json, in, p[1]);
    close(p[1]);
    close(in);
    // The head of the report is kept, the rest read to the end, so that
    // the program never writes to a closed pipe.
    char head[256] = "";
    std::size_t got = 0;
    char rest[4096];
    for (ssize_t n; (n = read(p[0], rest, sizeof rest)) > 0;) {
        std::size_t keep = std::min(std::size_t(n), sizeof head - 1 - got);
        std::memcpy(head + got, rest, keep);
        got += keep;
    }
    close(p[0]);
    int status;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    // The report's "input" object comes first; its fields in any order.
    char want_format[64], want_bytes[64], want_packets[64];
    std::snprintf(want_format, sizeof want_format, "\"format\": \"%s\"", format);
    std::snprintf(want_bytes, sizeof want_bytes, "\"bytes\": %llu,", (unsigned long long)file_size(file));
    std::snprintf(want_packets, sizeof want_packets, "\"packets\": %llu,", (unsigned long long)packets);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1 || !std::strstr(head, want_format) ||
        !std::strstr(head, want_bytes) || !std::strstr(head, want_packets)) {
        std::fprintf(stderr, "tsbench: %s did not read %s as expected (%s %s %s), exit status %d: %.200s\n",
                     program[0].c_str(), file.c_str(), want_format, want_bytes, want_packets,
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, head);
        std::exit(2);
    }
}

struct best {
    measure fastest{1e9, 1e9, 0};
    void add(const measure &m)
    {
        fastest.wall_s = std::min(fastest.wall_s, m.wall_s);
        fastest.cpu_s = std::min(fastest.cpu_s, m.cpu_s);
        fastest.peak_kib = std::max(fastest.peak_kib, m.peak_kib);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: tsbench BIN_DIR WORK_DIR STREAM.ts...\n");
        return 2;
    }
    std::string bin = argv[1], work = argv[2];
    std::vector<std::string> sources(argv + 3, argv + argc);
    const std::string real = work + "/bench-real.ts", random = work + "/bench-random.bin",
                      small = work + "/bench-1mb.ts";
    if (access(real.c_str(), R_OK) != 0)
        make_real_stream(real, sources);
    if (access(random.c_str(), R_OK) != 0)
        make_random_stream(random);
    if (access(small.c_str(), R_OK) != 0) {
        std::string cmd = "head -c 1048576 '" + real + "' > '" + small + "'";
        if (std::system(cmd.c_str()) != 0)
            die("head");
    }
    // The capture and the M2TS file of the large stream. Kept, as the
    // streams are: delete them after changing how they are made.
    const std::string capture = work + "/bench-rtp.pcap", small_capture = work + "/bench-rtp-1mb.pcap",
                      m2ts = work + "/bench-real.m2ts";
    const std::uint64_t capture_records = (CAPTURE_BYTES - PCAP_FILE_HEADER) / RECORD,
                        small_capture_records = (SMALL_CAPTURE_BYTES - PCAP_FILE_HEADER) / RECORD;
    if (access(capture.c_str(), R_OK) != 0)
        make_capture(capture, real, capture_records);
    if (access(small_capture.c_str(), R_OK) != 0)
        make_capture(small_capture, real, small_capture_records);
    if (access(m2ts.c_str(), R_OK) != 0)
        make_m2ts(m2ts, real);
    const std::string tscheck = bin + "/tscheck/tscheck";
    expect_read_as({tscheck}, small_capture, "pcap", small_capture_records * PACKETS_PER_DATAGRAM);
    expect_read_as({tscheck}, capture, "pcap", capture_records * PACKETS_PER_DATAGRAM);
    expect_read_as({tscheck}, m2ts, "ts192", file_size(m2ts) / (M2TS_PREFIX + TS_PACKET));
    const std::vector<std::pair<std::string, command>> programs = {
        {"stampscan", {bin + "/stampscan/stampscan"}},
        {"hdrlist", {bin + "/listers/hdrlist"}},
        {"hdrlistpos", {bin + "/listers/hdrlistpos"}},
        {"tscheck", {tscheck}},
        {"tscheck --json", {tscheck, "--json"}},
        {"tscheck --every 1", {tscheck, "--every", "1"}},
        {"tscheck --svg", {tscheck, "--svg", work + "/bench.svg"}}};
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"real", real}, {"random", random}};
    // Read only by tscheck: the filters know 188-byte packets alone.
    const std::vector<std::pair<std::string, command>> capture_programs = {
        {"tscheck", {tscheck}}, {"tscheck --json", {tscheck, "--json"}}};
    const std::vector<std::pair<std::string, std::string>> capture_inputs = {
        {"pcap", capture}, {"m2ts", m2ts}};

    std::printf("file on stdin, output to /dev/null; fastest of %d alternating runs\n", RUNS);
    std::printf("%-18s %-7s %9s %9s %10s %9s %9s %10s\n", "program", "input", "MB", "wall ms",
                "MB/s", "cpu ms", "cat cpu", "cpu ratio");
    auto cpu_row = [](const std::string &name, const command &path, const std::string &input_name,
                      const std::string &file) {
        double mb = double(file_size(file)) / 1e6;
        best prog, cat;
        for (int i = 0; i < RUNS; ++i) {
            cat.add(run_file({"cat"}, file));
            prog.add(run_file(path, file));
        }
        std::printf("%-18s %-7s %9.1f %9.1f %10.1f %9.1f %9.1f %10.2f\n", name.c_str(), input_name.c_str(),
                    mb, prog.fastest.wall_s * 1e3, mb / prog.fastest.wall_s, prog.fastest.cpu_s * 1e3,
                    cat.fastest.cpu_s * 1e3, prog.fastest.cpu_s / std::max(cat.fastest.cpu_s, 1e-4));
    };
    for (const auto &[input_name, file] : inputs)
        for (const auto &[name, path] : programs)
            cpu_row(name, path, input_name, file);
    for (const auto &[input_name, file] : capture_inputs)
        for (const auto &[name, path] : capture_programs)
            cpu_row(name, path, input_name, file);
    // The floor of a capture: libpcap reading its records and nothing more
    // (pcap_floor beside this program, whatever build is measured).
    const std::string self = argv[0];
    const std::string floor = self.substr(0, self.find_last_of('/') + 1) + "pcap_floor";
    cpu_row("pcap_next_ex floor", {floor}, "pcap", capture);

    std::printf("\npeak resident memory (VmHWM) against input size, KiB; 5 GB is the 200 MB\n"
                "stream %d times over into the pipe\n", HUGE_REPEATS);
    auto peaks = [&](const std::string &name, const command &path) {
        std::printf("%-18s 1 MB: %ld   200 MB: %ld   5 GB: %ld\n", name.c_str(), peak_kib(path, small),
                    peak_kib(path, real), peak_kib(path, real, HUGE_REPEATS));
    };
    for (const auto &[name, path] : programs)
        peaks(name, path);
    peaks("cat", {"cat"});

    std::printf("\npeak resident memory (VmHWM) of a capture, KiB; 5 GB is the 1 GB capture's\n"
                "records %d times over after one file header, each time later\n", HUGE_CAPTURE_REPEATS);
    auto capture_peaks = [&](const std::string &name, const command &path) {
        std::printf("%-18s 1 MB: %ld   1 GB: %ld   5 GB: %ld\n", name.c_str(), peak_kib(path, small_capture),
                    peak_kib(path, capture), peak_kib_capture(path, capture, HUGE_CAPTURE_REPEATS));
    };
    for (const auto &[name, path] : capture_programs)
        capture_peaks(name, path);

    std::printf("\ncat FILE | PROGRAM > /dev/null against cat FILE | cat > /dev/null; wall time\n");
    std::printf("%-18s %9s %9s %10s\n", "program", "wall ms", "cat ms", "ratio");
    for (const auto &[name, path] : programs) {
        best prog, cat;
        for (int i = 0; i < RUNS; ++i) {
            cat.add(run_pipe({"cat"}, real));
            prog.add(run_pipe(path, real));
        }
        std::printf("%-18s %9.1f %9.1f %10.2f\n", name.c_str(), prog.fastest.wall_s * 1e3,
                    cat.fastest.wall_s * 1e3, prog.fastest.wall_s / cat.fastest.wall_s);
    }
    return 0;
}
