// tscheck as a user meets it: its options, its exit statuses, read and
// write errors, and the framing of odd input, whatever pieces it comes in.
#include "json_counts.h"
#include "run_program.h"
#include "ts_build.h"
#include "ts_faults.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// Matched in two ways: as the first part of what --help prints, and as the whole of stderr after a
// mistake. A change to any option's spelling in the program must be made here too, down to the
// final newline.
const std::string USAGE = "usage: tscheck [--json] [--events N] [--every S] [--svg FILE] [--format F] [--flow A:P] [--udp [S@]A:P [--interface N] [--for S] [--receive-buffer B]] [--metrics A:P] [--charset NAME] [--pid-period S] [--fail-on 1|2|3] [--ignore CHECK[,CHECK...]] < input\n";

const bytes CLEAN = read_file(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/cbr-nulls.ts");   // no event at all
const bytes EVENTFUL = read_file(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/mpeg2-mp2.ts");  // 47 PCR events of its own

// Sums the count of each check, whatever the event list shows, so the total stays the same when
// --events shortens the list. When it equals the count of a single check, no other check has
// counted anything.
std::uint64_t total_events(const std::string &json)
{
    std::uint64_t total = 0;
    for (const auto &[name, count] : check_counts(json))
        total += count;
    return total;
}

TEST(tscheck_options, help_on_stdout)
{
    run_result r = tscheck("", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE);
    // Each option must open a line of its own, indented by two spaces and followed by a space. The
    // usage line, which names some of the same options, therefore can't satisfy the search.
    for (const char *option : {"\n  --json ", "\n  --events N ", "\n  --help ", "\n  --version "})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(tscheck_options, version_on_stdout)
{
    run_result r = tscheck("", {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "tscheck " TSPEEK_VERSION "\n");
}

// Each mistake: the usage line alone on stderr, nothing on stdout, exit 2,
// and no input read (the input here would give a report).
TEST(tscheck_options, mistakes_give_one_usage_line)
{
    // Among the bad numbers, 1000001 is one past the largest N accepted (1000000 is used further
    // down) and the 23-digit one doesn't fit in 64 bits. For --ignore, "PMT_error," leaves an
    // empty name after the comma, and "pmt_error" shows that names are case-sensitive.
    const std::vector<std::vector<std::string>> mistakes = {
        {"--bogus"},          {"-j"},           {"--events"},         {"--events", "x"},
        {"--events", "-1"},   {"--events", "+3"}, {"--events", ""},   {"--events", "3x"},
        {"--events", "1000001"}, {"--events", "99999999999999999999999"},
        {"--json=yes"},       {"capture.ts"},   {"--json", "capture.ts"},
        {"--fail-on", "0"},   {"--fail-on", "4"}, {"--fail-on", "22"}, {"--fail-on", ""},
        {"--ignore", "PMT"},  {"--ignore", "PMT_error,"}, {"--ignore", ""}, {"--ignore", "pmt_error"},
        {"--pid-period", "0"}, {"--pid-period", "x"},
    };
    for (const std::vector<std::string> &arguments : mistakes) {
        std::string shown;
        // The quotes make an empty argument visible in a failure message, as ''.
        for (const std::string &a : arguments)
            shown += "'" + a + "' ";
        run_result r = tscheck(CLEAN, arguments);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, USAGE) << shown;
    }
}

// The exit status by the priorities of --fail-on and the checks of
// --ignore; the counts stay whole. The sample has PCR events (priority 2)
// and, with an SDT but no EIT, EIT_actual_error (priority 3).
TEST(tscheck_options, fail_on_and_ignore_set_the_status)
{
    struct status_case {
        std::vector<std::string> arguments;
        int status;
    };
    // With no options the PCR events give 1, yet ignoring both PCR checks gives 0 although
    // EIT_actual_error still counts, so the default behaves like --fail-on 2. Under --fail-on 3
    // that same EIT count gives 1 again. The last case reaches 0 only if a second --ignore adds to
    // the first instead of replacing it.
    const std::vector<status_case> cases = {
        {{}, 1},
        {{"--fail-on", "1"}, 0},
        {{"--fail-on", "2"}, 1},
        {{"--ignore", "PCR_repetition_error,PCR_accuracy_error"}, 0},
        {{"--ignore", "PCR_repetition_error"}, 1},
        {{"--fail-on", "3", "--ignore", "PCR_repetition_error,PCR_accuracy_error"}, 1},
        {{"--fail-on", "3", "--ignore", "PCR_repetition_error,PCR_accuracy_error",
          "--ignore", "EIT_actual_error"}, 0},
    };
    const bytes sample = read_file(std::string(TSPEEK_SOURCE_DIR) + "/samples/sample.ts");
    // The baseline for the counts: a run with neither --fail-on nor --ignore, against which each
    // case is compared.
    run_result plain = tscheck(sample, {"--json"});
    for (const status_case &c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--json");
        run_result r = tscheck(sample, arguments);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.arguments);
        EXPECT_EQ(check_counts(r.out), check_counts(plain.out)) << "counted whatever the status";
    }
    run_result text = tscheck(sample, {"--ignore", "PCR_accuracy_error"});
    EXPECT_NE(text.out.find("\n2.4   PCR_accuracy_error                      "), std::string::npos);
    EXPECT_NE(text.out.find("  ignored\n"), std::string::npos);
    // Exactly one row may carry the mark, so a report that marked other checks as well would fail
    // here.
    EXPECT_EQ(occurrences(text.out, "  ignored\n"), 1u);
}

// --events sets the length of the list, never the counts.
TEST(tscheck_options, events_sets_the_list_length)
{
    // The largest N accepted, so that nothing is cut from the list; its counts are the reference
    // for the shorter lists below.
    const std::string all = tscheck_from_file(EVENTFUL, {"--json", "--events", "1000000"}).out;
    const std::uint64_t total = total_events(all);
    // The loop's values are chosen around this total, so the test stops here if the stream no
    // longer gives 47 events.
    ASSERT_EQ(total, 47u);
    // No events, a few, the default number, exactly all, and one more than there are. For 3, the
    // report lists 3 and gives 44 as not listed; for 48, it lists 47 and gives 0.
    for (std::size_t asked : {0, 3, 20, 47, 48}) {
        // Covers the value as a separate argument and after "=", with --events both after and
        // before --json.
        std::vector<std::string> forms[] = {{"--json", "--events", std::to_string(asked)},
                                            {"--events=" + std::to_string(asked), "--json"}};
        for (const std::vector<std::string> &arguments : forms) {
            run_result r = tscheck_from_file(EVENTFUL, arguments);
            EXPECT_EQ(r.status, 1);
            // The template argument is spelled out because total is a std::uint64_t, which need
            // not be the same type as std::size_t, and std::min takes two values of one type.
            const std::size_t listed = std::min<std::size_t>(asked, total);
            EXPECT_EQ(listed_events(r.out), listed) << arguments[0];
            EXPECT_EQ(json_value(r.out, "events_not_listed"), std::to_string(total - listed));
            EXPECT_EQ(check_counts(r.out), check_counts(all));
        }
    }
    // Without --events the list stops at 20.
    EXPECT_EQ(listed_events(tscheck_from_file(EVENTFUL, {"--json"}).out), 20u);
}

// The text report with a shorter list is the default one with the list
// cut; with none, the list and its heading are left out.
TEST(tscheck_options, events_cut_the_text_list)
{
    const std::string full = tscheck_from_file(EVENTFUL, {}).out;
    const std::string heading = "\nfirst 20 of 47 events\n";
    const std::size_t list = full.find(heading);
    ASSERT_NE(list, std::string::npos);
    // Start of the column titles, just past the heading. The heading has to be left out of the
    // copied part because its number changes with N.
    const std::size_t lines = list + heading.size();
    std::size_t after_three = lines;
    for (int line = 0; line < 4; ++line)  // the column titles and 3 events
        after_three = full.find('\n', after_three) + 1;

    // The expected text is cut from the default report: all before the heading, a new heading,
    // then the titles and 3 events. Nothing is added after them, so the comparison also requires
    // the list to be the last part of the report.
    EXPECT_EQ(tscheck_from_file(EVENTFUL, {"--events", "3"}).out,
              full.substr(0, list) + "\nfirst 3 of 47 events\n" + full.substr(lines, after_three - lines));
    EXPECT_EQ(tscheck_from_file(EVENTFUL, {"--events", "0"}).out,
              full.substr(0, list) + "\n47 events, none listed (--events 0)\n");
}

struct status_case {
    const char *name;
    bytes input;
    int status;
};

// Takes its stream by value, so that the damage is done to a copy and CLEAN stays as it was read
// for the other tests.
bytes with_transport_error(bytes s)
{
    set_transport_error(s, 100);
    return s;
}

TEST(tscheck_exit, status_tells_whether_any_check_counted)
{
    const status_case cases[] = {
        {"clean constant-rate stream", CLEAN, 0},
        {"one damaged packet in it", with_transport_error(CLEAN), 1},
        {"a stream with PCR events", EVENTFUL, 1},
        {"empty input", "", 0},
    };
    // The first element names its type because the element type of the list is deduced from it;
    // {"--json"} in bare braces has none of its own and is converted to match.
    for (const status_case &c : cases)
        for (const std::vector<std::string> &arguments : {std::vector<std::string>{}, {"--json"}}) {
            run_result r = tscheck_from_file(c.input, arguments);
            EXPECT_EQ(r.status, c.status) << c.name << (arguments.empty() ? "" : " --json");
            EXPECT_EQ(r.err, "") << c.name;
        }
}

// A directory on stdin: the report of what was read (nothing) is still
// written, then the error, exit 2.
TEST(tscheck_exit, read_error_after_the_report)
{
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{}, {"--json"}}) {
        run_options o;
        // A directory can be opened for reading, but reading from it fails, so the error arises in
        // the read and not in the open.
        o.stdin_path = "/tmp";
        run_result r = tscheck("", arguments, o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tscheck: read error: Is a directory\n");
        EXPECT_EQ(r.out, tscheck("", arguments).out);
    }
}

TEST(tscheck_exit, write_error_on_a_full_disk)
{
    // Both report forms are tried on streams that would otherwise exit 0 and 1, which shows that a
    // write error takes the place of either status. --help and --version must notice a failed
    // write as well.
    const std::pair<bytes, std::vector<std::string>> runs[] = {
        {CLEAN, {}},        {CLEAN, {"--json"}}, {EVENTFUL, {}}, {EVENTFUL, {"--json"}},
        {"", {"--help"}},  {"", {"--version"}},
    };
    for (const auto &[input, arguments] : runs) {
        run_options o;
        o.from_file = true;
        // On Linux each write to this device fails with "No space left on device", so no disk has
        // to be filled.
        o.stdout_path = "/dev/full";
        run_result r = tscheck(input, arguments, o);
        EXPECT_EQ(r.status, 2) << (arguments.empty() ? "report" : arguments[0]);
        EXPECT_EQ(r.err, "tscheck: write error: No space left on device\n");
    }
}

// Framing, as the other programs frame (the pieces a pipe delivers are in
// framing_test). Packets of one PID in order: nothing for any check but the
// sync loss.
const bytes GARBAGE(1000, 'x');  // never a sync byte

TEST(tscheck_framing, empty_input)
{
    run_result r = tscheck("", {"--json"});
    // Compared as one whole text, so a field that is added, renamed or moved fails here even where
    // its value is right. Parts with nothing to report are still present, as null, an empty list
    // or 0.
    EXPECT_EQ(r.out,
              "{\"input\": {\"format\": \"ts188\", \"bytes\": 0, \"packets\": 0, \"skipped_bytes\": 0, \"ended_inside_packet\": false},\n"
              " \"network\": null,\n"
              " \"arrival\": null,\n"
              " \"duration_ms\": null,\n"
              " \"programs\": [],\n"
              " \"si\": null,\n"
              " \"pids\": [],\n"
              " \"checks\": {\"TS_sync_loss\": 0, \"PAT_error\": 0, \"Continuity_count_error\": 0, "
              "\"PMT_error\": 0, \"PID_error\": 0, \"Transport_error\": 0, \"CRC_error\": 0, "
              "\"PCR_repetition_error\": 0, \"PCR_discontinuity_indicator_error\": 0, \"PCR_accuracy_error\": 0, "
              "\"PTS_error\": 0, \"CAT_error\": 0, \"NIT_actual_error\": 0, \"NIT_other_error\": 0, "
              "\"SI_repetition_error\": 0, \"Unreferenced_PID\": 0, \"SDT_actual_error\": 0, "
              "\"SDT_other_error\": 0, \"EIT_actual_error\": 0, \"EIT_other_error\": 0, \"EIT_PF_error\": 0, "
              "\"RST_error\": 0, \"TDT_error\": 0},\n"
              " \"events\": [],\n"
              " \"events_not_listed\": 0,\n"
              " \"ongoing\": [], \"ongoing_not_listed\": 0,\n"
              " \"ignored\": []}\n");
    EXPECT_EQ(r.status, 0);
}

TEST(tscheck_framing, only_garbage_is_one_sync_loss)
{
    // One byte at a time: the run is still one run across reads.
    for (std::size_t piece : {0, 1, 7}) {
        run_options o;
        o.chunk_size = piece;
        run_result r = tscheck(GARBAGE, {"--json"}, o);
        EXPECT_EQ(json_value(r.out, "input"),
                  "{\"format\": \"ts188\", \"bytes\": 1000, \"packets\": 0, \"skipped_bytes\": 1000, \"ended_inside_packet\": false}")
            << "pieces of " << piece;
        EXPECT_EQ(check_counts(r.out)["TS_sync_loss"], 1u);
        EXPECT_NE(r.out.find("{\"check\": \"TS_sync_loss\", \"offset\": 0, \"pid\": null, "
                             "\"detail\": \"1000 bytes without a sync byte\"}"),
                  std::string::npos);
        EXPECT_EQ(r.status, 1);
    }
}

struct framing_case {
    const char *name;
    bytes input;
    const char *input_figures;  // the "input" object of the report
    // Counted per run of skipped bytes, not per byte.
    std::uint64_t sync_losses;
};

// The figures follow from packets of 188 bytes. "G" is 0x47, the sync byte, so a lone one opens a
// packet: 2 * 188 + 1 = 377 bytes, none skipped, ended inside a packet. A packet cut at 187 bytes
// likewise counts neither as a packet nor as skipped. Stray runs of 2 and 30 bytes give 3 * 188 +
// 32 = 596 bytes, 32 skipped, two losses. GARBAGE must be defined above this table, since globals
// in a source file are initialized in order of definition.
const framing_case FRAMING[] = {
    {"lone sync byte at the end", payload_packet(0) + payload_packet(1) + "G",
     "{\"format\": \"ts188\", \"bytes\": 377, \"packets\": 2, \"skipped_bytes\": 0, \"ended_inside_packet\": true}", 0},
    {"cut inside a packet", payload_packet(0) + payload_packet(1).substr(0, 187),
     "{\"format\": \"ts188\", \"bytes\": 375, \"packets\": 1, \"skipped_bytes\": 0, \"ended_inside_packet\": true}", 0},
    {"stray bytes between packets", payload_packet(0) + "ab" + payload_packet(1) + GARBAGE.substr(0, 30) + payload_packet(2),
     "{\"format\": \"ts188\", \"bytes\": 596, \"packets\": 3, \"skipped_bytes\": 32, \"ended_inside_packet\": false}", 2},
    {"garbage at the end", payload_packet(0) + GARBAGE.substr(0, 5),
     "{\"format\": \"ts188\", \"bytes\": 193, \"packets\": 1, \"skipped_bytes\": 5, \"ended_inside_packet\": false}", 1},
};

// GoogleTest finds this overload by the type of its argument and prints the case's name in place
// of a dump of the struct's bytes.
void PrintTo(const framing_case &c, std::ostream *os) { *os << c.name; }

class tscheck_framing_cases : public testing::TestWithParam<framing_case> {};

TEST_P(tscheck_framing_cases, input_figures_and_sync_loss)
{
    const framing_case &c = GetParam();
    run_result r = tscheck(c.input, {"--json"});
    EXPECT_EQ(json_value(r.out, "input"), c.input_figures);
    // Not const, because operator[] on a map may insert and so needs one that can be modified.
    std::map<std::string, std::uint64_t> counts = check_counts(r.out);
    EXPECT_EQ(counts["TS_sync_loss"], c.sync_losses);
    EXPECT_EQ(total_events(r.out), c.sync_losses) << "the packets are clean";
    EXPECT_EQ(r.status, c.sync_losses ? 1 : 0);
    EXPECT_EQ(r.err, "");
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so the readable case names, which have spaces, go through test_name_of.
INSTANTIATE_TEST_SUITE_P(cases, tscheck_framing_cases, testing::ValuesIn(FRAMING),
                         [](const testing::TestParamInfo<framing_case> &i) { return test_name_of(i.param.name); });

}  // namespace
