// The service information of tscheck: the text decoder on a known string of
// each character table of ETSI EN 300 468 Annex A; SDT, EIT, NIT, TDT and
// TOT sections built from named fields through the whole program, the ones
// it must not take (a bad CRC_32, current_next_indicator 0) among them; the
// metrics of the services.
#include "exposition.h"
#include "metrics.h"
#include "net_build.h"
#include "run_program.h"
#include "setup.h"
#include "si_tables.h"
#include "si_text.h"
#include "ts_build.h"
#include "utf8_check.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// ---- The text decoder.

struct text_case {
    // Shown by PrintTo when a case fails, and appended to nothing else, so it may hold any
    // characters. The test's own name comes from the index of the case.
    std::string what;
    bytes in;
    std::string out;  // UTF-8
};

// GoogleTest finds this by argument-dependent lookup and prints the description with a failed
// case; without it the parameter would be dumped as the raw bytes of the struct.
void PrintTo(const text_case &c, std::ostream *os) { *os << c.what; }

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

// A word of each part of ISO/IEC 8859 in its own bytes, by N.
struct word_8859 {
    // Used both as the third byte of the long selector 0x10 0x00 N and as the index into
    // SHORT_SELECTOR_OF, so it must stay below 16.
    unsigned n;
    bytes in;
    std::string out;
};
// Most words hold a byte that other parts read differently, so that a wrong table shows: 0xA4 at
// the end of the word of part 15 is the euro sign there but the currency sign in part 1. There is
// no entry 12, as that part does not exist.
const word_8859 WORDS_8859[] = {
    {1, "\xC6\x72\xF8\x73\x6B\xF8\x62\x69\x6E\x67", "Ærøskøbing"},
    {2, "\xA3\xF3\x64\xBC", "Łódź"},
    {3, "\xA1\x61\xF5\x61\x72", "Ħaġar"},
    {4, "\xD3\x65\x6B\x61\x76\x61", "Ķekava"},
    {5, "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет"},
    {6, "\xE5\xD1\xCD\xC8\xC7", "مرحبا"},
    {7, "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1", "Καλημέρα"},
    {8, "\xF9\xEC\xE5\xED", "שלום"},
    {9, "\xDD\x73\x74\x61\x6E\x62\x75\x6C", "İstanbul"},
    {10, "\xDE\xF3\x72\x73\x68\xF6\x66\x6E", "Þórshöfn"},
    {11, "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี"},
    {13, "\xD0\x69\x61\x75\x6C\x69\x61\x69", "Šiauliai"},
    {14, "\xD0\x79\x64\x64\x67\x72\x75\x67", "Ŵyddgrug"},
    {15, "\x50\x72\x69\x78\x20\x35\xA4", "Prix 5€"},
};

// The one-byte selectors 0x01 to 0x0B stand for ISO/IEC 8859-5 to 15.
constexpr std::uint8_t SHORT_SELECTOR_OF[16] = {0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0, 0x09, 0x0A, 0x0B};

