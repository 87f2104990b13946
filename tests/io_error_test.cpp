// A read error on standard input or a failed write to standard output is
// never taken for a normal end of input.
#include "run_program.h"
#include "ts_build.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

struct program_case {
    std::string path;
    std::string name;
};

void PrintTo(const program_case &c, std::ostream *os) { *os << c.name; }

const program_case PROGRAMS[] = {
    {STAMPSCAN, "stampscan"}, {HDRLIST, "hdrlist"}, {HDRLISTPOS, "hdrlistpos"}};

// A packet that every program reports: a PCR, so stampscan prints a line too.
bytes reported_packet() { return pcr_packet({.base = 90000}); }

class io_errors : public testing::TestWithParam<program_case> {};

TEST_P(io_errors, full_disk_is_a_write_error)
{
    run_options o;
    o.from_file = true;
    o.stdout_path = "/dev/full";
    run_result r = run_program(GetParam().path, repeat(reported_packet(), 10), o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, GetParam().name + ": write error: No space left on device\n");
}

// Endless input into a full disk: the program must notice at once rather
// than read on for ever. Both packets and garbage (dots only) are tried.
TEST_P(io_errors, full_disk_stops_an_endless_input)
{
    for (const bytes &unit : {reported_packet(), bytes(4096, '\0')}) {
        run_options o;
        o.stdout_path = "/dev/full";
        o.source = endless(unit);
        o.input_limit = std::uint64_t(1) << 30;  // the program failed to stop
        run_result r = run_program(GetParam().path, "", o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, GetParam().name + ": write error: No space left on device\n");
        // A full stdio buffer of output is all it may take to notice.
        EXPECT_LT(r.bytes_written, std::uint64_t(64) << 20);
    }
}

// A non-blocking input waited on between the failed write and the check
// that notices it leaves the message alone. Packets come one at a time, so
// the program finds its input empty after every packet; 4500 of them fill
// the 128 KiB output buffer, whatever the program writes per packet.
TEST_P(io_errors, full_disk_with_a_nonblocking_input_is_a_write_error)
{
    const bytes packet = reported_packet();
    run_options o;
    o.stdout_path = "/dev/full";
    o.nonblocking_stdin = true;
    o.chunk_size = packet.size();
    run_result r = run_program(GetParam().path, repeat(packet, 4500), o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, GetParam().name + ": write error: No space left on device\n");
}

TEST_P(io_errors, directory_on_stdin_is_a_read_error)
{
    run_options o;
    o.stdin_path = "/tmp";
    run_result r = run_program(GetParam().path, "", o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, GetParam().name + ": read error: Is a directory\n");
    EXPECT_EQ(r.out, "");
}

// A reader that goes away (`| head -1`) ends the program by SIGPIPE, with
// no message.
TEST_P(io_errors, closed_reader_ends_by_sigpipe)
{
    run_options o;
    o.close_stdout_after = 1;
    o.source = endless(reported_packet());
    o.input_limit = std::uint64_t(1) << 30;
    run_result r = run_program(GetParam().path, "", o);
    EXPECT_EQ(r.term_signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
}

// With SIGPIPE ignored, as some parents start their children, the write
// into the closed pipe fails and says so.
TEST_P(io_errors, closed_reader_with_sigpipe_ignored_is_a_write_error)
{
    run_options o;
    o.close_stdout_after = 1;
    o.sigpipe_ignored = true;
    o.source = endless(reported_packet());
    o.input_limit = std::uint64_t(1) << 30;
    run_result r = run_program(GetParam().path, "", o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, GetParam().name + ": write error: Broken pipe\n");
}

TEST_P(io_errors, normal_input_writes_nothing_to_stderr)
{
    run_result r = run_program(GetParam().path, "xy" + reported_packet() + "G");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(programs, io_errors, testing::ValuesIn(PROGRAMS),
                         [](const auto &i) { return i.param.name; });

}  // namespace
