// tscheck ended by a signal, in each mode (TS on standard input, a capture
// on standard input, --udp), at random moments from its start on, with a
// reader that reads and one that takes nothing: the report of what was
// read within a second, or status 2 and one line when the reader kept it
// from going out. SIGHUP is ignored with one line. Datagrams still queued
// in the socket at the stop are counted. Every wait is bounded.
#include "json_counts.h"
#include "net_build.h"
#include "run_program.h"
#include "udp_send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

const std::string SOURCE = TSPEEK_SOURCE_DIR;
const std::string SAMPLE = read_file(SOURCE + "/samples/sample.ts");
constexpr std::size_t UDP_FRAME_HEADERS = 14 + 20 + 8;

// From the signal to the exit: the second tscheck promises, and room for
// a loaded machine or a sanitizer build.
constexpr auto EXIT_BOUND = std::chrono::milliseconds(2500);

std::uint16_t port_for(int test) { return std::uint16_t(21000 + (getpid() % 2000) * 16 + test); }

enum mode : std::uint8_t { MODE_TS, MODE_CAPTURE, MODE_UDP };
const char *const MODE_NAMES[] = {"TS on standard input", "capture on standard input", "--udp"};

std::vector<capture_record> sample_feed()
{
    feed_fields f;
    f.interval_ns = 1000000;
    f.udp.destination = "127.0.0.1:5000";
    return feed_records(SAMPLE, f);
}

// The signal's bit in a /proc status mask line.
bool caught(pid_t pid, int signal)
{
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return false;
    char line[256];
    unsigned long long mask = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "SigCgt: %llx", &mask) == 1)
            break;
    std::fclose(f);
    return (mask >> (signal - 1)) & 1;
}

struct running {
    pid_t pid = -1;
    int in = -1;   // its standard input, ours to write (-1 for --udp)
    int out = -1;  // its standard output, ours to read
    std::string err_path;
};

