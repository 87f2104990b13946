// tscheck --svg as a user runs it: the report unchanged beside the file,
// the picture alone on standard output with -, a file that cannot be
// created refused before any input is read, a well-formed XML document
// for every corpus stream, every fault stream and every kind of input that
// has little or nothing to draw, and the panel of the PCRs against arrival
// exactly for inputs whose packets have arrival times.
#include "json_counts.h"
#include "net_build.h"
#include "packet_edit.h"
#include "run_program.h"
#include "svg_text.h"
#include "ts_faults.h"
#include "xml_check.h"
#include "ts_build.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr const char *ARRIVAL_TITLE = "PCR - arrival, ms";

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
    EXPECT_EQ(r.err, "usage: tscheck [--json] [--events N] [--every S] [--svg FILE] [--format F] [--flow A:P] [--udp [S@]A:P [--interface N] [--for S] [--receive-buffer B]] [--metrics A:P] [--charset NAME] [--pid-period S] [--fail-on 1|2|3] [--ignore CHECK[,CHECK...]] < input\n");
}

// The picture's exact bytes for real inputs of each kind: a plain file, a
// capture, an M2TS file with the panel against arrival, a damaged stream.
// tests/update-goldens.sh writes them again.
TEST(svg_option, pictures_of_real_inputs_are_their_goldens)
{
    const struct {
        const char *path;  // from the source tree
        const char *golden;
    } cases[] = {
        {"samples/sample.ts", "sample"},
        {"tests/captures/sample-rtp.pcap", "sample-rtp"},
        {"tests/captures/audio-long.m2ts", "audio-long"},
        {"tests/streams/damaged-garbage.ts", "damaged-garbage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        run_result r = tscheck(read_file(SOURCE_DIR + "/" + c.path), {"--svg", "-"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, read_file(SOURCE_DIR + "/tests/golden/" + c.golden + ".svg"));
        EXPECT_EQ(texts_past_the_edges(r.out), std::vector<std::string>{});
    }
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
    // The clock jumps ahead halfway, so that the PTS fall far behind it:
    // the note of that panel says what it cut, whole, on a line of its own.
    const bytes whole = read_file(SOURCE_DIR + "/samples/sample.ts");
    bytes jump = whole;
    shift_pcrs(jump, VIDEO, packet_count(jump) / 2, 27 * 27'000'000LL, false);
    cases.push_back({"pcr_jump_of_27_s", jump, ">74 columns past -2000 to 1000 ms (from -26646 to 893) drawn as triangles<"});
    // As far ahead as a clock can be of a stamp, half the wrap.
    jump = whole;
    shift_pcrs(jump, VIDEO, packet_count(jump) / 3, (std::int64_t(1) << 32) * 300 - 5 * 300, false);
    cases.push_back({"pcr_jump_of_half_the_wrap", jump, "(from -47721504 to 887) drawn as triangles<"});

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
    EXPECT_EQ(texts_past_the_edges(r.out), std::vector<std::string>{});
    EXPECT_EQ(r.out.find(ARRIVAL_TITLE), std::string::npos);  // no arrival times in these
    EXPECT_LT(r.out.size(), 2u << 20);
    // The same exit status as the report gives.
    EXPECT_EQ(r.status, tscheck(c.data, {}).status);
}

INSTANTIATE_TEST_SUITE_P(inputs, svg_of, testing::ValuesIn(inputs()), [](const auto &i) { return test_name_of(i.param.name); });

// --- The PCRs against arrival --------------------------------------------------

constexpr std::int64_t MS_NS = 1'000'000;

// A PCR PID of a feed: its program's PMT PID, the encoder's clock ahead of
// arrival by ppm, its PCRs phase_ms after each step of the feed.
struct feed_clock {
    std::uint16_t pid, pmt_pid;
    double ppm;
    std::int64_t phase_ms;
};

// An RTP feed of one TS packet per datagram: a PCR of each clock every
// 30 ms of arrival, late or early by 300 us in the order +, -, -, + (which
// leaves the fitted slope as it was), and the PAT and PMTs every 150 ms.
// The TS packets alone, and the capture of them.
struct built_feed {
    bytes ts;
    bytes capture;
};

built_feed pcr_feed(const std::vector<feed_clock> &clocks, double seconds)
{
    constexpr std::int64_t STEP_MS = 30, JITTER_NS = 300'000;
    constexpr std::int64_t FIRST_PCR = 100 * 27'000'000LL;
    built_feed feed;
    std::vector<std::int64_t> times;
    auto put = [&](const bytes &packet, std::int64_t at_ns) {
        feed.ts += packet;
        times.push_back(1'700'000'000'000'000'000 + at_ns);
    };
    std::vector<std::pair<std::uint16_t, std::uint16_t>> programs;
    for (std::size_t c = 0; c < clocks.size(); ++c)
        programs.push_back({std::uint16_t(c + 1), clocks[c].pmt_pid});
    std::uint8_t pat_cc = 0;
    std::vector<std::uint8_t> pmt_cc(clocks.size(), 0);
    const std::int64_t pattern[4] = {JITTER_NS, -JITTER_NS, -JITTER_NS, JITTER_NS};
    for (int k = 0; k < int(seconds * 1000 / STEP_MS); ++k) {
        const std::int64_t nominal_ns = k * STEP_MS * MS_NS;
        if (k % 5 == 0) {
            section_fields pat;
            pat.body = pat_body(programs);
            put(section_packets(0, {long_section(pat)}, pat_cc++), nominal_ns);
            for (std::size_t c = 0; c < clocks.size(); ++c) {
                section_fields pmt;
                pmt.table_id = 0x02;
                pmt.table_id_extension = std::uint16_t(c + 1);
                pmt.body = pmt_body(clocks[c].pid, {});
                put(section_packets(clocks[c].pmt_pid, {long_section(pmt)}, pmt_cc[c]++), nominal_ns);
            }
        }
        for (const feed_clock &c : clocks) {
            const std::int64_t pcr = FIRST_PCR + std::llround(double(nominal_ns) * 0.027 * (1 + c.ppm * 1e-6));
            const bytes packet =
                pcr_packet({.pid = c.pid, .base = std::uint64_t(pcr / 300), .extension = std::uint16_t(pcr % 300)});
            put(packet, nominal_ns + (1 + c.phase_ms) * MS_NS + pattern[k % 4]);
        }
    }
    feed_fields ff;
    ff.packets_per_datagram = 1;
    ff.first_time_ns = times.front();  // where the RTP timestamps count from
    ff.times_ns = times;
    const std::vector<unsigned char> capture = pcap_file(pcap_options{}, feed_records(feed.ts, ff));
    feed.capture.assign(capture.begin(), capture.end());
    return feed;
}

struct arrival_panel_case {
    const char *name;
    bytes input;
    bool panel;
    std::vector<std::string> says;  // text nodes of the panel, whole
};

TEST(svg_option, arrival_panel_exactly_when_packets_have_arrival_times)
{
    // In the order of their phase, so that arrival never goes back.
    const built_feed two_clocks = pcr_feed({{0x200, 0x1001, -5, 0}, {0x100, 0x1000, 20, 10}}, 60);
    const std::string captures = SOURCE_DIR + "/tests/captures/";
    const arrival_panel_case cases[] = {
        // The jitter of the arrival times pulls the fitted slope toward 0
        // by var(jitter) / var(t): 0.0003 ppm over 60 s, below the digits.
        {"capture of 60 s, two clocks: each PID with its PCR_FO", two_clocks.capture, true,
         {">0x0100  +20.000 ppm</text>", ">0x0200  -5.000 ppm</text>"}},
        {"the same packets without arrival times", two_clocks.ts, false, {}},
        {"capture of 8 s: no PCR 10 s into its run",
         pcr_feed({{0x100, 0x1000, 20, 0}}, 8).capture, true,
         {">no PCR 10 s into a run of continuous PCRs: a run needs 10 s of arrival time to fit its "
          "clock</text>"}},
        {"M2TS of 16 s", read_file(captures + "audio-long.m2ts"), true, {">0x1100  +0.000 ppm</text>"}},
        {"M2TS whose stamps are no clock", read_file(captures + "sample-nomuxrate.m2ts"), true,
         {">arrival stamps unusable: every step of the arrival clock broke</text>"}},
        {"plain TS", read_file(SOURCE_DIR + "/samples/sample.ts"), false, {}},
    };
    for (const arrival_panel_case &k : cases) {
        SCOPED_TRACE(k.name);
        run_result r = tscheck(k.input, {"--svg", "-"});
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        EXPECT_EQ(xml_problem(r.out), "");
        EXPECT_EQ(occurrences(r.out, ARRIVAL_TITLE), k.panel ? 1u : 0u);
        EXPECT_EQ(occurrences(r.out, "id=\"pcr-arrival\""), k.panel ? 1u : 0u);
        for (const std::string &words : k.says)
            EXPECT_EQ(occurrences(r.out, words), 1u) << words;
        EXPECT_EQ(texts_past_the_edges(r.out), std::vector<std::string>{});
    }
}

}  // namespace
