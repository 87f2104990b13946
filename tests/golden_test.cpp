// The sample and the corpus of real streams against the outputs checked by
// outside decoders (tests/check_with_decoders.py) and kept as goldens.
#include "run_program.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

const std::string SOURCE_DIR = TSPEEK_SOURCE_DIR;

struct stream_case {
    const char *path;  // from the source tree
    const char *name;
    int status;        // 1 for a whole stream, 0 for one cut inside a packet
    int tscheck_status;  // 1 when some check counts an event
};

void PrintTo(const stream_case &c, std::ostream *os) { *os << c.name; }

const stream_case STREAMS[] = {
    {"samples/sample.ts", "sample", 1, 1},
    {"tests/streams/mpeg2-mp2.ts", "mpeg2-mp2", 1, 1},
    {"tests/streams/audio-only.ts", "audio-only", 1, 1},
    {"tests/streams/two-programs.ts", "two-programs", 1, 1},
    {"tests/streams/cbr-nulls.ts", "cbr-nulls", 1, 0},
    {"tests/streams/past-one-hour.ts", "past-one-hour", 1, 1},
    {"tests/streams/wrap-33-bit.ts", "wrap-33-bit", 1, 1},
    {"tests/streams/service-names.ts", "service-names", 1, 1},
    {"tests/streams/damaged-garbage.ts", "damaged-garbage", 1, 1},
    {"tests/streams/damaged-cut.ts", "damaged-cut", 0, 1},
    {"tests/streams/damaged-deleted.ts", "damaged-deleted", 1, 1},
    {"tests/streams/damaged-false-sync.ts", "damaged-false-sync", 1, 1},
};

class golden : public testing::TestWithParam<stream_case> {};

TEST_P(golden, all_three_programs)
{
    const stream_case &c = GetParam();
    const std::string input = read_file(SOURCE_DIR + "/" + c.path);
    const std::pair<std::string, const char *> programs[] = {
        {STAMPSCAN, "stampscan"}, {HDRLIST, "hdrlist"}, {HDRLISTPOS, "hdrlistpos"}};
    for (const auto &[path, name] : programs) {
        run_options o;
        o.from_file = true;
        run_result r = run_program(path, input, o);
        EXPECT_EQ(r.out, read_file(SOURCE_DIR + "/tests/golden/" + c.name + "." + name)) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.status, c.status) << name;
    }
}

// The text report of tscheck, exit status by its events.
TEST_P(golden, tscheck_report)
{
    const stream_case &c = GetParam();
    run_result r = tscheck_from_file(read_file(SOURCE_DIR + "/" + c.path), {});
    EXPECT_EQ(r.out, read_file(SOURCE_DIR + "/tests/golden/" + c.name + ".tscheck"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.tscheck_status);
}

INSTANTIATE_TEST_SUITE_P(streams, golden, testing::ValuesIn(STREAMS), [](const auto &i) { return test_name_of(i.param.name); });

}  // namespace
