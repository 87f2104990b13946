// The bundled sample stream against the outputs checked once by outside
// decoders and kept as goldens.
#include "run_program.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// A file that cannot be opened is recorded as a failure with its path, but the test goes on with
// an empty string. Binary mode keeps the stream's bytes as they are.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string SOURCE_DIR = TSPEEK_SOURCE_DIR;

struct golden_case {
    std::string program;
    const char *golden;
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it must stay in the
// namespace of golden_case.
void PrintTo(const golden_case &c, std::ostream *os) { *os << c.golden; }

class sample_stream : public testing::TestWithParam<golden_case> {};

TEST_P(sample_stream, matches_golden)
{
    run_options o;
    o.from_file = true;
    run_result r = run_program(GetParam().program, read_file(SOURCE_DIR + "/samples/sample.ts"), o);
    EXPECT_EQ(r.out, read_file(SOURCE_DIR + "/tests/golden/" + GetParam().golden));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);  // a whole stream ends while hunting
}

INSTANTIATE_TEST_SUITE_P(programs, sample_stream,
                         testing::Values(golden_case{HDRLISTPOS, "sample.hdrlistpos"},
                                         golden_case{HDRLIST, "sample.hdrlist"},
                                         golden_case{STAMPSCAN, "sample.stampscan"}),
                         [](const auto &i) {
                             // Only letters, digits and underscores may stand in a gtest parameter
                             // name, so the part after the dot is taken: "sample.hdrlist" gives
                             // "hdrlist".
                             std::string n = i.param.golden;
                             return n.substr(n.find('.') + 1);
                         });

}  // namespace
