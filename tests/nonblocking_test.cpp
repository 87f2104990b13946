// A pipe that a parent handed over in non-blocking mode, and system calls
// cut short by a signal, change nothing: the program waits until its
// standard input or output is ready and goes on, and the report is byte for
// byte the one from a file and a blocking pipe, with the same exit status.
#include "run_program.h"
#include "ts_build.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace {

struct program_case {
    std::string path;
    std::string name;
    std::vector<std::string> arguments;
};

void PrintTo(const program_case &c, std::ostream *os) { *os << c.name; }

const program_case PROGRAMS[] = {
    {STAMPSCAN, "stampscan", {}},
    {HDRLIST, "hdrlist", {}},
    {HDRLISTPOS, "hdrlistpos", {}},
    // Every event listed, for a report as long as the others'.
    {TSCHECK, "tscheck", {"--events", "1000000"}},
};

// A packet with a PCR, a packet that starts a PES header with PTS and DTS,
// and a few bytes of garbage: a line of every kind from every program.
bytes busy_unit(int i)
{
    const bytes pcr = pcr_packet({.base = 90000 + 3600 * std::uint64_t(i), .continuity_counter = std::uint8_t(i & 0xF)});
    packet_fields pes;
    pes.pid = 0x101;
    pes.payload_unit_start_indicator = true;
    pes.continuity_counter = std::uint8_t(i & 0xF);
    pes_fields stamps;
    stamps.pts = 903600 + 3600 * std::uint64_t(i);
    stamps.dts = 900000 + 3600 * std::uint64_t(i);
    pes.payload_bytes = pes_header(stamps);
    return pcr + make_packet(pes) + "garbage";
}

// The real streams, damaged ones among them, then crafted packets: about
// 9 MB, for reports of 2 to 3 MB, far more than a pipe holds (64 KiB).
const bytes &test_input()
{
    static const bytes input = [] {
        bytes b;
        for (const char *path :
             {"samples/sample.ts", "tests/streams/two-programs.ts", "tests/streams/damaged-cut.ts",
              "tests/streams/cbr-nulls.ts", "tests/streams/damaged-garbage.ts",
              "tests/streams/wrap-33-bit.ts", "tests/streams/damaged-false-sync.ts"})
            b += read_file(std::string(TSPEEK_SOURCE_DIR) + "/" + path);
        for (int i = 0; i < 22000; ++i)
            b += busy_unit(i);
        return b;
    }();
    return input;
}

// Input pieces: single bytes, around a packet, and more than a pipe holds.
const std::vector<std::size_t> PIECE_SIZES = {1, 187, 189, 4096, 65536, 150000};

struct connection_case {
    const char *name;
    bool late_pieces;         // input through a pipe, late and in pieces; else a file
    bool nonblocking_stdin;
    bool slow_reader;         // output read in small pieces, with pauses
    bool nonblocking_stdout;
    bool interrupted;         // SIGUSR1 again and again, to a handler that does nothing
};

const connection_case CONNECTIONS[] = {
    {"nonblocking_stdout_read_slowly", false, false, true, true, false},
    {"nonblocking_stdin_written_late", true, true, false, false, false},
    {"both_nonblocking", true, true, true, true, false},
    {"blocking_and_interrupted", true, false, true, false, true},
    {"nonblocking_and_interrupted", true, true, true, true, true},
};

void PrintTo(const connection_case &c, std::ostream *os) { *os << c.name; }

std::size_t first_difference(const std::string &a, const std::string &b)
{
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

class nonblocking : public testing::TestWithParam<std::tuple<program_case, connection_case>> {};

TEST_P(nonblocking, same_report_as_blocking)
{
    const auto &[program, c] = GetParam();
    const bytes &input = test_input();
    run_options file;
    file.from_file = true;
    file.arguments = program.arguments;
    const run_result expected = run_program(program.path, input, file);
    ASSERT_GT(expected.out.size(), std::size_t(1) << 20);
    ASSERT_EQ(expected.err, "");
    ASSERT_EQ(expected.status, 1);

    run_options o;
    o.arguments = program.arguments;
    if (c.late_pieces) {
        o.chunk_sizes = PIECE_SIZES;
        o.piece_pause_us = 200;
    } else {
        o.from_file = true;
    }
    o.nonblocking_stdin = c.nonblocking_stdin;
    if (c.slow_reader) {
        o.read_size = 8192;
        o.read_pause_us = 100;
    }
    o.nonblocking_stdout = c.nonblocking_stdout;
    const std::string signal_log =
        testing::TempDir() + "tspeek-signals-" + std::to_string(getpid());
    if (c.interrupted) {
        o.interrupt_signal = SIGUSR1;
        o.environment = {std::string("LD_PRELOAD=") + TSPEEK_INTERRUPT_HANDLER,
                         "TSPEEK_SIGNAL_LOG=" + signal_log};
#ifdef TSPEEK_SANITIZED
        // The preloaded handler comes before the sanitizer runtime.
        o.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    }
    const run_result r = run_program(program.path, input, o);

    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out.size(), expected.out.size());
    EXPECT_TRUE(r.out == expected.out)
        << "first difference at output byte " << first_difference(r.out, expected.out);
    if (c.interrupted) {
        long signals_taken = 0;
        std::ifstream log(signal_log);
        EXPECT_TRUE(log >> signals_taken) << "no count from the preloaded handler";
        EXPECT_GT(signals_taken, 0);
        unlink(signal_log.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(programs, nonblocking,
                         testing::Combine(testing::ValuesIn(PROGRAMS), testing::ValuesIn(CONNECTIONS)),
                         [](const auto &i) {
                             return std::get<0>(i.param).name + "_" + std::get<1>(i.param).name;
                         });

}  // namespace