std::vector<text_case> text_cases()
{
    // Literals are split where a letter after a hex escape would be read as another hex digit:
    // "\xC2e" would be one escape, not 0xC2 and the letter e. Input with a zero byte needs the s
    // suffix or an explicit length, since construction from a plain pointer stops at the first
    // NUL. Malformed input is expected to give one replacement character for each bad byte: 0xFF
    // gives one, the encoded surrogate 0xED 0xA0 0x80 three.
    std::vector<text_case> cases = {
        {"ISO/IEC 6937 without a selector, a diacritic before its letter", "Caf\xC2" "e", "Café"},
        {"emphasis codes dropped, the line break a space", "\x86" "bold" "\x87\x8A" "next", "bold next"},
        {"UCS-2 (0x11), with its emphasis and line break codes",
         "\x11\x03\x95\xE0\x86\x03\xBB\x03\xBB\x03\xAC\x03\xB4\x03\xB1\xE0\x87\xE0\x8A\x00\x21"s, "Ελλάδα !"},
        {"KS X 1001 (0x12)", "\x12\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
        {"GB 2312 (0x13)", "\x13\xD6\xD0\xCE\xC4\xCC\xA8", "中文台"},
        {"Big5 (0x14)", "\x14\xBB\x4F\xC6\x57", "臺灣"},
        {"UTF-8 (0x15), with its emphasis code", "\x15\xC5\x81\xC3\xB3\x64\xEE\x82\x86\xC5\xBA\x20\xE6\x9D\xB1\xE4\xBA\xAC",
         "Łódź 東京"},
        {"an empty string", "", ""},
        {"a selector alone", "\x15", ""},
        {"a reserved selector", "\x0C" "abc", FFFD},
        {"0x08, where ISO/IEC 8859-12 would be", "\x08" "abc", FFFD},
        {"0x10 0x00 0x0C, the same", bytes("\x10\x00\x0C" "abc", 6), FFFD},
        {"0x10 with a second byte that is not 0", bytes("\x10\x01\x02" "abc", 6), FFFD},
        {"0x1F, an encoding_type_id this decoder does not know", "\x1F\x01" "abc", FFFD},
        {"UTF-8 that is not", "\x15" "a\xFF" "b\xED\xA0\x80" "c", "a" + FFFD + "b" + FFFD + FFFD + FFFD + "c"},
        {"a NUL is no text", bytes("a\0b", 3), "a" + FFFD + "b"},
        {"Big5 cut inside a character", "\x14\xBB\x4F\xC6", "臺" + FFFD},
        {"UCS-2 of an odd length", "\x11\x00\x41\x00"s, "A" + FFFD},
        {"control characters of C0 stay, for the outputs to escape", "a\x01" "b", "a\x01" "b"},
    };
    // Each word is tried with the long selector and, where the part has one, the short selector as
    // well. Part 5 gives 0x10 0x00 0x05 and then the word, and 0x01 and then the same word; both
    // must decode to the same text. Parts 1 to 4 have a 0 in SHORT_SELECTOR_OF and get the long
    // form alone.
    for (const word_8859 &w : WORDS_8859) {
        std::string part = "ISO/IEC 8859-" + std::to_string(w.n);
        cases.push_back({part + " by 0x10 0x00 N", bytes("\x10\x00", 2) + char(w.n) + w.in, w.out});
        if (SHORT_SELECTOR_OF[w.n])
            cases.push_back({part + " by its one-byte selector", char(SHORT_SELECTOR_OF[w.n]) + w.in, w.out});
    }
    return cases;
}

// GoogleTest builds a new fixture for each test, so every test starts with freshly opened tables:
// a default character set changed in one does not reach the next, and the count of opened
// conversions starts again. The nullptr asks for no particular default, and text without a
// selector is then read as ISO/IEC 6937.
struct decoder : testing::Test {
    text_tables t;
    // A fatal failure here keeps the test body from running on tables that did not open.
    void SetUp() override { ASSERT_TRUE(text_tables_open(t, nullptr)); }
    void TearDown() override { text_tables_close(t); }
    // The room counts the terminating NUL and must not exceed SI_NAME_SIZE, the size of the buffer
    // behind it. The result is read back as a C string, which loses nothing because a NUL in the
    // input comes out as a replacement character. Through whole, a caller learns whether the text
    // fitted.
    std::string decode(const bytes &in, std::size_t room = SI_NAME_SIZE, bool *whole = nullptr)
    {
        char out[SI_NAME_SIZE];
        bool w = decode_si_text(t, reinterpret_cast<const unsigned char *>(in.data()), in.size(), out, room);
        if (whole)
            *whole = w;
        return out;
    }
};

// Joins the fixture to a parameter, so the table of known strings goes through the same decode
// helper as the single tests.
struct decoder_tables : decoder, testing::WithParamInterface<text_case> {};

TEST_P(decoder_tables, known_string)
{
    const text_case &c = GetParam();
    // Starts as the opposite of what is expected, so the check below also proves that the decoder
    // reported a result. Damaged input still counts as whole: replacing bad bytes is not cutting.
    bool whole = false;
    EXPECT_EQ(decode(c.in, SI_NAME_SIZE, &whole), c.out);
    EXPECT_TRUE(whole);
}

// Named by index because GoogleTest allows only letters, digits and underscores in these names,
// and the descriptions have spaces and slashes. A case inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(annex_a, decoder_tables, testing::ValuesIn(text_cases()),
                         [](const auto &i) { return std::to_string(i.index); });

