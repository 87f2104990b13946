#include "fault_table.h"

#include <fstream>
#include <sstream>

namespace {

// The corpus streams and their PIDs.
const char *const CBR = "tests/streams/cbr-nulls.ts";  // constant rate, PCR every 10 ms, clean
constexpr std::uint16_t CBR_VIDEO = 0x0421;            // also the PCR PID
constexpr std::uint16_t CBR_AUDIO = 0x0422;
constexpr std::uint16_t CBR_PMT = 0x0FA0;
const char *const VBR = "tests/streams/mpeg2-mp2.ts";  // ffmpeg's default: PCR every 80 ms
constexpr std::uint16_t VBR_VIDEO = 0x0100;
constexpr std::uint16_t VBR_AUDIO = 0x0101;
const char *const TWO_PROGRAMS = "tests/streams/two-programs.ts";
constexpr std::uint16_t SECOND_VIDEO = 0x0102;
constexpr std::uint16_t SDT_PID = 0x0011;

constexpr std::int64_t TICKS_PER_MS = 27000;

// Two PCR estimates span every byte added or lost between two PCRs on the
// constant-rate stream: that of the PCR before and of the PCR after.
const std::vector<expected_count> TWO_ESTIMATES_OFF = {{"PCR_accuracy_error", 2}};

std::size_t drop_plain_run(bytes &s, std::uint16_t pid, std::size_t from, std::size_t count)
{
    return drop_packets_at(s, plain_run(s, pid, from, count));
}

std::size_t first_plain(const bytes &s, std::uint16_t pid, std::size_t from)
{
    std::vector<std::size_t> run = plain_run(s, pid, from, 1);
    return run.empty() ? packet_count(s) : run[0];
}

// The index of the nth PCR of pid.
std::size_t nth_pcr_packet(const bytes &s, std::uint16_t pid, std::size_t nth)
{
    for (std::size_t i : packets_of(s, pid))
        if (has_pcr(packet_at(s, i)) && nth-- == 0)
            return i;
    return packet_count(s);
}

}  // namespace

