// Sync hunt, block reads and exit statuses, the same in all three programs;
// and in tscheck too, input in pieces as from a file.
#include "run_program.h"
#include "ts_build.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
                         [](const testing::TestParamInfo<framing_case> &i) { return test_name_of(i.param.name); });

// --- Input in pieces --------------------------------------------------------

// Whatever pieces the pipe delivers, each taken by the program before the
// next arrives, a program writes what the same bytes give it from a file:
// the state that spans reads (a run of garbage, a packet cut by the read, a
// section across packets) must not depend on them.
struct cut {
    std::string name;
    run_options pieces;
};

cut pieces_of(std::size_t size)
{
    run_options o;
    o.chunk_size = size;
    return {"pieces of " + std::to_string(size), o};
}

// Sizes from 1 byte to a few packets, from a generator of this seed.
cut random_pieces(unsigned seed)
{
    std::mt19937 rng(seed);
    run_options o;
    o.chunk_sizes.resize(997);
    for (std::size_t &n : o.chunk_sizes)
        n = 1 + rng() % (rng() % 2 ? 16 : 600);
    return {"random pieces", o};
}

struct pieces_case {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    bytes input;
    std::vector<cut> cuts;
    std::optional<int> file_status;  // what the file gives, where the case fixes it
    std::size_t more_than = 0;       // input bytes, lest a stream file come short
};

void PrintTo(const pieces_case &c, std::ostream *os) { *os << c.name; }

std::string stream_file(const char *name)
{
    return read_file(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/" + name);
}

std::vector<pieces_case> pieces_cases()
{
    // Stray bytes, a lone sync byte, a false packet start, a cut packet.
    const bytes crafted = "abc" + P0 + "G" + GARBAGE.substr(0, 25) + P1 + FALSE_PACKET_START + P2 + P0 +
                          P1.substr(0, 100);
    // A real stream with garbage and a false sync byte in it.
    const bytes damaged = stream_file("damaged-garbage.ts") + stream_file("damaged-false-sync.ts");
    // For tscheck: a counter gap and a repeated packet besides.
    const bytes crafted_ts = "abc" + payload_packet(0) + "G" + GARBAGE.substr(0, 25) + payload_packet(1) +
                             payload_packet(3) + payload_packet(3) + payload_packet(4).substr(0, 100);
    const bytes damaged_ts = stream_file("damaged-false-sync.ts") + stream_file("damaged-garbage.ts");

    std::vector<pieces_case> cases;
    for (const auto &[name, program] :
         {std::pair{"stampscan", STAMPSCAN}, std::pair{"hdrlist", HDRLIST}, std::pair{"hdrlistpos", HDRLISTPOS}}) {
        const std::string n = name;
        cases.push_back({n + " crafted", program, {}, crafted,
                         {pieces_of(1), pieces_of(7), pieces_of(10), pieces_of(187), pieces_of(189)}, 0});
        cases.push_back({n + " damaged stream", program, {}, damaged, {random_pieces(47)}, std::nullopt, 200000});
        // Its start one byte at a time.
        cases.push_back({n + " damaged stream start", program, {}, damaged.substr(0, 12000), {pieces_of(1)},
                         std::nullopt});
    }
    for (const auto &[name, arguments] :
         {std::pair{"tscheck", std::vector<std::string>{}}, std::pair{"tscheck json", std::vector<std::string>{"--json"}}}) {
        const std::string n = name;
        cases.push_back({n + " crafted", TSCHECK, arguments, crafted_ts,
                         {pieces_of(1), pieces_of(7), pieces_of(187), pieces_of(189)}, 1});
        cases.push_back({n + " damaged stream", TSCHECK, arguments, damaged_ts, {random_pieces(290)}, std::nullopt, 200000});
    }
    return cases;
}

class framing_in_pieces : public testing::TestWithParam<pieces_case> {};

TEST_P(framing_in_pieces, matches_the_file)
{
    const pieces_case &c = GetParam();
    ASSERT_GT(c.input.size(), c.more_than);
    run_options file;
    file.from_file = true;
    file.arguments = c.arguments;
    run_result expected = run_program(c.program, c.input, file);
    if (c.file_status) {
        EXPECT_EQ(expected.status, *c.file_status);
    }
    for (const cut &k : c.cuts) {
        run_options o = k.pieces;
        o.arguments = c.arguments;
        run_result r = run_program(c.program, c.input, o);
        EXPECT_EQ(r.out, expected.out) << k.name;
        EXPECT_EQ(r.status, expected.status) << k.name;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, framing_in_pieces, testing::ValuesIn(pieces_cases()),
                         [](const testing::TestParamInfo<pieces_case> &i) { return test_name_of(i.param.name); });

}  // namespace