// Cut to its room after a whole character, and said so.
TEST_F(decoder, cut_after_a_whole_character)
{
    bool whole = true;
    // Room 6 leaves 5 bytes beside the NUL. Two é take 4, and the third would need 2 more, so it
    // is dropped entirely rather than leaving half a character in the fifth byte.
    EXPECT_EQ(decode("\x15\xC3\xA9\xC3\xA9\xC3\xA9", 6, &whole), "éé");
    EXPECT_FALSE(whole);
    // The same rule at full size: 255 letters and the NUL fill the buffer, and the other 45
    // letters are lost.
    EXPECT_EQ(decode(bytes(300, 'a'), SI_NAME_SIZE, &whole), std::string(255, 'a'));
    EXPECT_FALSE(whole);
}

// --charset: the table of text without a selector; one the C library does
// not know leaves the one before.
TEST_F(decoder, charset_for_text_without_a_selector)
{
    // The refused name must leave a working default behind, which the next decode proves by still
    // reading the 0xC2 accent of ISO/IEC 6937.
    EXPECT_FALSE(text_tables_set_default(t, "NO-SUCH-CHARSET"));
    EXPECT_EQ(decode("Caf\xC2" "e"), "Café");
    ASSERT_TRUE(text_tables_set_default(t, "ISO-8859-2"));
    EXPECT_EQ(decode("\xA3\xF3\x64\xBC"), "Łódź");
    EXPECT_EQ(decode("\x15\xC5\x81"), "Ł");  // a selector still selects
}

// Each conversion is opened on the first string of its table, and once:
// a stream loads only the modules of the tables it uses.
TEST_F(decoder, conversions_opened_once_when_first_needed)
{
    // The counter is followed through every kind of string. The first ISO/IEC 8859-5 text makes it
    // 1, and neither a second one nor a reserved selector moves it. UTF-8 and the default table
    // then add one each, giving 3, so UTF-8 input is counted as a conversion too. A last UTF-8
    // string finds its conversion already open.
    EXPECT_EQ(t.opens, 0u);
    EXPECT_EQ(decode("\x01\xBC\xDE"), "Мо");  // ISO/IEC 8859-5
    EXPECT_EQ(t.opens, 1u);
    EXPECT_EQ(decode("\x01\xBC"), "М");
    EXPECT_EQ(decode("\x0D" "reserved"), FFFD);  // a reserved selector opens nothing
    EXPECT_EQ(t.opens, 1u);
    EXPECT_EQ(decode("\x15\xC3\xA9"), "é");
    EXPECT_EQ(decode("Caf\xC2" "e"), "Café");
    EXPECT_EQ(t.opens, 3u);
    EXPECT_EQ(decode("\x15" "a"), "a");
    EXPECT_EQ(t.opens, 3u);
}

// ---- Sections through the whole program.

constexpr std::int64_t T0 = 1797609600;  // 2026-12-18 16:00:00 UTC
// Reports print these in decimal, so 0x2001 appears as 8193 in the expected lines.
constexpr std::uint16_t TSID = 7, ONID = 0x2001;

