// The programs' own code allocates nothing and their memory does not grow
// with the input: the same allocations for 2 packets as for 100 000, the
// same peak memory for 2 MB as for 20 MB (once the stdio buffers are
// filled, which 2 MB does). tscheck allocates its state up front, the same
// for any input.
#include "run_program.h"
#include "ts_build.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <tuple>
#include <sys/personality.h>
#include <unistd.h>

namespace {

// One of each kind of report: a PCR line, a PES line, a run of dots.
bytes busy_unit()
{
    const bytes pcr = pcr_packet({.base = 90000});
    packet_fields pes;
    pes.payload_unit_start_indicator = true;
    pes_fields stamps;
    stamps.pts = 903600;
    stamps.dts = 900000;
    pes.payload_bytes = pes_header(stamps);
    return pcr + make_packet(pes) + "garbage";
}

struct usage {
    unsigned long allocations;
    long peak_kib;
};

// Where the loader puts the stack, the libraries and the heap changes the
// peak by some 100 KiB from run to run; the programs run here inherit a
// fixed layout, so that peaks compare across runs.
bool fixed_layout()
{
    static const bool fixed = personality(personality(0xFFFFFFFF) | ADDR_NO_RANDOMIZE) != -1;
    return fixed;
}

// units copies of unit through a pipe.
usage usage_of(const std::string &program, int units, const bytes &unit = busy_unit(),
               const std::vector<std::string> &arguments = {})
{
    EXPECT_TRUE(fixed_layout()) << "address space randomization could not be turned off";
    std::string log = testing::TempDir() + "tspeek-allocs-" + std::to_string(getpid());
    run_options o;
    o.environment = {std::string("LD_PRELOAD=") + TSPEEK_ALLOC_COUNT, "TSPEEK_ALLOC_LOG=" + log};
    o.arguments = arguments;
    int produced = 0;
    std::size_t within = 0;  // bytes of the current unit already given
    o.source = [&](char *buf, std::size_t cap) -> std::size_t {
        std::size_t n = 0;
        while (produced < units && n < cap) {
            std::size_t part = unit.copy(buf + n, cap - n, within);
            n += part;
            within += part;
            if (within == unit.size()) {
                within = 0;
                ++produced;
            }
        }
        return n;
    };
    std::uint64_t out_bytes = 0;
    o.sink = [&](const char *, std::size_t size) { out_bytes += size; };
    run_result r = run_program(program, "", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_GT(out_bytes, 0u);
    unsigned long count = 0;
    std::ifstream in(log);
    EXPECT_TRUE(in >> count) << "no count from the preload library";
    unlink(log.c_str());
    return usage{count, r.peak_kib};
}

class resources : public testing::TestWithParam<std::string> {};

TEST_P(resources, do_not_grow_with_the_input)
{
#ifdef TSPEEK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime allocates and maps memory of its own";
#endif
    usage tiny = usage_of(GetParam(), 1);
    usage small = usage_of(GetParam(), 5000);
    usage large = usage_of(GetParam(), 50000);  // 100 000 packets, 50 000 runs
    EXPECT_EQ(large.allocations, tiny.allocations);
    // Within the stdin buffer and a few pages: how much of the buffer a pipe
    // read fills, and where the stack falls, vary by run.
    EXPECT_LE(large.peak_kib, small.peak_kib + 128 + 96) << "peak memory grew with the input";
    EXPECT_GT(small.peak_kib, 0);
    EXPECT_LT(large.peak_kib, 4096);
}

INSTANTIATE_TEST_SUITE_P(programs, resources, testing::Values(STAMPSCAN, HDRLIST, HDRLISTPOS),
                         [](const auto &i) { return i.param.substr(i.param.rfind('/') + 1); });

bytes corpus_stream(const char *name)
{
    std::ifstream in(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A real stream over and over: programs, sections, PCRs, PES and, at each
// seam, a jump back of the clock and continuity errors; and the busy unit,
// an event in every packet. Each against one copy of itself: the text of
// the service information opens the conversion of a table (and the C
// library allocates for it) on the first string of that table, so a
// stream with names allocates a few times more than one without, and no
// more however long it runs.
TEST(resources, tscheck_state_is_set_up_front)
{
#ifdef TSPEEK_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime allocates and maps memory of its own";
#endif
    const bytes stream = corpus_stream("two-programs.ts");
    ASSERT_GT(stream.size(), 200000u);
    const bytes unit = busy_unit();
    const int mb2 = int(2000000 / stream.size()) + 1, mb20 = int(20000000 / stream.size()) + 1;
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{}, {"--json"}}) {
        const char *form = arguments.empty() ? "text" : "json";
        const unsigned long tiny = usage_of(TSCHECK, 1, unit, arguments).allocations;
        ASSERT_GT(tiny, 0u);
        const unsigned long once = usage_of(TSCHECK, 1, stream, arguments).allocations;
        const std::tuple<unsigned long, usage, usage> inputs[] = {
            {once, usage_of(TSCHECK, mb2, stream, arguments), usage_of(TSCHECK, mb20, stream, arguments)},
            {tiny, usage_of(TSCHECK, 5000, unit, arguments), usage_of(TSCHECK, 50000, unit, arguments)},
        };
        for (const auto &[base, small, large] : inputs) {
            EXPECT_EQ(small.allocations, base) << form;
            EXPECT_EQ(large.allocations, base) << form;
            EXPECT_LE(large.peak_kib, small.peak_kib + 32) << form << ": peak memory grew with the input";
            EXPECT_GT(small.peak_kib, 0) << form;
            EXPECT_LT(large.peak_kib, 16384) << form;
        }
    }
}

}  // namespace
