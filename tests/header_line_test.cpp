// The header line of hdrlist and hdrlistpos, and hdrlistpos's positions.
#include "run_program.h"
#include "ts_build.h"

#include <gtest/gtest.h>

namespace {

// Runs the two listing programs on packets built in memory and compares their output and exit
// status with expectations written out by hand. line_cases pairs packet settings with the line
// that must come out; the header_line tests send them through make_packet into hdrlist and
// hdrlistpos, first one by one, then joined behind stray bytes. The second half gives hdrlistpos
// longer byte streams, has positions_of reduce the output to the leading position of the packet
// lines, and compares that with known offsets. The helper here starts from the defaults of
// packet_fields, so a case sets just what differs.
packet_fields fields(std::uint16_t pid, std::uint8_t cc)
{
    packet_fields f;
    f.pid = pid;
    f.continuity_counter = cc;
    return f;
}

struct line_case {
    const char *name;
    packet_fields packet;
    std::string line;
};

std::vector<line_case> line_cases()
{
    std::vector<line_case> cases;

    packet_fields f = fields(0x100, 0);
    f.payload_unit_start_indicator = true;
    f.adaptation_field = true;
    // The line ends with the four bytes behind the 4-byte packet header. With an adaptation field
    // the first of them is its length byte, so 07 comes before 50 00 01.
    f.adaptation_field_length = 7;
    f.adaptation = bytes("\x50\x00\x01", 3);
    cases.push_back({"pusi_adaptation_and_payload", f, "0100 0 -- PUSI ADAP PAYLOAD 07 50 00 01\n"});

    f = fields(0x0000, 0xA);
    f.payload_unit_start_indicator = true;
    f.payload_bytes = bytes("\x00\x00\x01\xC0", 4);
    cases.push_back({"pid_0_pes_start", f, "0000 A -- PUSI PAYLOAD 00 00 01 C0\n"});

    f = fields(0x1FFF, 0);
    // No payload bytes are set, so the four FF come from what make_packet fills a packet with.
    cases.push_back({"null_packet", f, "1FFF 0 -- PAYLOAD FF FF FF FF\n"});

    f = fields(0x100, 5);
    f.transport_error_indicator = true;
    f.transport_scrambling_control = 3;
    f.payload_bytes = bytes("\x12\x34\x56\x78", 4);
    cases.push_back({"error_and_scrambled", f, "0100 5 CA TSEI PAYLOAD 12 34 56 78\n"});

    f = fields(0x100, 7);
    f.transport_error_indicator = f.payload_unit_start_indicator = f.transport_priority = true;
    f.transport_scrambling_control = 2;
    f.adaptation_field = true;
    // A length of 0 still takes its own byte: the line shows 00 for it, then the payload's 00 01
    // E0.
    f.adaptation_field_length = 0;
    f.payload_bytes = bytes("\x00\x01\xE0", 3);
    cases.push_back({"every_flag", f, "0100 7 CA TSEI PUSI PRIO ADAP PAYLOAD 00 00 01 E0\n"});

    f = fields(0x0011, 0xF);
    f.adaptation_field = true;
    // Without a payload its word is missing but the space behind it stays, hence two spaces. B7 is
    // 183, the length that fills the packet: 188 less the 4 header bytes and the length byte.
    f.payload = false;
    f.adaptation = bytes("\x00", 1);
    cases.push_back({"adaptation_only_two_spaces", f, "0011 F -- ADAP  B7 00 FF FF\n"});

    f = fields(0x0200, 0);
    f.payload = false;
    f.payload_bytes = bytes("\x11\x22\x33\x44", 4);
    cases.push_back({"no_flag_word_two_spaces", f, "0200 0 --  11 22 33 44\n"});

    // transport_scrambling_control 1 is "not scrambled" in the line.
    f = fields(0x1ABC, 9);
    f.transport_scrambling_control = 1;
    f.payload_bytes = bytes("\xAB\xCD\xEF\x00", 4);
    cases.push_back({"scrambling_control_1_not_marked", f, "1ABC 9 -- PAYLOAD AB CD EF 00\n"});

    // Byte 1 of 0xFF: the three flags never reach into the PID.
    f = fields(0x1FFF, 0);
    f.transport_error_indicator = f.payload_unit_start_indicator = f.transport_priority = true;
    f.payload = false;
    f.payload_bytes = bytes("\x01\x02\x03\x04", 4);
    cases.push_back({"all_flags_with_highest_pid", f, "1FFF 0 -- TSEI PUSI PRIO  01 02 03 04\n"});
    return cases;
}

void PrintTo(const line_case &c, std::ostream *os) { *os << c.line; }

class header_line : public testing::TestWithParam<line_case> {};

TEST_P(header_line, hdrlist)
{
    run_result r = run_program(HDRLIST, make_packet(GetParam().packet));
    EXPECT_EQ(r.out, GetParam().line);
    // The cases here expect status 1 when the input ends with a whole packet, and 0 when the last
    // packet is cut.
    EXPECT_EQ(r.status, 1);
}

TEST_P(header_line, hdrlistpos_puts_the_position_in_front)
{
    run_result r = run_program(HDRLISTPOS, make_packet(GetParam().packet));
    EXPECT_EQ(r.out, "000000000000 " + GetParam().line);
    EXPECT_EQ(r.status, 1);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(examples, header_line, testing::ValuesIn(line_cases()),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(header_line, every_packet_listed_unfiltered)
{
    bytes input = "abc";
    for (const line_case &c : line_cases())
        input += make_packet(c.packet);
    std::string expected = ".\n";
    for (const line_case &c : line_cases())
        expected += c.line;
    run_result r = run_program(HDRLIST, input);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

// Every line of hdrlistpos's output that holds a packet, reduced to its
// position.
std::vector<std::string> positions_of(const std::string &out)
{
    std::vector<std::string> positions;
    std::size_t start = 0;
    // Steps from line to line and counts on a '\n' at the end of each one. Lines that start with a
    // dot report skipped bytes and carry no position.
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (out[start] != '.')
            positions.push_back(out.substr(start, out.find(' ', start) - start));
        start = end + 1;
    }
    return positions;
}

struct position_case {
    const char *name;
    bytes input;
    std::vector<std::string> positions;
    int status;
};

// Must stand before POSITION_CASES, whose entries are built from it: objects of one file are
// initialized in the order they are written.
const bytes PACKET = make_packet(fields(0x100, 0));
const bytes FALSE_SYNC = bytes("\x47\x01\x02\x03\x04\x05\x06\x07", 8);

// Positions are byte offsets in hex: BC is 188, one packet on. 25 stray bytes after the first
// packet put the next at 188 + 25 = 213, D5. The cut packet of 8 bytes is still listed, as its
// header and the four bytes shown are there.
const position_case POSITION_CASES[] = {
    {"aligned", repeat(PACKET, 4), {"000000000000", "0000000000BC", "000000000178", "000000000234"}, 1},
    {"three_stray_bytes_first", "abc" + repeat(PACKET, 3), {"000000000003", "0000000000BF", "00000000017B"}, 1},
    {"one_stray_byte_between", PACKET + "x" + PACKET + "x" + PACKET, {"000000000000", "0000000000BD", "00000000017A"}, 1},
    {"25_skipped_bytes", PACKET + bytes(25, 'x') + PACKET, {"000000000000", "0000000000D5"}, 1},
    // The false packet at offset 2 takes 187 bytes, into the real packet at
    // offset 10; the hunt skips the rest of it up to the next real packet.
    {"false_sync_inside_garbage", "zz" + FALSE_SYNC + PACKET + PACKET, {"000000000002", "0000000000C6"}, 1},
    {"cut_last_packet_still_listed", PACKET + PACKET.substr(0, 8), {"000000000000", "0000000000BC"}, 0},
};

void PrintTo(const position_case &c, std::ostream *os) { *os << c.name; }

class positions : public testing::TestWithParam<position_case> {};

TEST_P(positions, are_offsets_of_sync_bytes)
{
    run_result r = run_program(HDRLISTPOS, GetParam().input);
    EXPECT_EQ(positions_of(r.out), GetParam().positions);
    EXPECT_EQ(r.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(examples, positions, testing::ValuesIn(POSITION_CASES),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