// Table_id 0x42 is the SDT of the actual stream and 0x46 that of another one. The two flags are
// positional, CRC first and then current, so a section that is valid but not yet current needs
// "true, false". The tsid travels as the table_id_extension.
bytes sdt(std::vector<sdt_service> services, std::uint8_t table_id = 0x42, bool good_crc = true,
          bool current = true, std::uint16_t tsid = TSID)
{
    section_fields f;
    f.table_id = table_id;
    f.table_id_extension = tsid;
    f.body = sdt_body(ONID, services);
    f.good_crc = good_crc;
    f.current_next_indicator = current;
    return long_section(f);
}

// Fields not set here keep the defaults of sdt_service, which the reports show as running and not
// scrambled. The provider comes after the name in the parameters but before it in the descriptor.
sdt_service named(std::uint16_t id, const bytes &name, const bytes &provider = "Provider", std::uint8_t type = 0x01)
{
    sdt_service v;
    v.service_id = id;
    v.descriptors = service_descriptor(type, provider, name);
    return v;
}

// Table_id 0x4E is the present/following EIT of the actual stream, with the service_id as its
// table_id_extension. Section 0 carries the present event and section 1 the following one;
// last_section_number stays 1 even when a test asks for section 2.
bytes eit(std::uint16_t service_id, std::uint8_t section_number, std::vector<eit_event> events,
          bool good_crc = true, bool current = true)
{
    section_fields f;
    f.table_id = 0x4E;
    f.table_id_extension = service_id;
    f.section_number = section_number;
    f.last_section_number = 1;
    f.body = eit_body(TSID, ONID, events);
    f.good_crc = good_crc;
    f.current_next_indicator = current;
    return long_section(f);
}

// The duration is in seconds: 1800 is reported as 0:30:00.
eit_event event_of(const bytes &name, std::int64_t start, std::uint32_t duration)
{
    eit_event e;
    e.start_utc = start;
    e.duration = duration;
    e.descriptors = short_event_descriptor(name);
    return e;
}

// Table_id 0x40 is the NIT of the actual network. The network_id 0x3001 is the 12289 of the
// expected output.
bytes nit(const bytes &name, bool good_crc = true, bool current = true)
{
    section_fields f;
    f.table_id = 0x40;
    f.table_id_extension = 0x3001;
    f.body = nit_body(network_name_descriptor(name));
    f.good_crc = good_crc;
    f.current_next_indicator = current;
    return long_section(f);
}

using pid_sections = std::vector<std::pair<std::uint16_t, std::vector<bytes>>>;

// A PAT and PMT of program 1, then the sections of each PID.
bytes stream_of(const pid_sections &tables)
{
    // Program 1 is the only one announced, which is why service 1 is reported with "program 1"
    // while services 3 and 5 have "no program".
    section_fields pat;
    pat.body = pat_body({{1, 0x1000}});
    section_fields pmt;
    pmt.table_id = 0x02;
    pmt.body = pmt_body(0x1FFF, {{0x1B, 0x0100, ""}});
    bytes s = section_packets(0x0000, {long_section(pat)}) + section_packets(0x1000, {long_section(pmt)});
    // List a PID once, with all its sections in sending order. Each call of section_packets packs
    // its list without being told where an earlier call left the continuity counter.
    for (const auto &[pid, sections] : tables)
        s += section_packets(pid, sections);
    return s;
}

// The lines of the service information in the text report: from the first
// of them up to the PID table.
std::string si_lines(const std::string &report)
{
    // The block may begin with any of the three lines, depending on which tables were sent. A line
    // that is absent yields npos, the largest value, so the minimum picks the earliest one
    // present.
    std::size_t from = std::string::npos;
    for (const char *start : {"\nservices   ", "\nnetwork    network_id", "\ntime       "})
        from = std::min(from, report.find(start));
    if (from == std::string::npos)
        return "";
    // Skips the newline matched before the first line. The length is counted from that newline, so
    // the result still includes the newline ending the last line, as the expected strings do.
    return report.substr(from + 1, report.find("\n\nPID") - from);
}

