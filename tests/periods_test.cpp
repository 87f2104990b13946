// The listener of --every in the process: what it hears places events and
// closes periods as the program's lines say, a step of the clock past
// several ends gives each period its report, and a buffer that closes far
// more periods than the queue holds loses none of their lines.
#include "framing.h"
#include "periods.h"
#include "publish.h"
#include "run.h"
#include "setup.h"
#include "ts_build.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t PERIOD = SYSTEM_CLOCK_FREQUENCY / 10;  // 0.1 s, the shortest --every takes
constexpr std::size_t EVENTS = 4;

// A state with the periods' listener, given back whole at the end.
struct listened {
    stream_state *s;
    explicit listened(bool json)
    {
        s = static_cast<stream_state *>(std::calloc(1, sizeof(stream_state)));
        EXPECT_TRUE(stream_state_init(*s, EVENTS) && periods_init(*s, PERIOD, json, EVENTS));
    }
    ~listened()
    {
        stream_state_free(*s);
        std::free(s);
    }
};

void packet(stream_state &s, std::uint64_t offset, const std::function<void()> &inside)
{
    (void)offset;
    ++s.packets;  // as the analysis counts each packet before examining it
    inside();
    publish(s, finding{.kind = FOUND_PACKET_DONE, .e = nullptr});
}

void clock_at(stream_state &s, std::uint64_t offset, std::int64_t stream_time, bool continuous)
{
    publish(s, finding{.kind = FOUND_CLOCK, .clock = found_clock{offset, stream_time, continuous}});
}

std::vector<period_report> reports(stream_state &s)
{
    std::vector<period_report> all;
    period_report r;
    while (periods_next_report(s, r))
        all.push_back(r);
    return all;
}

TEST(periods_listener, a_step_past_several_ends_closes_each_period)
{
    listened l(true);
    stream_state &s = *l.s;
    packet(s, 0, [&] { clock_at(s, 0, 0, false); });
    packet(s, 188, [&] {
        record_event(s, Transport_error, 188, 0x100, DETAIL_TEI);  // in the closing packet: the next period's
        clock_at(s, 188, 3 * PERIOD + PERIOD / 2, true);
        // Settled at the PCR for a packet before it: the period that ends.
        record_event(s, PTS_error, 100, 0x101, DETAIL_INTERVAL, 1, 700);
    });
    const std::vector<period_report> closed = reports(s);
    ASSERT_EQ(closed.size(), 3u) << "[0, 1), [1, 2) and [2, 3) periods end before the packet at 188";
    for (std::size_t i = 0; i < closed.size(); ++i) {
        SCOPED_TRACE(i);
        const period_report &r = closed[i];
        EXPECT_TRUE(r.line.from_known && r.line.to_known);
        EXPECT_EQ(r.line.from, std::int64_t(i) * PERIOD);
        EXPECT_EQ(r.line.to, std::int64_t(i + 1) * PERIOD);
        EXPECT_EQ(r.line.offset_from, i == 0 ? 0u : 188u);
        EXPECT_EQ(r.line.offset_to, 188u);
        EXPECT_EQ(r.counts[PTS_error], i == 0 ? 1u : 0u);
        EXPECT_EQ(r.counts[Transport_error], 0u);
        EXPECT_EQ(r.events.size, i == 0 ? 1u : 0u);
        EXPECT_EQ(r.totals[PTS_error], 1u) << "totals up to the end of each";
        EXPECT_EQ(r.totals[Transport_error], 0u) << "without the events of the packet after it";
    }
    publish(s, finding{.kind = FOUND_END, .e = nullptr});
    const std::vector<period_report> last = reports(s);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].line.from, 3 * PERIOD);
    EXPECT_EQ(last[0].line.offset_from, 188u);
    EXPECT_EQ(last[0].counts[Transport_error], 1u);
    EXPECT_EQ(last[0].totals[Transport_error], 1u);
}

// The standard output of f, as the lines of --every go there.
std::string stdout_of(const std::function<void()> &f)
{
    std::fflush(stdout);
    std::FILE *capture = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text += char(c);
    std::fclose(capture);
    return text;
}

// Every packet a PCR 100 ms after the one before: each closes a period,
// hundreds of them in one buffer, far more than the queue holds.
TEST(periods_listener, one_buffer_closes_more_periods_than_the_queue_holds)
{
    constexpr int PACKETS = 40 * int(PERIOD_QUEUE_MAX);
    constexpr std::uint64_t BASE_STEP = 9000;  // 100 ms at 90 kHz
    bytes stream;
    for (int i = 0; i < PACKETS; ++i) {
        packet_fields f;
        f.pid = 0x100;
        f.adaptation_field = true;
        f.payload = false;
        f.adaptation = adaptation_with_pcr(std::uint64_t(i) * BASE_STEP);
        stream += make_packet(f);
    }
    listened l(false);
    stream_state &s = *l.s;
    std::size_t used = 0;
    std::string lines = stdout_of([&] {
        framing f;
        framing_init(s, f, FORMAT_TS188, NO_FIRST_SYNC);
        used = run_buffer(s, f, reinterpret_cast<const unsigned char *>(stream.data()), stream.size());
        s.bytes = stream.size();
        frame_end(s, f, nullptr, 0);
        run_end(s);
    });
    EXPECT_EQ(used, stream.size());
    std::vector<std::string> each;
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        each.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(each.size(), std::size_t(PACKETS)) << "a line for each period the PCRs closed, and the last";
    EXPECT_EQ(each[0], "0:00:00.000-0:00:00.100  no events");
    // Each PCR past the first is 100 ms after the last: an event in the next period.
    // No table ever comes: what must be there from the start is ongoing.
    EXPECT_EQ(each[PACKETS - 2], "0:02:07.800-0:02:07.900  PCR_repetition_error 1 (0x0100)  ongoing PAT_error"
                                 " NIT_actual_error Unreferenced_PID SDT_actual_error EIT_actual_error TDT_error");
}

}  // namespace