bytes read_source_file(const std::string &source_dir, const std::string &path)
{
    std::ifstream in(source_dir + "/" + path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::vector<fault_case> &fault_cases()
{
    using C = expected_count;
    static const std::vector<fault_case> cases = {
        // Continuity.
        {"drop-one-video-packet", VBR,
         [](bytes &s) { return drop_plain_run(s, VBR_VIDEO, 200, 1); },
         C{"Continuity_count_error", 1}, "expected 13, got 14", {}},
        {"drop-one-video-packet-cbr", CBR,
         [](bytes &s) { return drop_plain_run(s, CBR_VIDEO, 200, 1); },
         C{"Continuity_count_error", 1}, "expected 4, got 5", TWO_ESTIMATES_OFF},
        {"drop-three-audio-packets-in-a-row", VBR,
         [](bytes &s) { return drop_plain_run(s, VBR_AUDIO, 300, 3); },
         C{"Continuity_count_error", 1}, "expected 12, got 15", {}},
        {"drop-14-video-packets-in-a-row", VBR,
         [](bytes &s) { return drop_plain_run(s, VBR_VIDEO, 100, 14); },
         C{"Continuity_count_error", 1}, "expected 9, got 7", {}},
        // After 15 lost packets the next one has the counter of the last one
        // before them: it looks like the one allowed repeat.
        {"drop-15-video-packets-in-a-row", VBR,
         [](bytes &s) { return drop_plain_run(s, VBR_VIDEO, 100, 15); },
         C{"Continuity_count_error", 0}, "", {}},
        // 16 lost packets bring the counter round to what was expected: unseen.
        {"drop-16-video-packets-in-a-row", VBR,
         [](bytes &s) { return drop_plain_run(s, VBR_VIDEO, 100, 16); },
         C{"Continuity_count_error", 0}, "", {}},
        {"drop-a-packet-in-each-program", TWO_PROGRAMS,
         [](bytes &s) { return drop_plain_run(s, SECOND_VIDEO, 900, 1) + drop_plain_run(s, VBR_VIDEO, 300, 1); },
         C{"Continuity_count_error", 2}, "expected 12, got 13", {}},
        {"duplicate-once", VBR,
         [](bytes &s) { return duplicate_packet(s, first_plain(s, VBR_VIDEO, 200), 1); },
         C{"Continuity_count_error", 0}, "", {}},
        {"duplicate-twice", VBR,
         [](bytes &s) { return duplicate_packet(s, first_plain(s, VBR_VIDEO, 200), 2); },
         C{"Continuity_count_error", 1}, "continuity_counter 13 in 3 packets in a row", {}},
        {"duplicate-twice-cbr", CBR,
         [](bytes &s) { return duplicate_packet(s, first_plain(s, CBR_AUDIO, 200), 2); },
         C{"Continuity_count_error", 1}, "continuity_counter 1 in 3 packets in a row", TWO_ESTIMATES_OFF},

        // Damaged and scrambled packets: the damaged one is not also a
        // continuity error, nor is the PCR it carried missed.
        {"transport-error-on-a-video-packet", CBR,
         [](bytes &s) { return set_transport_error(s, first_plain(s, CBR_VIDEO, 400)); },
         C{"Transport_error", 1}, "transport_error_indicator set", {}},
        {"transport-error-on-a-pcr-packet", CBR,
         [](bytes &s) { return set_transport_error(s, nth_pcr_packet(s, CBR_VIDEO, 50)); },
         C{"Transport_error", 1}, "transport_error_indicator set", {}},
        {"scrambled-without-cat", CBR,
         [](bytes &s) { return scramble_packets(s, plain_run(s, CBR_VIDEO, 500, 5)); },
         C{"CAT_error", 5}, "transport_scrambling_control 2 with no CAT seen", {}},
        {"scrambled-pat-packet", CBR,
         [](bytes &s) { return scramble_packets(s, {packets_of(s, PID_PAT)[5]}); },
         C{"PAT_error", 1}, "transport_scrambling_control 2", {{"CAT_error", 1}}},
        {"scrambled-pmt-packet", CBR,
         [](bytes &s) { return scramble_packets(s, {packets_of(s, CBR_PMT)[5]}); },
         C{"PMT_error", 1}, "transport_scrambling_control 2", {{"CAT_error", 1}}},

        // Tables left out, CRCs spoiled.
        {"pat-left-out-for-a-second", CBR,
         [](bytes &s) { return leave_out_packets(s, PID_PAT, CBR_VIDEO, 400, 1400); },
         C{"PAT_error", 1}, "none for 505.344 ms, over 500 ms", {}},
        {"pat-left-out-for-300-ms", CBR,
         [](bytes &s) { return leave_out_packets(s, PID_PAT, CBR_VIDEO, 400, 700); },
         C{"PAT_error", 0}, "", {}},
        // Times on both sides of an announced discontinuity are never
        // compared: the gap is not measured.
        {"pat-left-out-across-an-announced-pcr-jump", CBR,
         [](bytes &s) {
             std::size_t left_out = leave_out_packets(s, PID_PAT, CBR_VIDEO, 400, 1400);
             std::size_t shifted = shift_pcrs(s, CBR_VIDEO, nth_pcr_packet(s, CBR_VIDEO, 60), 20 * TICKS_PER_MS, true);
             return left_out && shifted ? left_out + shifted : 0;
         },
         // Not measured across the epochs (the 200 ms before the jump at
         // 600 ms count nothing), but from the start of the new one.
         C{"PAT_error", 1}, "none for 500.832 ms, over 500 ms", {}},
        {"pmt-left-out-for-a-second", CBR,
         [](bytes &s) { return leave_out_packets(s, CBR_PMT, CBR_VIDEO, 400, 1400); },
         C{"PMT_error", 1}, "none for 503.840 ms, over 500 ms", {}},
        {"pmt-crc-spoiled", CBR,
         [](bytes &s) { return spoil_section_crc(s, CBR_PMT, 7); },
         C{"CRC_error", 1}, "table_id 0x02: CRC_32 0x812538C9, computed 0x81253836", {}},
        {"pat-crc-spoiled", VBR,
         [](bytes &s) { return spoil_section_crc(s, PID_PAT, 3); },
         C{"CRC_error", 1}, "table_id 0x00: CRC_32 0x2AB1044D, computed 0x2AB104B2", {}},
        {"sdt-crc-spoiled", VBR,
         [](bytes &s) { return spoil_section_crc(s, SDT_PID, 1); },
         C{"CRC_error", 1}, "table_id 0x42: CRC_32 0x777C4335, computed 0x777C43CA", {}},

        // PCRs, on the stream that sends one every 10 ms.
        {"pcr-gap-of-50-ms", CBR,
         [](bytes &s) { return remove_pcrs(s, CBR_VIDEO, 500, 550); },
         C{"PCR_repetition_error", 1}, "58.656 ms after the previous, over 40 ms", {}},
        {"pcr-gap-of-150-ms", CBR,
         [](bytes &s) { return remove_pcrs(s, CBR_VIDEO, 500, 650); },
         C{"PCR_repetition_error", 1}, "157.920 ms after the previous, over 40 ms",
         {{"PCR_discontinuity_indicator_error", 1}}},
        {"pcr-gap-of-20-ms", CBR,
         [](bytes &s) { return remove_pcrs(s, CBR_VIDEO, 500, 520); },
         C{"PCR_repetition_error", 0}, "", {}},
        {"pcr-jump-of-200-ms-announced", CBR,
         [](bytes &s) { return shift_pcrs(s, CBR_VIDEO, nth_pcr_packet(s, CBR_VIDEO, 100), 200 * TICKS_PER_MS, true); },
         C{"PCR_discontinuity_indicator_error", 0}, "", {}},
        {"pcr-jump-of-200-ms-unannounced", CBR,
         [](bytes &s) { return shift_pcrs(s, CBR_VIDEO, nth_pcr_packet(s, CBR_VIDEO, 100), 200 * TICKS_PER_MS, false); },
         C{"PCR_discontinuity_indicator_error", 1}, "PCR moved 209.024 ms without discontinuity_indicator",
         {{"PCR_repetition_error", 1}, {"PCR_accuracy_error", 2}}},
        {"pcr-jump-back-announced", CBR,
         [](bytes &s) { return shift_pcrs(s, CBR_VIDEO, nth_pcr_packet(s, CBR_VIDEO, 100), -500 * TICKS_PER_MS, true); },
         C{"PCR_discontinuity_indicator_error", 0}, "", {}},
        {"pcr-jump-back-unannounced", CBR,
         [](bytes &s) { return shift_pcrs(s, CBR_VIDEO, nth_pcr_packet(s, CBR_VIDEO, 100), -500 * TICKS_PER_MS, false); },
         C{"PCR_discontinuity_indicator_error", 1}, "PCR moved -490.976 ms without discontinuity_indicator",
         {{"PCR_accuracy_error", 2}}},
        // Within the interval limits: only the estimate sees it.
        {"pcr-jump-of-20-ms-unannounced", CBR,
         [](bytes &s) { return shift_pcrs(s, CBR_VIDEO, nth_pcr_packet(s, CBR_VIDEO, 100), 20 * TICKS_PER_MS, false); },
         C{"PCR_accuracy_error", 2}, "PCR -10769230.769 ns off the estimate", {}},

        // PTS; audio PES every 240 ms on the constant-rate stream, 168 ms on the other.
        {"pts-removed-for-720-ms-of-audio", CBR,
         [](bytes &s) { return remove_pts(s, CBR_AUDIO, 200, 800); },
         C{"PTS_error", 1}, "none for 705.376 ms, over 700 ms", {}},
        {"pts-removed-from-one-audio-pes", CBR,
         [](bytes &s) { return remove_pts(s, CBR_AUDIO, 200, 300); },
         C{"PTS_error", 0}, "", {}},
        {"pts-removed-for-a-second-of-audio-vbr", VBR,
         [](bytes &s) { return remove_pts(s, VBR_AUDIO, 100, 1100); },
         C{"PTS_error", 1}, "none for 777.143 ms, over 700 ms", {}},
    };
    return cases;
}