// Empty lines mean that the report must have no service information at all, not merely an empty
// list.
struct si_case {
    const char *what;
    pid_sections tables;
    std::string lines;  // of the text report
};

void PrintTo(const si_case &c, std::ostream *os) { *os << c.what; }

// Must be defined before SI_CASES, which concatenates it while being initialized: objects of one
// source file are initialized in the order they are defined.
const std::string ONE_SERVICE = "services   1 (SDT actual: transport_stream_id 7, original_network_id 8193)\n";

// The PIDs are those DVB assigns: 0x0010 for the NIT, 0x0011 for the SDT, 0x0012 for the EIT,
// 0x0014 for TDT and TOT. Rejected sections carry values that would be visible if taken, such as a
// TOT one hour later, which would move the last time. The final case puts valid sections on each
// other's PIDs and expects nothing.
const si_case SI_CASES[] = {
    {"an SDT actual: name, provider, type, program, running_status",
     {{0x0011, {sdt({named(1, "One HD", "Broadcaster", 0x19)})}}},
     ONE_SERVICE + "  service 1  \"One HD\"  provider \"Broadcaster\"  H.264 HD television  program 1  running\n"},
    {"an SDT sent again unchanged, then changed: the later name",
     {{0x0011, {sdt({named(1, "Old")}), sdt({named(1, "Old")}), sdt({named(1, "New")}), sdt({named(1, "New")})}}},
     ONE_SERVICE + "  service 1  \"New\"  provider \"Provider\"  digital television  program 1  running\n"},
    {"an SDT actual with a bad CRC_32 is not taken", {{0x0011, {sdt({named(1, "One")}, 0x42, false)}}}, ""},
    {"an SDT actual not yet current is not taken",
     {{0x0011, {sdt({named(1, "One")}, 0x42, true, false)}}}, ""},
    {"an SDT other: its services with their stream, without a program",
     {{0x0011, {sdt({named(1, "Here")}), sdt({named(9, "There")}, 0x46, true, true, 8)}}},
     "services   2 (SDT actual: transport_stream_id 7, original_network_id 8193)\n"
     "  service 1  \"Here\"  provider \"Provider\"  digital television  program 1  running\n"
     "  service 9 of transport_stream_id 8, original_network_id 8193  \"There\"  provider \"Provider\"  "
     "digital television  running\n"},
    {"a service without a program, not running, scrambled, of a type without a name",
     {{0x0011, {sdt({[] {
           // Service_id 5 is not in the PAT, 0x80 is a user defined type and running_status 1
           // means not running, so one service covers every departure from the usual line.
           sdt_service v = named(5, "Five", "P", 0x80);
           v.running_status = 1;
           v.free_ca_mode = true;
           return v;
       }()})}}},
     ONE_SERVICE + "  service 5  \"Five\"  provider \"P\"  user defined  no program  not running"
                   "  scrambled (free_CA_mode 1)\n"},
    {"the EIT present/following: sections 0 and 1",
     {{0x0011, {sdt({named(1, "One")})}},
      {0x0012, {eit(1, 0, {event_of("News", T0, 1800)}), eit(1, 1, {event_of("Film", T0 + 1800, 5400)})}}},
     ONE_SERVICE + "  service 1  \"One\"  provider \"Provider\"  digital television  program 1  running\n"
                   "    present    2026-12-18 16:00:00 UTC  0:30:00  \"News\"\n"
                   "    following  2026-12-18 16:30:00 UTC  1:30:00  \"Film\"\n"},
    {"EIT sections with a bad CRC_32, not current, or past section 1 are not taken",
     {{0x0011, {sdt({named(1, "One")})}},
      {0x0012, {eit(1, 0, {event_of("Bad", T0, 60)}, false), eit(1, 1, {event_of("Next", T0, 60)}, true, false),
                eit(1, 2, {event_of("Later", T0, 60)})}}},
     ONE_SERVICE + "  service 1  \"One\"  provider \"Provider\"  digital television  program 1  running\n"},
    {"an EIT of a service the SDT does not list",
     {{0x0012, {eit(3, 0, {event_of("Only here", T0, 60)})}}},
     "services   1\n  service 3  (in the EIT, not in the SDT)  no program\n"
     "    present    2026-12-18 16:00:00 UTC  0:01:00  \"Only here\"\n"},
    {"the NIT actual: network_id and network_name", {{0x0010, {nit("\x05" "Ulus A\xDE")}}},
     "network    network_id 12289  name \"Ulus AŞ\"\n"},
    {"a NIT with a bad CRC_32 or not current is not taken",
     {{0x0010, {nit("Bad", false), nit("Next", true, false)}}}, ""},
    {"TDT and TOT: the first and the last time",
     {{0x0014, {tdt_section(T0), tot_section(T0 + 30), tdt_section(T0 + 60)}}},
     "time       TDT/TOT first 2026-12-18 16:00:00 UTC, last 2026-12-18 16:01:00 UTC\n"},
    {"a TOT with a bad CRC_32 is not taken",
     {{0x0014, {tdt_section(T0), tot_section(T0 + 3600, false)}}},
     "time       TDT/TOT first 2026-12-18 16:00:00 UTC, last 2026-12-18 16:00:00 UTC\n"},
    {"names are shown as their characters, quotes and control characters escaped",
     {{0x0011, {sdt({named(1, "<script>alert(1)</script>", "say \"hi\"\\\x01")})}}},
     ONE_SERVICE + "  service 1  \"<script>alert(1)</script>\"  provider \"say \\\"hi\\\"\\\\\\x01\"  "
                   "digital television  program 1  running\n"},
    {"SI on PIDs that do not carry it is not read",
     {{0x0012, {sdt({named(1, "One")})}}, {0x0011, {nit("Net")}}}, ""},
};