// Started, and back once its handlers are in place: from then on it is
// "started" for a signal.
running start(const std::vector<std::string> &arguments, bool with_input)
{
    running r;
    int in[2] = {-1, -1}, out[2];
    if (with_input && pipe(in) != 0)
        std::abort();
    if (pipe(out) != 0)
        std::abort();
    fcntl(out[0], F_SETPIPE_SZ, 4096);  // the smallest pipe: a reader that stalls is felt at once
    char err_template[] = "/tmp/tscheck-signal-err-XXXXXX";
    int err = mkstemp(err_template);
    r.err_path = err_template;
    std::vector<std::string> copy = arguments;
    std::string program = TSCHECK;
    std::vector<char *> argv{program.data()};
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        dup2(with_input ? in[0] : open("/dev/null", O_RDONLY), 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (with_input)
        close(in[0]);
    close(out[1]);
    close(err);
    r.in = in[1];
    r.out = out[0];
    for (int i = 0; i < 500 && !caught(r.pid, SIGTERM); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r;
}

// A probe on port is ready for datagrams: at most 5 s.
void wait_until_bound(std::uint16_t port)
{
    for (int i = 0; i < 500 && !udp_port_bound(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct ended {
    int status = -1;
    std::string out, err;
    clock_type::duration after_signal{};
};

// Its output, read as it comes by a thread of its own (a reader that
// reads), or only once it has ended (a reader that stalls).
struct output_reader {
    std::string out;
    std::thread thread;
};

void start_reading(running &r, output_reader &o)
{
    int fd = r.out;
    std::string *out = &o.out;
    o.thread = std::thread([fd, out] {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            out->append(buf, std::size_t(n));
    });
}

// Waits at most 10 s for it to end, then kills it; the rest of its output.
ended wait_for(running &r, output_reader *reading, clock_type::time_point signalled)
{
    ended e;
    int status = 0;
    auto give_up = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
        if (waitpid(r.pid, &status, WNOHANG) == r.pid)
            break;
        if (clock_type::now() > give_up) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, &status, 0);
            ADD_FAILURE() << "tscheck did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    e.after_signal = clock_type::now() - signalled;
    if (reading) {
        reading->thread.join();
        e.out = reading->out;
    } else {
        char buf[4096];
        for (ssize_t n; (n = read(r.out, buf, sizeof buf)) > 0;)
            e.out.append(buf, std::size_t(n));
    }
    close(r.out);
    if (r.in >= 0)
        close(r.in);
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.err = read_file(r.err_path);
    unlink(r.err_path.c_str());
    return e;
}

// A write to a probe that has ended fails with EPIPE, not SIGPIPE.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// The input of a mode: written whole (by a thread: more than a pipe holds),
// the pipe then kept open, as a live source that has gone quiet.
std::thread feed(running &r, mode m, std::uint16_t port)
{
    if (m == MODE_UDP) {
        std::vector<datagram> datagrams;
        for (const capture_record &c : sample_feed())
            datagrams.emplace_back(c.frame.begin() + UDP_FRAME_HEADERS, c.frame.end());
        udp_sender sender;
        if (!udp_sender_open(sender, endpoint_of("127.0.0.1", port)))
            std::abort();
        udp_send_list(sender, datagrams);
        udp_sender_close(sender);
        return std::thread();
    }
    std::string bytes = m == MODE_TS ? SAMPLE : [] {
        std::vector<unsigned char> pcap = pcap_file({}, sample_feed());
        return std::string(pcap.begin(), pcap.end());
    }();
    int fd = r.in;
    return std::thread([fd, bytes] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;  // it has ended
            done += std::size_t(n);
        }
    });
}

// The last JSON object is the whole report.
bool whole_report(const std::string &out)
{
    std::size_t report = out.rfind("{\"input\"");
    return report != std::string::npos && out.find("\"events_not_listed\"", report) != std::string::npos &&
           out.size() >= 2 && out.compare(out.size() - 2, 2, "}\n") == 0;
}

// A window in which the sample has been read, or not yet, or halfway.
std::vector<std::string> arguments_of(mode m, std::uint16_t port)
{
    std::vector<std::string> a = {"--json", "--every", "0.1"};
    if (m == MODE_UDP)
        a.insert(a.end(), {"--udp", "127.0.0.1:" + std::to_string(port)});
    return a;
}

struct stop_case {
    int signal;
    bool reading;
};

TEST(tscheck_signal, each_signal_in_each_mode_at_random_moments)
{
    const stop_case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}, {SIGINT, false}};
    std::random_device device;
    unsigned seed = device();
    std::mt19937 random(seed);
    std::printf("seed %u\n", seed);
    int test = 0;
    for (mode m : {MODE_TS, MODE_CAPTURE, MODE_UDP}) {
        for (const stop_case &c : cases) {
            for (int round = 0; round < 3; ++round) {
                std::uint16_t port = port_for(test++ % 16);
                // 0 to 60 ms after the start: before, while and after the
                // input is read (in the last round, after it for sure).
                int delay_ms = round == 2 ? 300 : int(random() % 61);
                SCOPED_TRACE(std::string(MODE_NAMES[m]) + ", " + strsignal(c.signal) +
                             (c.reading ? ", reader reads" : ", reader stalls") + ", after " +
                             std::to_string(delay_ms) + " ms");
                running r = start(arguments_of(m, port), m != MODE_UDP);
                output_reader reader;
                if (c.reading)
                    start_reading(r, reader);
                if (m == MODE_UDP)
                    wait_until_bound(port);
                std::thread writer = feed(r, m, port);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                auto signalled = clock_type::now();
                kill(r.pid, c.signal);
                ended e = wait_for(r, c.reading ? &reader : nullptr, signalled);
                if (writer.joinable())
                    writer.join();
                EXPECT_LT(e.after_signal, EXIT_BOUND);
                if (e.status == 2 && e.err.find("the report is cut") != std::string::npos) {
                    EXPECT_FALSE(c.reading) << e.err;
                    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
                    continue;
                }
                EXPECT_TRUE(whole_report(e.out)) << e.out.substr(e.out.size() > 300 ? e.out.size() - 300 : 0);
                bool nothing_ts = e.err == "tscheck: no TS datagrams received\n" ||
                                  e.err == "tscheck: no UDP flow of TS packets in the capture\n";
                if (nothing_ts)
                    EXPECT_EQ(e.status, 2);
                else
                    EXPECT_TRUE(e.status == 0 || e.status == 1) << e.status << " " << e.err;
                if (round == 2) {
                    EXPECT_EQ(json_value(e.out.substr(e.out.rfind("{\"input\"")), "packets").value_or(""), "511");
                    EXPECT_EQ(e.status, 1) << e.err;  // the sample's own PCR events
                }
            }
        }
    }
}

