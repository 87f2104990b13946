// stampscan: the packet filter, PCR lines and the PES step, one crafted
// packet at a time.
#include "run_program.h"
#include "ts_build.h"

#include <gtest/gtest.h>

namespace {

// Stamps count at 90 kHz: 903600 / 90000 is 10.040 s and 900000 is 10.000 s. MAX33 is the largest
// value the 33-bit fields hold.
constexpr std::uint64_t PTS = 903600, DTS = 900000, ESCR = 900000, MAX33 = 0x1FFFFFFFF;

// The expected text is tied to the constants above: change one and its text must change too. The
// hex part is padded with zeros to nine characters, 0x included.
const char *const PTS_TEXT = "0x00dc9b0 0:00:10.040";
const char *const DTS_TEXT = "0x00dbba0 0:00:10.000";

// A packet that starts a PES packet, with its payload at byte p: no
// adaptation field for p = 4, otherwise one of length p - 5 with no flags.
bytes pes_packet(int p, const bytes &pes, std::uint16_t pid = 0x100)
{
    packet_fields f;
    f.pid = pid;
    f.payload_unit_start_indicator = true;
    if (p > 4) {
        f.adaptation_field = true;
        // The length byte is byte 4 and does not count itself, so the payload starts at 5 +
        // length: p = 5 needs length 0, p = 173 needs 168.
        f.adaptation_field_length = std::uint8_t(p - 5);
        // A flags byte of zero: no PCR flag, so the packet yields no PCR line beside the PES one.
        f.adaptation = bytes(1, '\0');
    }
    f.payload_bytes = pes;
    return make_packet(f);
}

// An empty optional, written {} in the cases, leaves the stamp out. That differs from 0, which is
// a stamp and has to be printed.
pes_fields stamps(std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts,
                  std::optional<std::uint64_t> escr, std::uint8_t stream_id = 0xE0)
{
    pes_fields f;
    f.stream_id = stream_id;
    f.pts = pts;
    f.dts = dts;
    f.escr_base = escr;
    return f;
}

// A header with the forbidden PTS_DTS_flags '01': the DTS stands at its
// fixed place P+14, after five bytes where a PTS would be.
bytes dts_only_header(std::uint64_t dts, std::uint8_t more_flags = 0)
{
    bytes h = pes_header(stamps(std::nullopt, std::nullopt, std::nullopt));
    // Byte 7 holds the flags: 0x40 is '01' in the top two bits, and more_flags can add 0x20 for
    // the ESCR. The header without stamps is 9 bytes, so the five filler bytes bring the DTS to 9
    // + 5 = 14.
    h[7] = char(0x40 | more_flags);
    return h + bytes(5, '\xFF') + timestamp_field(1, dts);
}

// The name becomes part of the test's name; out is the whole standard output expected, to the
// byte.
struct scan_case {
    const char *name;
    bytes input;
    std::string out;
};

void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }

// Two char pointers cannot be added, so the first piece of each joined text has to be a
// std::string.
std::string s(const char *text) { return text; }