class si_sections : public testing::TestWithParam<si_case> {};

TEST_P(si_sections, text_report)
{
    const si_case &c = GetParam();
    run_result r = tscheck(stream_of(c.tables), {});
    // Compares the whole block, so an extra or missing line fails as well as a wrong one. The full
    // report is printed on failure because the extracted part may be empty.
    EXPECT_EQ(si_lines(r.out), c.lines) << r.out;
    EXPECT_TRUE(utf8_valid(r.out));
}

INSTANTIATE_TEST_SUITE_P(tables, si_sections, testing::ValuesIn(SI_CASES),
                         [](const auto &i) { return std::to_string(i.index); });

// The JSON form of the same: null without SI; names escaped as JSON wants.
TEST(si_json, null_without_and_escaped_names_with)
{
    run_result none = tscheck(stream_of({}), {"--json"});
    EXPECT_NE(none.out.find("\n \"si\": null,\n"), std::string::npos) << none.out;

    // Section 1 of the EIT is sent without an event, which must give "following": null and not an
    // event with empty fields.
    run_result r = tscheck(stream_of({{0x0011, {sdt({named(1, "<script>alert(1)</script>", "a\"b\\c\x01")})}},
                                      {0x0012, {eit(1, 0, {event_of("News", T0, 1800)}), eit(1, 1, {})}},
                                      {0x0010, {nit("Net")}},
                                      {0x0014, {tdt_section(T0)}}}),
                           {"--json"});
    EXPECT_NE(r.out.find("\n \"si\": {\"transport_stream_id\": 7, \"original_network_id\": 8193, "
                         "\"network\": {\"network_id\": 12289, \"name\": \"Net\"}, \"services\": "
                         "[{\"service_id\": 1, \"name\": \"<script>alert(1)</script>\", "
                         "\"provider\": \"a\\\"b\\\\c\\u0001\", \"type\": \"digital television\", \"program\": 1, "
                         "\"running_status\": \"running\", \"free_ca_mode\": false, "
                         "\"present\": {\"name\": \"News\", \"start_utc\": \"2026-12-18T16:00:00Z\", "
                         "\"duration_s\": 1800}, \"following\": null, \"service_type\": 1, \"actual\": true, "
                         "\"transport_stream_id\": 7, \"original_network_id\": 8193}], "
                         "\"services_not_listed\": 0, \"names_cut\": 0, "
                         "\"time\": {\"tdt_first_utc\": \"2026-12-18T16:00:00Z\", "
                         "\"tdt_last_utc\": \"2026-12-18T16:00:00Z\", \"tdt_minus_arrival_s\": null}},\n"),
              std::string::npos)
        << r.out;
}