TEST(tscheck_signal, a_reader_that_takes_nothing_cuts_the_report_within_a_second)
{
    // The sample read, its period lines more than the pipe holds: the
    // probe waits on its output when the signal comes.
    running r = start(arguments_of(MODE_TS, 0), true);
    std::thread writer = feed(r, MODE_TS, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto signalled = clock_type::now();
    kill(r.pid, SIGTERM);
    ended e = wait_for(r, nullptr, signalled);
    writer.join();
    EXPECT_LT(e.after_signal, EXIT_BOUND);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err, "tscheck: write error: standard output still blocked 0.9 s after the stop: the report is cut\n");
}

TEST(tscheck_signal, sighup_is_ignored_with_one_line)
{
    for (mode m : {MODE_TS, MODE_UDP}) {
        SCOPED_TRACE(MODE_NAMES[m]);
        std::uint16_t port = port_for(15);
        running r = start(arguments_of(m, port), m != MODE_UDP);
        output_reader reader;
        start_reading(r, reader);
        if (m == MODE_UDP)
            wait_until_bound(port);
        kill(r.pid, SIGHUP);
        std::thread writer = feed(r, m, port);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto signalled = clock_type::now();
        kill(r.pid, SIGTERM);
        ended e = wait_for(r, &reader, signalled);
        if (writer.joinable())
            writer.join();
        EXPECT_EQ(e.err, "tscheck: SIGHUP ignored: there is no feed list to reload\n");
        EXPECT_TRUE(whole_report(e.out));
        EXPECT_EQ(json_value(e.out.substr(e.out.rfind("{\"input\"")), "packets").value_or(""), "511");
        EXPECT_EQ(e.status, 1);
    }
}

TEST(tscheck_signal, datagrams_queued_at_the_stop_are_counted)
{
    // The probe held (as a slow standard output would hold it) while the
    // feed comes, then stopped: what waits in its socket is read before
    // the report.
    std::uint16_t port = port_for(14);
    running r = start({"--json", "--udp", "127.0.0.1:" + std::to_string(port)}, false);
    output_reader reader;
    start_reading(r, reader);
    wait_until_bound(port);
    kill(r.pid, SIGSTOP);
    std::vector<datagram> datagrams;
    for (int k = 0; k < 20; ++k)
        for (const capture_record &c : sample_feed())
            datagrams.emplace_back(c.frame.begin() + UDP_FRAME_HEADERS, c.frame.end());
    udp_sender sender;
    ASSERT_TRUE(udp_sender_open(sender, endpoint_of("127.0.0.1", port)));
    ASSERT_EQ(udp_send_list(sender, datagrams), datagrams.size());
    udp_sender_close(sender);
    kill(r.pid, SIGTERM);
    auto signalled = clock_type::now();
    kill(r.pid, SIGCONT);
    ended e = wait_for(r, &reader, signalled);
    std::uint64_t received = std::stoull(json_value(e.out, "datagrams").value_or("0"));
    std::uint64_t drops = std::stoull(json_value(e.out, "receive_drops").value_or("0"));
    EXPECT_GT(received, 0u);
    EXPECT_EQ(received + drops, datagrams.size()) << e.err;
    EXPECT_EQ(e.status, 1);
}

}  // namespace
