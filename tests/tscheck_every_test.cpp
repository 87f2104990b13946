// tscheck --every: a report per period of stream time. Each event counts in
// exactly one period, the periods add up to the totals, a fault shows in
// the period of its stream time, and the lines come while the input is
// still open.
#include "run_program.h"
#include "fault_table.h"
#include "synthetic_stream.h"
#include "ts_build.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const std::string SOURCE_DIR = TSPEEK_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

using counts = std::map<std::string, std::uint64_t>;

// The counts of the object that follows "key": {...} in a line of our own
// JSON: flat, names in quotes, whole numbers.
counts counts_after(const std::string &line, const std::string &key)
{
    counts c;
    std::size_t at = line.find("\"" + key + "\": {");
    if (at == std::string::npos)
        return c;
    std::size_t end = line.find('}', at);
    std::istringstream in(line.substr(at + key.size() + 5, end - at - key.size() - 5));
    std::string item;
    while (std::getline(in, item, ',')) {
        std::size_t q1 = item.find('"'), q2 = item.find('"', q1 + 1), colon = item.find(':', q2);
        c[item.substr(q1 + 1, q2 - q1 - 1)] = std::stoull(item.substr(colon + 1));
    }
    return c;
}

// A number or null after "key": in a line; NAN for null.
double number_after(const std::string &line, const std::string &key)
{
    std::size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return NAN;
    std::string rest = line.substr(at + key.size() + 4);
    return rest.rfind("null", 0) == 0 ? NAN : std::stod(rest);
}

void add_to(counts &sum, const counts &c)
{
    for (const auto &[name, n] : c)
        sum[name] += n;
}

struct every_case {
    std::string name;
    bytes stream;
};

void PrintTo(const every_case &c, std::ostream *os) { *os << c.name; }

std::vector<every_case> every_cases()
{
    std::vector<every_case> cases;
    for (const char *name : {"samples/sample.ts", "tests/streams/mpeg2-mp2.ts", "tests/streams/audio-only.ts",
                             "tests/streams/two-programs.ts", "tests/streams/cbr-nulls.ts",
                             "tests/streams/wrap-33-bit.ts", "tests/streams/damaged-garbage.ts",
                             "tests/streams/damaged-cut.ts", "tests/streams/damaged-deleted.ts",
                             "tests/streams/damaged-false-sync.ts"})
        cases.push_back({name, read_file(SOURCE_DIR + "/" + name)});
    synthetic_options faults;
    faults.seconds = 6;
    faults.edit = [](synthetic_packet &p) {
        if (p.pid == SYNTHETIC_VIDEO_PID && p.tick % 17 == 3)
            return false;  // a lost packet now and then
        return true;
    };
    cases.push_back({"synthetic with lost packets", synthetic_stream(faults)});
    return cases;
}

class every_sums : public testing::TestWithParam<every_case> {};

TEST_P(every_sums, periods_add_up_to_the_totals)
{
    const double seconds = 0.5;
    run_result r = tscheck_from_file(GetParam().stream, {"--every", "0.5", "--json"});
    run_result plain = tscheck_from_file(GetParam().stream, {"--json"});
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    const std::string &final_report = lines.back();
    counts totals = counts_after(final_report, "checks");
    EXPECT_EQ(totals, counts_after(plain.out, "checks"));

    counts sum;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_EQ(lines[i].rfind("{\"period\": ", 0), 0u);
        add_to(sum, counts_after(lines[i], "checks"));
        EXPECT_EQ(counts_after(lines[i], "totals"), sum) << "totals so far";
        EXPECT_EQ(number_after(lines[i], "offset_from"), double(offset)) << "periods follow on";
        offset = std::uint64_t(number_after(lines[i], "offset_to"));
    }
    EXPECT_EQ(sum, totals);
    EXPECT_EQ(double(offset), number_after(final_report, "bytes"));

    // One period per half second of stream time, and the last, partial one.
    double duration_ms = number_after(final_report, "duration_ms");
    std::size_t periods = lines.size() - 1;
    if (std::isnan(duration_ms))
        EXPECT_EQ(periods, 1u);
    else
        EXPECT_EQ(periods, std::size_t(std::floor(duration_ms / (seconds * 1000))) + 1);
}

INSTANTIATE_TEST_SUITE_P(streams, every_sums, testing::ValuesIn(every_cases()), [](const auto &i) {
    return test_name_of(i.param.name.substr(i.param.name.rfind('/') + 1));
});

// A packet lost in a constant-rate stream, as a multiplexer that fills the
// gap with a null packet shows it: the byte offsets of the PCRs stay even.
bool lost_to_null(synthetic_packet &p)
{
    p.packet[1] = char((p.packet[1] & 0xE0) | 0x1F);
    p.packet[2] = char(0xFF);
    return true;
}