// ffmpeg's SDT (tests/streams/make-streams.sh): the name in UTF-8, the
// provider in ISO/IEC 8859-9, both exactly as given to ffmpeg.
TEST(si_real_stream, names_of_ffmpeg_sdt)
{
    const std::string stream = read_file(std::string(TSPEEK_SOURCE_DIR) + "/tests/streams/service-names.ts");
    run_result text = tscheck(stream, {});
    EXPECT_EQ(si_lines(text.out), "services   1 (SDT actual: transport_stream_id 1, original_network_id 65281)\n"
                                  "  service 1  \"Télé Łódź 東京\"  provider \"Türk Yayın AŞ\"  digital television"
                                  "  program 1  running\n");
    run_result json = tscheck(stream, {"--json"});
    EXPECT_NE(json.out.find("{\"service_id\": 1, \"name\": \"Télé Łódź 東京\", \"provider\": \"Türk Yayın AŞ\", "
                            "\"type\": \"digital television\", \"program\": 1, "),
              std::string::npos)
        << json.out;
}

// In a capture, the TDT against the time the capturing host stamped on its
// datagram; without arrival times, no such figure.
TEST(si_time, tdt_minus_arrival_of_a_capture)
{
    const bytes ts = stream_of({{0x0014, {tdt_section(T0)}}});
    feed_fields f;
    // The datagram is stamped a quarter of a second after the time its TDT states, hence T0 minus
    // (T0 + 0.25 s) = -0.250 s. T0 is a 64-bit integer, so the product in nanoseconds does not
    // overflow.
    f.first_time_ns = T0 * 1000000000 + 250000000;
    const std::vector<unsigned char> capture = pcap_file({}, feed_records(ts, f));
    const std::string captured(capture.begin(), capture.end());
    run_result r = tscheck(captured, {});
    EXPECT_EQ(si_lines(r.out), "time       TDT/TOT first 2026-12-18 16:00:00 UTC, last 2026-12-18 16:00:00 UTC; "
                               "TDT minus arrival -0.250 s\n")
        << r.out;
    run_result json = tscheck(captured, {"--json"});
    EXPECT_NE(json.out.find("\"time\": {\"tdt_first_utc\": \"2026-12-18T16:00:00Z\", "
                            "\"tdt_last_utc\": \"2026-12-18T16:00:00Z\", \"tdt_minus_arrival_s\": -0.250}"),
              std::string::npos)
        << json.out;
}

