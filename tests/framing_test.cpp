// Sync hunt, block reads and exit statuses, the same in all three programs.
#include "run_program.h"
#include "ts_build.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace {

std::string list_line(int cc) { return "0100 " + std::to_string(cc) + " -- ADAP  B7 10 00 00\n"; }
const std::string PCR_LINE = "PCR:0x100 0x0015f90 0:00:01.000\n";

// PCR-only packets: one line in every program, told apart in the listers
// by their continuity counters.
const bytes P0 = pcr_packet({.base = 90000, .continuity_counter = 0});
const bytes P1 = pcr_packet({.base = 90000, .continuity_counter = 1});
const bytes P2 = pcr_packet({.base = 90000, .continuity_counter = 2});
const bytes GARBAGE(1000, 'x');  // never a sync byte

// A packet begun by a false sync byte inside garbage: its header bytes are
// 01 02 03 (PID 0x102, continuity counter 3, neither adaptation field nor
// payload), so stampscan prints nothing for it.
const bytes FALSE_PACKET_START = bytes("\x47\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 11);

struct framing_case {
    const char *name;
    bytes input;
    std::string hdrlist_out;
    std::string stampscan_out;
    int status;
};

const framing_case FRAMING_CASES[] = {
    {"empty input", "", "", "", 1},
    {"aligned packets", P0 + P1 + P2, list_line(0) + list_line(1) + list_line(2),
     PCR_LINE + PCR_LINE + PCR_LINE, 1},
    {"lone sync byte at the end", P0 + "G", list_line(0), PCR_LINE, 0},
    {"6 bytes after a sync byte", P0 + P1.substr(0, 7), list_line(0), PCR_LINE, 0},
    {"7 bytes after a sync byte", P0 + P1.substr(0, 8), list_line(0) + list_line(1), PCR_LINE, 0},
    {"186 bytes after a sync byte", P0 + P1.substr(0, 187), list_line(0) + list_line(1), PCR_LINE, 0},
    {"only garbage", GARBAGE.substr(0, 3), ".\n", ".\n", 1},
    {"3 stray bytes before", "abc" + P0 + P1, ".\n" + list_line(0) + list_line(1),
     ".\n" + PCR_LINE + PCR_LINE, 1},
    {"a stray byte between packets", P0 + "x" + P1 + "x" + P2,
     list_line(0) + ".\n" + list_line(1) + ".\n" + list_line(2),
     PCR_LINE + ".\n" + PCR_LINE + ".\n" + PCR_LINE, 1},
    {"5 stray bytes after the last packet", P0 + GARBAGE.substr(0, 5), list_line(0) + ".\n",
     PCR_LINE + ".\n", 1},
    {"10 skipped bytes", GARBAGE.substr(0, 10) + P0, ".\n" + list_line(0), ".\n" + PCR_LINE, 1},
    {"11 skipped bytes", GARBAGE.substr(0, 11) + P0, "..\n" + list_line(0), "..\n" + PCR_LINE, 1},
    {"20 skipped bytes", GARBAGE.substr(0, 20) + P0, "..\n" + list_line(0), "..\n" + PCR_LINE, 1},
    {"21 skipped bytes", GARBAGE.substr(0, 21) + P0, "...\n" + list_line(0), "...\n" + PCR_LINE, 1},
    {"100 skipped bytes", GARBAGE.substr(0, 100), "..........\n", "..........\n", 1},
    {"101 skipped bytes", GARBAGE.substr(0, 101), "...........\n", "...........\n", 1},
    {"each run counted by itself", GARBAGE.substr(0, 5) + P0 + GARBAGE.substr(0, 5) + P1,
     ".\n" + list_line(0) + ".\n" + list_line(1), ".\n" + PCR_LINE + ".\n" + PCR_LINE, 1},
    // The false packet swallows 10 garbage bytes and the first 177 bytes of
    // P0; the hunt then skips P0's last 11 stuffing bytes and finds P1.
    {"false sync byte inside garbage", "zz" + FALSE_PACKET_START + P0 + P1,
     ".\n0102 3 --  04 05 06 07\n..\n" + list_line(1), ".\n..\n" + PCR_LINE, 1},
    {"a cut stream after stray bytes", "abc" + P0.substr(0, 50), ".\n" + list_line(0), ".\n", 0},
};

void PrintTo(const framing_case &c, std::ostream *os) { *os << c.name; }

class framing : public testing::TestWithParam<framing_case> {};

TEST_P(framing, hdrlist_and_stampscan)
{
    const framing_case &c = GetParam();
    for (const auto &[program, expected] : {std::pair{HDRLIST, c.hdrlist_out}, std::pair{STAMPSCAN, c.stampscan_out}}) {
        run_result r = run_program(program, c.input);
        EXPECT_EQ(r.out, expected) << program;
        EXPECT_EQ(r.err, "") << program;
        EXPECT_EQ(r.status, c.status) << program;
    }
}

// hdrlistpos frames exactly as hdrlist: without its positions, the same bytes.
TEST_P(framing, hdrlistpos_frames_as_hdrlist)
{
    const framing_case &c = GetParam();
    run_result r = run_program(HDRLISTPOS, c.input);
    std::string without_positions;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        end = end == std::string::npos ? r.out.size() : end + 1;
        std::string line = r.out.substr(start, end - start);
        if (line[0] != '.') {
            ASSERT_GT(line.size(), 13u);
            ASSERT_EQ(line[12], ' ');
            line.erase(0, 13);
        }
        without_positions += line;
        start = end;
    }
    EXPECT_EQ(without_positions, c.hdrlist_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(cases, framing, testing::ValuesIn(FRAMING_CASES),
                         [](const testing::TestParamInfo<framing_case> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; ++p)
                                 n += std::isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// Pieces of input as small as one byte, each taken by the program before
// the next arrives, must give exactly what the same bytes give from a file.
TEST(framing, pipe_in_small_pieces_matches_file)
{
    const bytes input = "abc" + P0 + "G" + GARBAGE.substr(0, 25) + P1 + FALSE_PACKET_START + P2 +
                        P0 + P1.substr(0, 100);
    for (const std::string &program : {STAMPSCAN, HDRLIST, HDRLISTPOS}) {
        run_options file;
        file.from_file = true;
        run_result expected = run_program(program, input, file);
        for (std::size_t chunk : {1, 7, 10, 187, 189}) {
            run_options piecewise;
            piecewise.chunk_size = chunk;
            run_result r = run_program(program, input, piecewise);
            EXPECT_EQ(r.out, expected.out) << program << " in pieces of " << chunk;
            EXPECT_EQ(r.status, expected.status) << program << " in pieces of " << chunk;
        }
        EXPECT_EQ(expected.status, 0) << program;
    }
}

// A real stream with garbage and a false sync byte in it, in pieces of
// random sizes from 1 byte to a few packets, and its start one byte at a time.
TEST(framing, real_stream_in_random_pieces_matches_file)
{
    const std::string stream = read_file(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/damaged-garbage.ts") + read_file(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/damaged-false-sync.ts");
    ASSERT_GT(stream.size(), 200000u);
    std::mt19937 rng(47);
    std::vector<std::size_t> sizes(997);
    for (std::size_t &n : sizes)
        n = 1 + rng() % (rng() % 2 ? 16 : 600);
    for (const std::string &program : {STAMPSCAN, HDRLIST, HDRLISTPOS}) {
        run_options file;
        file.from_file = true;
        run_result expected = run_program(program, stream, file);
        run_options random_pieces;
        random_pieces.chunk_sizes = sizes;
        run_result r = run_program(program, stream, random_pieces);
        EXPECT_EQ(r.out, expected.out) << program;
        EXPECT_EQ(r.status, expected.status) << program;

        const std::string start = stream.substr(0, 12000);
        run_result from_file = run_program(program, start, file);
        run_options bytewise;
        bytewise.chunk_size = 1;
        run_result b = run_program(program, start, bytewise);
        EXPECT_EQ(b.out, from_file.out) << program;
        EXPECT_EQ(b.status, from_file.status) << program;
    }
}

}  // namespace
