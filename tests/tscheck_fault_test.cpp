// Faults put into real streams by name, each counted exactly by the one
// check it aims at, and by no other check more than on the clean stream.
#include "fault_table.h"
#include "si_faults.h"
#include "json_counts.h"
#include "run_program.h"

#include <gtest/gtest.h>

void PrintTo(const fault_case &c, std::ostream *os);
void PrintTo(const si_fault_case &c, std::ostream *os);

namespace {

const std::string SOURCE_DIR = TSPEEK_SOURCE_DIR;

struct report {
    std::map<std::string, std::uint64_t> counts;
    std::string json;
    int status;
};

report check(const bytes &stream)
{
    run_result r = tscheck_from_file(stream, {"--json", "--events", "1000000"});  // every event listed
    EXPECT_EQ(r.err, "");
    return report{check_counts(r.out), r.out, r.status};
}

// The fault moved the target's count and those of also, no other; the
// target's first event says detail; the exit status is 1 for any count
// (of priority 1 and 2 only, unless priority_3_fails).
void expect_moved(const report &before, const report &after, const expected_count &target,
                  const std::vector<expected_count> &also, const char *detail, bool priority_3_fails)
{
    std::map<std::string, std::uint64_t> expected = before.counts;
    expected[target.check] = target.count;
    for (const expected_count &e : also)
        expected[e.check] = e.count;
    EXPECT_EQ(after.counts, expected);
    EXPECT_EQ(first_detail(after.json, target.check), detail);
    bool any = false;
    for (const auto &[name, count] : after.counts)
        any = any || (count != 0 && (priority_3_fails || !is_priority_3(name)));
    EXPECT_EQ(after.status, any ? 1 : 0);
}

class faults : public testing::TestWithParam<fault_case> {};

TEST_P(faults, counted_by_the_check_they_aim_at)
{
    const fault_case &c = GetParam();
    const bytes clean = read_source_file(SOURCE_DIR, c.stream);
    ASSERT_GT(clean.size(), 0u) << c.stream;
    bytes faulted = clean;
    ASSERT_GT(c.apply(faulted), 0u) << "the fault found nothing to change";

    report before = check(clean);
    report after = check(faulted);
    ASSERT_EQ(before.counts.size(), 23u);
    EXPECT_EQ(before.counts[c.target.check], 0u) << c.target.check << " on the clean stream";
    // Priority 3 fails only with --fail-on 3: these streams have no NIT,
    // EIT or TDT.
    expect_moved(before, after, c.target, c.also, c.detail, false);
}

INSTANTIATE_TEST_SUITE_P(corpus, faults, testing::ValuesIn(fault_cases()), [](const auto &i) { return test_name_of(i.param.name); });

}  // namespace

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

namespace {

// The checks of priority 3 and 1.6 PID_error on a stream with all its SI,
// with --fail-on 3: every count is in the exit status.
report check_all(const bytes &stream)
{
    run_result r = tscheck_from_file(stream, {"--json", "--events", "1000000", "--fail-on", "3"});
    EXPECT_EQ(r.err, "");
    return report{check_counts(r.out), r.out, r.status};
}

class si_faults : public testing::TestWithParam<si_fault_case> {};

TEST_P(si_faults, counted_by_the_check_they_aim_at)
{
    const si_fault_case &c = GetParam();
    static const report before = check_all(si_stream(si_stream_options{}));
    report after = check_all(si_stream(c.options));
    for (const auto &[name, count] : before.counts)
        EXPECT_EQ(count, 0u) << name << " on the clean stream";
    expect_moved(before, after, c.target, c.also, c.detail, true);
}

INSTANTIATE_TEST_SUITE_P(si, si_faults, testing::ValuesIn(si_fault_cases()),
                         [](const auto &i) { return test_name_of(i.param.name); });

}  // namespace

void PrintTo(const si_fault_case &c, std::ostream *os) { *os << c.name; }
