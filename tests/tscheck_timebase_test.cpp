// tscheck's stream time when the reference clock changes: the first PID
// with a PCR gives time until the PMT of the first program names its own
// PCR PID, and the PAT repetition goes on across the switch without an
// interval measured from before it.
#include "run_program.h"
#include "synthetic_stream.h"
#include "ts_build.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint16_t OTHER_PCR_PID = 0x0200;

bool is_null(const synthetic_packet &p) { return p.pid == 0x1FFF; }

// The PCR_flag of a packet whose adaptation field carries a PCR.
void clear_pcr_flag(bytes &packet) { packet[5] = char(packet[5] & ~0x10); }

// A packet of another PID, in the place of a null packet, with a PCR of the
// same clock: a PCR PID that no PMT names.
void other_pcr_packet(synthetic_packet &p, std::uint8_t cc)
{
    packet_fields f;
    f.pid = OTHER_PCR_PID;
    f.adaptation_field = true;
    f.payload = false;
    f.continuity_counter = cc;
    std::uint64_t pcr = std::uint64_t((10.0 + p.time) * 27e6 + 0.5);
    f.adaptation = adaptation_with_pcr(pcr / 300, pcr % 300);
    p.packet = make_packet(f);
}

// The count of one check in a JSON report.
std::string count_of(const std::string &json, const std::string &check)
{
    std::size_t at = json.find("\"" + check + "\": ", json.find("\"checks\": "));
    return json.substr(at, json.find_first_of(",}", at) - at);
}

TEST(reference_clock, switch_to_the_pmt_pcr_pid_measures_no_false_pat_gap)
{
    synthetic_options o;
    o.seconds = 3;
    o.edit = [](synthetic_packet &p) {
        if (p.pid == SYNTHETIC_VIDEO_PID && p.tick < 5)
            clear_pcr_flag(p.packet);  // the PMT's PCR PID starts at 200 ms
        if (p.pid == SYNTHETIC_PMT_PID && p.tick < 10)
            p.packet[1] = char(p.packet[1] | 0x1F), p.packet[2] = char(0xFF);  // the first PMT at 440 ms
        if (is_null(p))
            other_pcr_packet(p, 0);  // PCRs from 120 ms on, on a PID of no PMT
        return true;
    };
    run_result result = tscheck_from_file(synthetic_stream(o), {"--json"});
    // The PAT at 400 ms falls in a discontinuous interval of the first
    // clock; the one at 800 ms is measured on the PMT's clock, which starts
    // at its first PCR after the switch, 480 ms: no gap.
    EXPECT_EQ(count_of(result.out, "PAT_error"), "\"PAT_error\": 0") << result.out;
    EXPECT_EQ(count_of(result.out, "PMT_error"), "\"PMT_error\": 0");
    EXPECT_EQ(result.err, "");
}

}  // namespace
