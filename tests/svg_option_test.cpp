// tscheck --svg as a user runs it: the report unchanged beside the file,
// the picture alone on standard output with -, a file that cannot be
// created refused before any input is read, and a well-formed XML document
// for every corpus stream, every fault stream and every kind of input that
// has little or nothing to draw.
#include "packet_edit.h"
#include "run_program.h"
#include "xml_check.h"
#include "ts_build.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

run_result tscheck(const std::string &input, std::vector<std::string> arguments)
{
    run_options o;
    o.arguments = std::move(arguments);
    return run_program(TSCHECK, input, o);
}

std::string temp_path(const char *name)
{
    return "/tmp/tspeek-svg-" + std::to_string(getpid()) + "-" + name;
}

TEST(xml_reader, tells_broken_documents)
{
    EXPECT_EQ(xml_problem("<svg a=\"1\"><g><text>x &amp; y</text></g></svg>\n"), "");
    for (const char *broken : {"<svg><g></svg>", "<svg a=1/>", "<svg>a < b</svg>", "<svg>&nbsp;</svg>",
                               "<svg a=\"1\" a=\"2\"/>", "<svg/><svg/>", "<g/>", ""})
        EXPECT_NE(xml_problem(broken), "") << broken;
}

TEST(svg_option, file_beside_the_report_which_stays_the_same)
{
    const std::string input = read_file(SOURCE_DIR + "/samples/sample.ts");
    const std::string path = temp_path("sample.svg");
    for (const std::vector<std::string> &report : {std::vector<std::string>{},
                                                   std::vector<std::string>{"--json"}}) {
        run_result plain = tscheck(input, report);
        std::vector<std::string> with = report;
        with.insert(with.end(), {"--svg", path});
        run_result r = tscheck(input, with);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);  // the sample's PCRs are 80 ms apart
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(xml_problem(read_file(path)), "");
    }
    // With -, the same picture on standard output and no report.
    run_result to_stdout = tscheck(input, {"--svg", "-"});
    EXPECT_EQ(to_stdout.out, read_file(path));
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(to_stdout.err, "");
    std::remove(path.c_str());
}

TEST(svg_option, clean_stream_keeps_exit_status_0)
{
    const std::string input = read_file(SOURCE_DIR + "/tests/streams/cbr-nulls.ts");
    run_result r = tscheck(input, {"--svg", "-", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 5, "<?xml"), 0);
    EXPECT_EQ(xml_problem(r.out), "");
}

TEST(svg_option, file_that_cannot_be_created_fails_before_reading)
{
    const std::string path = "/nonexistent-tspeek-folder/x.svg";
    run_options o;
    o.arguments = {"--svg", path};
    o.source = endless(bytes(188, '\x47'));
    o.input_limit = 64 << 20;
    run_result r = run_program(TSCHECK, "", o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tscheck: " + path + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.bytes_written, 4u << 20);  // what the pipe held, not what a reader took
}

TEST(svg_option, write_error_on_the_file_is_status_2_after_the_report)
{
    const std::string input = read_file(SOURCE_DIR + "/samples/sample.ts");
    run_result r = tscheck(input, {"--svg", "/dev/full"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tscheck: /dev/full: No space left on device\n");
    EXPECT_EQ(r.out, tscheck(input, {}).out);
}

TEST(svg_option, missing_value_is_a_usage_error)
{
    run_result r = tscheck("", {"--svg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: tscheck [--json] [--events N] [--every S] [--svg FILE] [--format F] [--flow A:P] [--udp [S@]A:P [--interface N] [--for S] [--receive-buffer B]] [--metrics A:P] < input\n");
}

struct input_case {
    const char *name;
    bytes data;
    const char *says;  // words the picture shows for what is missing, or ""
};

void PrintTo(const input_case &c, std::ostream *os) { *os << c.name; }

std::vector<input_case> inputs()
{
    std::vector<input_case> cases;
    for (const char *name : {"mpeg2-mp2", "audio-only", "two-programs", "cbr-nulls", "past-one-hour",
                             "wrap-33-bit", "damaged-garbage", "damaged-cut", "damaged-deleted",
                             "damaged-false-sync"})
        cases.push_back({name, read_file(SOURCE_DIR + "/tests/streams/" + name + ".ts"), ""});
    cases.push_back({"sample", read_file(SOURCE_DIR + "/samples/sample.ts"), ""});

    std::vector<bytes> p = sample();
    remove_pcrs_between(p, VIDEO, 1000, 1500);
    cases.push_back({"pcr_gap", joined(p), ""});
    p = sample();
    remove_pts_of(p, AUDIO, 3, 5);
    cases.push_back({"pts_gap", joined(p), ""});
    p = sample();
    drop_plain_packet(p, VIDEO, 150);
    cases.push_back({"lost_packet", joined(p), ""});
    cases.push_back({"pcr_pids_past_the_cap", joined(many_pcr_pids()), "not drawn: 24 more PCR PIDs"});

    cases.push_back({"empty", "", "empty input"});
    cases.push_back({"garbage_only", bytes(5000, '\x5A'), "no packets in this input"});
    packet_fields pat;
    pat.pid = 0;
    pat.payload_unit_start_indicator = true;
    cases.push_back({"one_packet", make_packet(pat), "no PCR in this stream"});
    p.clear();
    for (std::uint8_t cc = 0; cc < 40; ++cc) {
        packet_fields f;
        f.pid = 0x300;
        f.continuity_counter = cc & 0x0F;
        f.payload_unit_start_indicator = cc % 4 == 0;
        if (f.payload_unit_start_indicator) {
            pes_fields audio;
            audio.stream_id = 0xC0;
            audio.pts = 90000u + cc * 900u;
            f.payload_bytes = pes_header(audio);
        }
        p.push_back(make_packet(f));
    }
    cases.push_back({"no_pcr", joined(p), "no PCR in this stream"});
    return cases;
}

class svg_of : public testing::TestWithParam<input_case> {};

TEST_P(svg_of, is_well_formed_and_says_what_is_missing)
{
    const input_case &c = GetParam();
    run_result r = tscheck(c.data, {"--svg", "-"});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    EXPECT_EQ(xml_problem(r.out), "");
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.says;
    EXPECT_LT(r.out.size(), 2u << 20);
    // The same exit status as the report gives.
    EXPECT_EQ(r.status, tscheck(c.data, {}).status);
}

INSTANTIATE_TEST_SUITE_P(inputs, svg_of, testing::ValuesIn(inputs()), [](const auto &i) { return test_name_of(i.param.name); });

}  // namespace