// --charset: the table of names without a selector, through the program;
// one the C library does not convert is a usage error before any input.
TEST(si_charset, option)
{
    // Both strings lack a selector and read differently in the two tables. The provider is right
    // by default and the name right with ISO-8859-2, so each run shows that one table served both
    // strings.
    const bytes stream = stream_of({{0x0011, {sdt({named(1, "\xA3\xF3\x64\xBC", "Caf\xC2" "e")})}}});
    EXPECT_EQ(si_lines(tscheck(stream, {}).out),
              ONE_SERVICE + "  service 1  \"£ðd¼\"  provider \"Café\"  digital television  program 1  running\n");
    EXPECT_EQ(si_lines(tscheck(stream, {"--charset", "ISO-8859-2"}).out),
              ONE_SERVICE + "  service 1  \"Łódź\"  provider \"CafÂe\"  digital television  program 1  running\n");
    // Empty standard output shows that the refusal comes before any report is written.
    run_result r = tscheck(stream, {"--charset", "NO-SUCH-CHARSET"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tscheck: --charset NO-SUCH-CHARSET: not a character set this C library converts (iconv -l lists "
                     "them)\n");
}

// Up to 512 services are listed; the rest are counted.
TEST(si_bounds, services_past_the_table_are_counted)
{
    // Four sections of 130 services make 520, numbered 1 to 520 without a gap. They add to each
    // other instead of replacing what came before, so the table fills at service 512 and the 8
    // from 513 to 520 are only counted.
    std::vector<bytes> sections;
    for (unsigned part = 0; part < 4; ++part) {
        std::vector<sdt_service> services;
        for (unsigned i = 0; i < 130; ++i)
            services.push_back(named(std::uint16_t(1 + part * 130 + i), "S"));
        sections.push_back(sdt(services));
    }
    run_result r = tscheck(stream_of({{0x0011, sections}}), {});
    std::string lines = si_lines(r.out);
    // With a start position of 0, rfind can match at the beginning only, which makes this a test
    // of the prefix.
    EXPECT_EQ(lines.rfind("services   512 (SDT actual", 0), 0u) << lines;
    EXPECT_NE(lines.find("\n  service 512  \"S\""), std::string::npos);
    EXPECT_EQ(lines.find("\n  service 513 "), std::string::npos);
    EXPECT_NE(lines.find("\n  and 8 services not listed (no room for more than 512)\n"), std::string::npos);
}

// ---- The metrics of the services, label values escaped.

TEST(si_metrics, service_info_per_service_of_the_stream)
{
    // The sections are given straight to si_section, with no packets or program around them, and
    // the metrics are then written from the same state.
    stream_state *s = new stream_state;
    ASSERT_TRUE(stream_state_init(*s, 4));
    // Quote, backslash and newline are the three characters that the Prometheus text format
    // escapes in a label value.
    bytes here = sdt({named(1, "Quote \" back \\ line \n end", "Prov")});
    std::string e40;
    for (int i = 0; i < 40; ++i)
        e40 += "é";
    // Forty é are 80 bytes of UTF-8, more than the 64 a label may have; 32 of them remain. The
    // leading 0x15 selects UTF-8 and is not part of the name.
    bytes long_one = sdt({named(3, "\x15" + e40, "P")}, 0x42, true, true, TSID);
    // A service of transport stream 8, announced by the SDT other. The text report lists such
    // services, but the metrics must leave them out.
    bytes there = sdt({named(2, "Elsewhere")}, 0x46, true, true, 8);
    for (const bytes &d : {here, long_one, there})
        si_section(*s->si, 0x0011, reinterpret_cast<const unsigned char *>(d.data()), d.size(), si_arrival{});
    std::vector<char> buf(1 << 20);
    std::size_t n = write_metrics(*s, FORMAT_PROMETHEUS, buf.data(), buf.size());
    // Checked before n is used as a length, since the overflow value is not a count of bytes
    // written.
    ASSERT_NE(n, METRICS_OVERFLOW);
    std::string text(buf.data(), n);
    EXPECT_NE(text.find("\ntscheck_service_info{service_id=\"1\",name=\"Quote \\\" back \\\\ line \\n end\","
                        "provider=\"Prov\",type=\"digital television\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Elsewhere"), std::string::npos) << "a service of another stream";
    // A long name cut to 64 bytes, after a whole character.
    EXPECT_NE(text.find("{service_id=\"3\",name=\"" + e40.substr(0, 64) + "\",provider=\"P\""), std::string::npos)
        << text;
    // Releases what the state holds while the object still exists; delete then frees the object
    // itself.
    stream_state_free(*s);
    delete s;
}

}  // namespace