std::vector<scan_case> cases()
{
    std::vector<scan_case> c;
    // The length is given so that the size does not rest on a terminating zero. These bytes do not
    // begin with the start code 00 00 01.
    const bytes not_pes = bytes("\x12\x34\x56\x78", 4);
    // The examples, all at P = 4.
    c.push_back({"pts_and_dts", pes_packet(4, pes_header(stamps(PTS, DTS, {}))),
                 s("0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT + "\n"});
    // 329501070 ticks are 3661 whole seconds and 11070 ticks over; 11070 / 90 = 123 ms, hence
    // 1:01:01.123.
    c.push_back({"pts_only", pes_packet(4, pes_header(stamps(329501070, {}, {}, 0xC0))),
                 "0xc0 PTS 0x13a3c98e 1:01:01.123\n"});
    c.push_back({"pts_and_escr", pes_packet(4, pes_header(stamps(PTS, {}, ESCR))),
                 s("0xe0 PTS ") + PTS_TEXT + " ESCR:0xe0 " + DTS_TEXT + "\n"});
    c.push_back({"pts_dts_and_escr", pes_packet(4, pes_header(stamps(PTS, DTS, 899100))),
                 s("0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT +
                     " ESCR:0xe0 0x00db81c 0:00:09.990\n"});
    // The stream id opens the line only together with a PTS. Without one the line starts with the
    // space before ESCR or DTS, and with no stamps at all only the newline is left.
    c.push_back({"escr_only", pes_packet(4, pes_header(stamps({}, {}, ESCR))),
                 s(" ESCR:0xe0 ") + DTS_TEXT + "\n"});
    c.push_back({"forbidden_dts_only", pes_packet(4, dts_only_header(DTS)), s(" DTS ") + DTS_TEXT + "\n"});
    c.push_back({"no_stamps_empty_line", pes_packet(4, pes_header(stamps({}, {}, {}))), "\n"});
    // Zero gets no 0x prefix, as with printf's # flag: stream id 0 prints as 00, while 5 prints as
    // 0x5.
    c.push_back({"stream_id_zero", pes_packet(4, pes_header(stamps(PTS, {}, {}, 0x00))),
                 s("00 PTS ") + PTS_TEXT + "\n"});
    c.push_back({"stream_id_one_digit", pes_packet(4, pes_header(stamps(PTS, {}, {}, 0x05))),
                 s("0x5 PTS ") + PTS_TEXT + "\n"});
    c.push_back({"adaptation_field_length_0", pes_packet(5, pes_header(stamps(PTS, {}, {}))),
                 s("0xe0 PTS ") + PTS_TEXT + "\n"});

    // The bound tests at their edges.
    c.push_back({"header_p173_passes", pes_packet(173, pes_header(stamps(PTS, {}, {}))),
                 s("0xe0 PTS ") + PTS_TEXT + "\n"});
    // P = 173 is the last that passes. The position is tested before the start code: the next case
    // fails here with a payload that is silent at P = 4.
    c.push_back({"header_p174_fails", pes_packet(174, pes_header(stamps(PTS, {}, {}))), "--- 0x100\n"});
    c.push_back({"header_p174_fails_for_any_payload", pes_packet(174, not_pes), "--- 0x100\n"});
    // The DTS takes bytes P+14 to P+18. At P = 169 it ends on byte 187, the packet's last; at 170
    // it would run one byte over.
    c.push_back({"dts_p169_passes", pes_packet(169, pes_header(stamps(PTS, DTS, {}))),
                 s("0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT + "\n"});
    // The PTS is already out when the DTS fails its bound, so the dashes follow it on the same
    // line with no space.
    c.push_back({"dts_p170_fails_after_pts", pes_packet(170, pes_header(stamps(PTS, DTS, {}))),
                 s("0xe0 PTS ") + PTS_TEXT + "--- 0x100\n"});
    c.push_back({"dts_only_p170_fails", pes_packet(170, dts_only_header(DTS)), "--- 0x100\n"});
    // Q is where the ESCR starts, and 181 is the last Q that passes. With no other stamp Q = P +
    // 9, so P = 172 passes and 173 fails.
    c.push_back({"escr_only_q181_passes", pes_packet(172, pes_header(stamps({}, {}, ESCR))),
                 s(" ESCR:0xe0 ") + DTS_TEXT + "\n"});
    c.push_back({"escr_only_q182_fails", pes_packet(173, pes_header(stamps({}, {}, ESCR))), "--- 0x100\n"});
    // A PTS moves the ESCR five bytes on: Q = P + 14, and 167 + 14 = 181.
    c.push_back({"pts_escr_q181_passes", pes_packet(167, pes_header(stamps(PTS, {}, ESCR))),
                 s("0xe0 PTS ") + PTS_TEXT + " ESCR:0xe0 " + DTS_TEXT + "\n"});
    c.push_back({"pts_escr_q182_fails", pes_packet(168, pes_header(stamps(PTS, {}, ESCR))),
                 s("0xe0 PTS ") + PTS_TEXT + "--- 0x100\n"});
    // With PTS and DTS before it, Q = P + 19: 162 + 19 = 181 passes and 163 gives 182.
    c.push_back({"all_three_q181_passes", pes_packet(162, pes_header(stamps(PTS, DTS, ESCR))),
                 s("0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT + " ESCR:0xe0 " + DTS_TEXT + "\n"});
    c.push_back({"all_three_q182_fails", pes_packet(163, pes_header(stamps(PTS, DTS, ESCR))),
                 s("0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT + "--- 0x100\n"});
    // '01' with an ESCR flag: the ESCR would start at P+14, on the DTS.
    c.push_back({"forbidden_dts_escr_q182_fails", pes_packet(168, dts_only_header(DTS, 0x20)),
                 s(" DTS ") + DTS_TEXT + "--- 0x100\n"});

    // Start code, flags and values that change nothing or silence the step.
    bytes wrong_start = pes_header(stamps(PTS, {}, {}));
    // The start code becomes 00 00 02. A wrong start code prints nothing, unlike a failed bound,
    // which prints the dashes and the PID.
    wrong_start[2] = 0x02;
    c.push_back({"wrong_start_code_silent", pes_packet(4, wrong_start), ""});
    c.push_back({"not_pes_silent", pes_packet(4, not_pes), ""});
    pes_fields other = stamps(PTS, DTS, {});
    // The five low bits, those left beside 0xC0 for PTS and DTS and 0x20 for the ESCR.
    other.other_flags = 0x1F;
    c.push_back({"other_flags_ignored", pes_packet(4, pes_header(other)),
                 s("0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT + "\n"});
    bytes no_markers = pes_header(stamps({}, {}, {}));
    // 0x80 is '10', a PTS alone, and the 5 in byte 8 is the length of that PTS. It is appended by
    // hand at offset 9 to get one without marker bits.
    no_markers[7] = char(0x80);
    no_markers[8] = 5;
    no_markers += timestamp_field(2, PTS, false);
    c.push_back({"marker_bits_ignored", pes_packet(4, no_markers), s("0xe0 PTS ") + PTS_TEXT + "\n"});
    // Milliseconds are cut, not rounded: MAX33 leaves 64591 ticks after 95443 seconds, and 64591 /
    // 90 = 717.7 prints as .717. The DTS of 0 prints nine zeros without 0x.
    pes_fields extremes = stamps(MAX33, 0, MAX33);
    extremes.escr_extension = 0x1FF;
    c.push_back({"largest_and_zero_values", pes_packet(4, pes_header(extremes)),
                 "0xe0 PTS 0x1ffffffff 26:30:43.717 DTS 000000000 0:00:00.000 ESCR:0xe0 0x1ffffffff "
                 "26:30:43.717\n"});

    // The gate.
    bytes no_pusi = pes_packet(4, pes_header(stamps(PTS, {}, {})));
    // Each gate case spoils one bit of a packet that would otherwise print a line. Here it is the
    // payload unit start bit, 0x40 of byte 1.
    no_pusi[1] = char(no_pusi[1] & ~0x40);
    c.push_back({"no_pusi_no_pes_line", no_pusi, ""});
    bytes error = pes_packet(4, pes_header(stamps(PTS, {}, {})));
    // 0x80 of byte 1 is the transport error bit.
    error[1] = char(error[1] | 0x80);
    c.push_back({"transport_error_no_pes_line", error, ""});
    bytes no_payload = pes_packet(4, pes_header(stamps(PTS, {}, {})));
    // 0x10 of byte 3 says that a payload is present; the PES bytes are still there but must not be
    // read.
    no_payload[3] = char(no_payload[3] & ~0x10);
    c.push_back({"no_payload_no_pes_line", no_payload, ""});

    // PCR lines and the packet filter.
    c.push_back({"pcr", pcr_packet({.base = 329501070}), "PCR:0x100 0x13a3c98e 1:01:01.123\n"});
    c.push_back({"pcr_zero", pcr_packet({.base = 0}), "PCR:0x100 000000000 0:00:00.000\n"});
    c.push_back({"pcr_largest", pcr_packet({.base = MAX33}), "PCR:0x100 0x1ffffffff 26:30:43.717\n"});
    c.push_back({"pcr_extension_ignored", pcr_packet({.base = 90000, .extension = 0x1FF}),
                 "PCR:0x100 0x0015f90 0:00:01.000\n"});
    // A PCR needs a length of at least 7: one flags byte and six PCR bytes. There is no upper
    // limit, so even 255, longer than the packet, gives the line.
    c.push_back({"pcr_length_6_no_line", pcr_packet({.base = 90000, .adaptation_field_length = 6}), ""});
    c.push_back({"pcr_length_7_line", pcr_packet({.base = 90000, .adaptation_field_length = 7}), "PCR:0x100 0x0015f90 0:00:01.000\n"});
    c.push_back({"pcr_length_255_line", pcr_packet({.base = 90000, .adaptation_field_length = 255}), "PCR:0x100 0x0015f90 0:00:01.000\n"});
    bytes no_flag = pcr_packet({.base = 90000});
    // Byte 5 is the adaptation field's flags; the PCR bytes stay in place but nothing announces
    // them.
    no_flag[5] = 0;
    c.push_back({"pcr_flag_clear_no_line", no_flag, ""});
    // PIDs 0x0010 to 0x1FFE are examined. The cases stand on both sides of each end, and the
    // filter covers PES lines as well as PCR lines.
    c.push_back({"pid_15_dropped", pcr_packet({.pid = 0x000F, .base = 90000}), ""});
    c.push_back({"pid_16_examined", pcr_packet({.pid = 0x0010, .base = 90000}), "PCR:0x10 0x0015f90 0:00:01.000\n"});
    c.push_back({"pid_1ffe_examined", pcr_packet({.pid = 0x1FFE, .base = 90000}), "PCR:0x1ffe 0x0015f90 0:00:01.000\n"});
    c.push_back({"null_pid_dropped", pcr_packet({.pid = 0x1FFF, .base = 90000}), ""});
    c.push_back({"pid_15_pes_dropped", pes_packet(4, pes_header(stamps(PTS, {}, {})), 0x000F), ""});

    // A PCR and a PES header in one packet, with and without errors.
    packet_fields both;
    both.payload_unit_start_indicator = true;
    both.adaptation_field = true;
    both.adaptation = adaptation_with_pcr(90000);
    // Length 7 is just the flags byte and the PCR, which puts the PES header at P = 12.
    both.adaptation_field_length = 7;
    both.payload_bytes = pes_header(stamps(PTS, DTS, {}));
    bytes both_packet = make_packet(both);
    c.push_back({"pcr_then_pes", both_packet,
                 s("PCR:0x100 0x0015f90 0:00:01.000\n0xe0 PTS ") + PTS_TEXT + " DTS " + DTS_TEXT + "\n"});
    // The error bit silences the PES step only; the PCR line of the same packet stays.
    both_packet[1] = char(both_packet[1] | 0x80);
    c.push_back({"transport_error_keeps_pcr_only", both_packet, "PCR:0x100 0x0015f90 0:00:01.000\n"});
    // Length 255 puts P at 260, far past the packet: the PCR is read, the
    // PES header is not.
    both.adaptation_field_length = 255;
    c.push_back({"pcr_and_p260", make_packet(both), "PCR:0x100 0x0015f90 0:00:01.000\n--- 0x100\n"});

    // The short run end to end.
    packet_fields pat;
    pat.pid = 0;
    pat.payload_unit_start_indicator = true;
    packet_fields null_packet;
    null_packet.pid = 0x1FFF;
    // PID 0 and the null PID print nothing. The two stray bytes at the end give one dot and a
    // newline.
    c.push_back({"short_run", make_packet(pat) + pcr_packet({.base = 329501070}) + make_packet(null_packet) + "ab",
                 "PCR:0x100 0x13a3c98e 1:01:01.123\n.\n"});
    return c;
}

// These run as packets/stampscan; the plain TEST below uses the name only as text and does not
// derive from this class.
class stampscan : public testing::TestWithParam<scan_case> {};

TEST_P(stampscan, prints)
{
    run_result r = run_program(STAMPSCAN, GetParam().input);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    // The status is 1 for silent packets and failed bounds too, so only the output tells the cases
    // apart.
    EXPECT_EQ(r.status, 1);
}

// Case names must be unique and made of letters, digits and underscores, or gtest refuses them.
INSTANTIATE_TEST_SUITE_P(packets, stampscan, testing::ValuesIn(cases()),
                         [](const auto &i) { return std::string(i.param.name); });

// Differences only in reserved or extension bits print the same line.
TEST(stampscan, extension_bits_change_nothing)
{
    // b starts as a copy of a, so the ESCR extension is the only field in which the two PES
    // headers differ.
    pes_fields a = stamps(PTS, {}, ESCR), b = a;
    b.escr_extension = 0x155;
    run_result ra = run_program(STAMPSCAN, pes_packet(4, pes_header(a)) + pcr_packet({.base = 90000}));
    run_result rb = run_program(STAMPSCAN, pes_packet(4, pes_header(b)) + pcr_packet({.base = 90000, .extension = 0x0AA}));
    EXPECT_EQ(ra.out, rb.out);
    // Two empty outputs would be equal as well, so the comparison counts only if something was
    // printed.
    EXPECT_NE(ra.out, "");
}

}  // namespace