// A fault at a known stream time shows in the period that holds it, and only
// there; the first period, from before the first PCR, has no start time.
struct fault_case {
    const char *name;
    const char *check;
    std::function<bool(synthetic_packet &)> edit;
    std::size_t period;  // the one-second period the fault falls in
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

const fault_case FAULTS[] = {
    {"audio packet lost at 5.48 s", "Continuity_count_error",
     [](synthetic_packet &p) { return p.pid == SYNTHETIC_AUDIO_PID && p.tick == 137 ? lost_to_null(p) : true; },
     5},
    {"transport_error_indicator at 2.20 s", "Transport_error",
     [](synthetic_packet &p) {
         if (p.pid == SYNTHETIC_AUDIO_PID && p.tick == 57)
             p.packet[1] = char(p.packet[1] | 0x80);
         return true;
     },
     2},
    {"no PAT from 7.2 s to 8.0 s", "PAT_error",
     [](synthetic_packet &p) { return p.pid == 0 && p.time > 7.1 && p.time < 8.1 ? lost_to_null(p) : true; },
     7},  // seen at 7.7 s, when the limit passed, not when the PAT came back
    {"PCR gap of 80 ms at 3.0 s", "PCR_repetition_error",
     [](synthetic_packet &p) {
         if (p.pid == SYNTHETIC_VIDEO_PID && p.tick == 75)
             p.packet[5] = char(p.packet[5] & ~0x10);  // PCR_flag off, the packet stays
         return true;
     },
     3},
};

class every_faults : public testing::TestWithParam<fault_case> {};

TEST_P(every_faults, show_in_their_period_only)
{
    synthetic_options o;
    o.seconds = 10;
    o.edit = GetParam().edit;
    bytes stream = synthetic_stream(o);
    run_result r = tscheck_from_file(stream, {"--every", "1", "--json"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u) << "ten whole periods, a partial one, the report";
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        counts c = counts_after(lines[i], "checks");
        EXPECT_EQ(c[GetParam().check], i == GetParam().period ? 1u : 0u);
        EXPECT_EQ(number_after(lines[i], "from_ms"), i < 10 ? double(i) * 1000 : 10000.0);
    }
}

INSTANTIATE_TEST_SUITE_P(faults, every_faults, testing::ValuesIn(FAULTS), [](const auto &i) {
    return std::string(i.param.check);
});

TEST(every, text_lines_name_the_checks_with_events)
{
    synthetic_options o;
    o.seconds = 3;
    o.edit = [](synthetic_packet &p) { return p.pid == SYNTHETIC_AUDIO_PID && p.tick == 37 ? lost_to_null(p) : true; };
    run_result r = tscheck_from_file(synthetic_stream(o), {"--every", "1"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "0:00:00.000-0:00:01.000  no events");
    EXPECT_EQ(lines[1], "0:00:01.000-0:00:02.000  Continuity_count_error 1 (0x0101)");
    // A stream without SI: its SDT and EIT are missing from the start, and
    // stay so.
    EXPECT_EQ(lines[2], "0:00:02.000-0:00:03.000  SDT_actual_error 1 (0x0011)  EIT_actual_error 2 (0x0012)"
                        "  ongoing SDT_actual_error EIT_actual_error");
    EXPECT_EQ(lines[3], "0:00:03.000-0:00:03.000  no events  ongoing SDT_actual_error EIT_actual_error");
    EXPECT_EQ(lines[4].rfind("input      ", 0), 0u) << "then the usual report";
}

TEST(every, rejects_periods_below_a_tenth_of_a_second)
{
    for (const char *bad : {"0.09", "0", "-1", "x", "1s", ""}) {
        run_result r = tscheck_from_file("", {"--every", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one usage line for " << bad;
    }
    EXPECT_EQ(tscheck_from_file("", {"--every", "0.1"}).status, 0);
}

// A running tscheck with its standard input and output as pipes held here.
struct live_program {
    pid_t pid;
    int input, output;
};

live_program start_live(const std::vector<std::string> &arguments)
{
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> argv{const_cast<char *>(TSCHECK.c_str())};
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, TSCHECK.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    return live_program{pid, in[1], out[0]};
}

void write_all(int fd, const bytes &data)
{
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += std::size_t(n);
    }
}

// Reads until the output holds at least lines lines, or nothing has come
// for timeout_ms.
std::string read_lines(int fd, std::size_t lines, int timeout_ms)
{
    std::string got;
    char buf[4096];
    while (std::size_t(std::count(got.begin(), got.end(), '\n')) < lines) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

int finish_live(live_program &p, std::string &rest)
{
    close(p.input);
    rest += read_lines(p.output, SIZE_MAX, 30000);
    close(p.output);
    int status = 0;
    waitpid(p.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(every, lines_come_while_the_input_is_open)
{
    synthetic_options o;
    o.seconds = 6;
    bytes stream = synthetic_stream(o);
    std::size_t half = stream.size() / 2 / 188 * 188;  // about three seconds

    live_program p = start_live({"--every", "1"});
    // In pieces, as a feed brings them.
    for (std::size_t at = 0; at < half; at += 1000)
        write_all(p.input, stream.substr(at, std::min<std::size_t>(1000, half - at)));
    std::string early = read_lines(p.output, 2, 30000);
    std::string from_file = tscheck_from_file(stream, {"--every", "1"}).out;
    EXPECT_GE(std::count(early.begin(), early.end(), '\n'), 2) << "the first periods arrive before the input ends";
    EXPECT_EQ(early, from_file.substr(0, early.size()));
    EXPECT_EQ(early.rfind("0:00:00.000-0:00:01.000  no events\n0:00:01.000-0:00:02.000  no events\n", 0), 0u);
    write_all(p.input, stream.substr(half));
    std::string rest = early;
    EXPECT_EQ(finish_live(p, rest), 0);
    EXPECT_EQ(rest, from_file) << "the same as from a file";
}

TEST(every, says_when_there_is_no_clock)
{
    // Packets without any PCR, and then a feed that stalls: a watcher still
    // hears within ten seconds why no period closes.
    live_program p = start_live({"--every", "1", "--json"});
    for (std::uint8_t cc = 0; cc < 3; ++cc) {
        packet_fields f;
        f.pid = 0x0100;
        f.continuity_counter = cc;
        write_all(p.input, make_packet(f));
    }
    std::string notice = read_lines(p.output, 1, 15000);
    EXPECT_EQ(notice, "{\"no_clock\": {\"offset\": 564, \"reason\": \"no continuous PCR yet\"}}\n");
    std::string rest;
    EXPECT_EQ(finish_live(p, rest), 0);
    EXPECT_EQ(rest.rfind("{\"period\": {\"from_ms\": null, \"to_ms\": null, \"offset_from\": 0, \"offset_to\": 564}", 0), 0u)
        << rest;
}

// Nothing grows with the number of periods: a day of stream time takes the
// memory of a minute.
long peak_kib_for(double seconds)
{
    synthetic_options o;
    o.seconds = seconds;
    run_options r;
    r.arguments = {"--every", "1", "--json"};
    r.source = synthetic_source(o);
    std::uint64_t lines = 0;
    r.sink = [&](const char *data, std::size_t size) { lines += std::uint64_t(std::count(data, data + size, '\n')); };
    run_result result = run_program(TSCHECK, "", r);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(lines, std::uint64_t(seconds) + 2) << "a line a second, the partial one, the report";
    return result.peak_kib;
}

TEST(every, memory_is_flat_over_a_day)
{
#ifdef TSPEEK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime allocates and maps memory of its own";
#endif
    long minute = peak_kib_for(60);
    long day = peak_kib_for(24 * 3600);
    EXPECT_GT(minute, 0);
    // A day writes enough lines to fill the 128 KiB output buffer, a
    // minute does not; anything kept per period would be far more.
    EXPECT_LE(day, minute + 128 + 96) << "peak memory grew with the periods";
    EXPECT_LT(day, 16 * 1024);
}

}  // namespace

namespace {

TEST(every, a_reader_that_goes_away_ends_it_quietly)
{
    // As the other programs: SIGPIPE, no message.
    synthetic_options o;
    o.seconds = 600;
    run_options r;
    r.arguments = {"--every", "0.1", "--json"};
    r.source = synthetic_source(o);
    r.close_stdout_after = 1;
    run_result result = run_program(TSCHECK, "", r);
    EXPECT_EQ(result.term_signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
}

}  // namespace

// ffmpeg's minute of audio whose PMT stops after 20 s: the PMT_error is in
// the period where the PMT stopped, and ongoing in every period after it and
// at the end, not only counted when the input ends.
TEST(every, a_pmt_that_stops_is_ongoing_from_the_period_it_stopped_in)
{
    constexpr std::uint16_t PMT = 0x1000, AUDIO = 0x0100;
    bytes stream = read_source_file(TSPEEK_SOURCE_DIR, "tests/streams/long/audio-60s.ts");
    ASSERT_GT(leave_out_packets(stream, PMT, AUDIO, 20000, 1e9), 0u);
    run_result r = tscheck_from_file(stream, {"--every", "10"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) {
        bool pmt_event = lines[i].find("PMT_error 1 (0x1000)") != std::string::npos;
        std::size_t ongoing = lines[i].find("  ongoing ");
        bool pmt_ongoing = ongoing != std::string::npos && lines[i].find("PMT_error", ongoing) != std::string::npos;
        EXPECT_EQ(pmt_event, i == 2) << lines[i];
        EXPECT_EQ(pmt_ongoing, i >= 2) << lines[i];
    }
    EXPECT_NE(r.out.find("\n1.5   PMT_error                                1  "), std::string::npos);
    EXPECT_NE(r.out.find("  0x1000  PMT_error  "), std::string::npos) << "ongoing at the end";
}
