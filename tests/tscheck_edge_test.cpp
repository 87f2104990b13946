// Inputs at the edges of what tscheck reads: sections across packets, at
// and past their longest, pointer_fields past the packet, several sections
// in a packet, thousands of PIDs, odd adaptation fields and PES headers,
// and more waiting occurrences than a clock holds. None may crash, and each
// gives the counts a reader of the stream would expect.
#include "json_counts.h"
#include "run_program.h"
#include "synthetic_stream.h"
#include "ts_build.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

constexpr std::uint16_t PMT_PID = 0x0100;
constexpr std::uint16_t VIDEO_PID = 0x0101;
constexpr std::uint16_t CAT_PID = 0x0001;
constexpr std::uint16_t SDT_PID = 0x0011;
constexpr std::uint16_t EIT_PID = 0x0012;
constexpr std::uint8_t TABLE_CAT = 0x01;
constexpr std::uint8_t TABLE_PMT = 0x02;
constexpr std::uint8_t TABLE_SDT = 0x42;
constexpr std::uint8_t TABLE_EIT = 0x4E;
constexpr std::size_t PACKET = 188;

struct report {
    std::string json;
    std::map<std::string, std::uint64_t> counts;
    int status;
};

report check(const bytes &input)
{
    run_result r = tscheck_from_file(input, {"--json"});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ", signal " << r.term_signal;
    return report{r.out, priorities_1_and_2(check_counts(r.out)), r.status};
}

// The counts of the checks of priority 1 and 2 named, every other 0.
std::map<std::string, std::uint64_t> only(const std::map<std::string, std::uint64_t> &nonzero)
{
    std::map<std::string, std::uint64_t> all;
    for (const char *name : {"TS_sync_loss", "PAT_error", "Continuity_count_error", "PMT_error",
                             "PID_error", "Transport_error", "CRC_error", "PCR_repetition_error",
                             "PCR_discontinuity_indicator_error", "PCR_accuracy_error", "PTS_error",
                             "CAT_error"})
        all[name] = 0;
    for (const auto &[name, count] : nonzero)
        all[name] = count;
    return all;
}

bytes pat(const std::vector<std::pair<std::uint16_t, std::uint16_t>> &programs, std::uint8_t cc = 0)
{
    section_fields f;
    f.body = pat_body(programs);
    return section_packets(0, {long_section(f)}, cc);
}

bytes section_of(std::uint8_t table_id, std::size_t body_size, bool good_crc = true,
                 std::uint16_t extension = 1)
{
    section_fields f;
    f.table_id = table_id;
    f.table_id_extension = extension;
    f.body = bytes(body_size, 'e');
    f.good_crc = good_crc;
    return long_section(f);
}

std::uint16_t pid_of(const bytes &packet)
{
    return std::uint16_t((static_cast<unsigned char>(packet[1]) & 0x1F) << 8 | static_cast<unsigned char>(packet[2]));
}

// Packet index k of a run of packets.
bytes packet(const bytes &packets, std::size_t k) { return packets.substr(k * PACKET, PACKET); }

// A PMT of 40 streams with descriptors: 616 bytes, 4 packets.
bytes big_pmt(bool good_crc = true)
{
    std::vector<es_entry> streams;
    for (std::uint16_t i = 0; i < 40; ++i)
        streams.push_back({0x1B, std::uint16_t(0x200 + i), bytes("\x05\x08" "HDMV\xFF\x1B\x44\x3F", 10)});
    section_fields f;
    f.table_id = TABLE_PMT;
    f.body = pmt_body(VIDEO_PID, streams);
    f.good_crc = good_crc;
    return section_packets(PMT_PID, {long_section(f)});
}

struct pmt_case {
    const char *name;
    bytes pmt_packets;
    std::map<std::string, std::uint64_t> counts;
    bool pmt_read;
};

bytes with_packet_changed(const bytes &packets, std::size_t k, const std::function<void(bytes &)> &change)
{
    bytes p = packet(packets, k);
    change(p);
    return packets.substr(0, k * PACKET) + p + packets.substr((k + 1) * PACKET);
}

TEST(tscheck_sections, a_pmt_across_four_packets)
{
    const bytes good = big_pmt();
    ASSERT_EQ(good.size(), 4 * PACKET);
    const bytes middle = packet(good, 1);
    const pmt_case cases[] = {
        {"whole", good, {}, true},
        {"CRC spoiled", big_pmt(false), {{"CRC_error", 1}}, false},
        {"a middle packet lost", packet(good, 0) + packet(good, 2) + packet(good, 3),
         {{"Continuity_count_error", 1}}, false},
        {"a middle packet damaged",
         with_packet_changed(good, 1, [](bytes &p) { p[1] = char(p[1] | 0x80); }), {{"Transport_error", 1}}, false},
        // The repeat is not read again, or the section would be spoiled.
        {"a middle packet repeated", packet(good, 0) + middle + middle + packet(good, 2) + packet(good, 3), {}, true},
        {"a middle packet scrambled",
         with_packet_changed(good, 1, [](bytes &p) { p[3] = char(p[3] | 0x80); }),
         {{"PMT_error", 1}, {"CAT_error", 1}}, false},
    };
    for (const pmt_case &c : cases) {
        report r = check(pat({{1, PMT_PID}}) + c.pmt_packets);
        EXPECT_EQ(r.counts, only(c.counts)) << c.name;
        EXPECT_EQ(occurrences(r.json, "\"stream_type\": 27"), c.pmt_read ? 40u : 0u) << c.name;
        EXPECT_EQ(occurrences(r.json, "\"pcr_pid\": 257"), c.pmt_read ? 1u : 0u) << c.name;
        EXPECT_EQ(occurrences(r.json, "\"pmt_pid\": 256"), 1u) << c.name;
    }
}

struct length_case {
    const char *name;
    std::uint16_t pid;
    bytes section;
    std::uint64_t crc_errors;
};

// A section with section_length as given and a CRC_32 that is wrong, so
// that a section read shows as one CRC_error.
bytes stated_length(std::uint8_t table_id, std::uint16_t section_length)
{
    section_fields f;
    f.table_id = table_id;
    f.section_length = section_length;
    f.body = bytes(section_length - 9, 'e');
    f.good_crc = false;
    return long_section(f);
}

TEST(tscheck_sections, longest_and_too_long)
{
    const length_case cases[] = {
        {"EIT of 4096 bytes, good", EIT_PID, section_of(TABLE_EIT, 4093 - 9), 0},
        {"EIT of 4096 bytes, spoiled", EIT_PID, section_of(TABLE_EIT, 4093 - 9, false), 1},
        {"EIT with section_length 4094", EIT_PID, stated_length(TABLE_EIT, 4094), 0},
        {"EIT with section_length 4095", EIT_PID, stated_length(TABLE_EIT, 4095), 0},
        {"PAT with section_length 1021", 0, stated_length(0x00, 1021), 1},
        {"PAT with section_length 1022", 0, stated_length(0x00, 1022), 0},
        {"PMT with section_length 1022", PMT_PID, stated_length(TABLE_PMT, 1022), 0},
    };
    for (const length_case &c : cases) {
        // The PID goes on: a section after the unreadable one is read.
        const bytes after = section_of(c.pid == 0 ? 0x00 : c.section[0], 20, false);
        const bytes packets = section_packets(c.pid, {c.section});
        const bytes input = pat({{1, PMT_PID}}) + packets +
                            section_packets(c.pid, {after}, std::uint8_t(packets.size() / PACKET));
        report r = check(c.pid == 0 ? input.substr(PACKET) : input);
        std::map<std::string, std::uint64_t> expected = {{"CRC_error", c.crc_errors + 1}};
        EXPECT_EQ(r.counts, only(expected)) << c.name;
    }
}

// What the first CRC_error says: "CRC_32 0x..., computed 0x...".
std::string crc_detail(const std::string &json)
{
    std::size_t at = json.find("CRC_32 0x");
    return at == std::string::npos ? "" : json.substr(at, json.find('"', at) - at);
}

// A PMT PID's buffer holds SECTION_HELD_MAX bytes: a longer section there
// (a private table) is checked by the CRC_32 worked out as it comes, with
// the same verdict and the same figures as where the section is held
// whole (the EIT PID), the last 4 bytes in or past the buffer.
TEST(tscheck_sections, long_sections_on_a_pmt_pid)
{
    constexpr std::uint8_t PRIVATE_TABLE = 0x80;
    for (std::size_t total : {1024, 1025, 1026, 1027, 1028, 1029, 2000, 4096})
        for (bool good : {true, false}) {
            const std::string name = std::to_string(total) + (good ? " bytes, good" : " bytes, spoiled");
            const bytes section = section_of(PRIVATE_TABLE, total - 12, good);
            ASSERT_EQ(section.size(), total);
            report held = check(pat({{1, PMT_PID}}) + section_packets(PMT_PID, {section}));
            report whole = check(pat({{1, PMT_PID}}) + section_packets(EIT_PID, {section}));
            EXPECT_EQ(held.counts, only({{"CRC_error", good ? 0 : 1}})) << name;
            EXPECT_EQ(whole.counts, held.counts) << name;
            EXPECT_EQ(crc_detail(held.json), crc_detail(whole.json)) << name;
            EXPECT_EQ(crc_detail(held.json).empty(), good) << name;
        }
}

struct pointer_case {
    const char *name;
    std::uint8_t pointer_field;
    std::uint64_t crc_errors;
};

// One packet of SDT: pointer_field, filler up to it, a section with a
// wrong CRC_32; then a packet with another such section.
TEST(tscheck_sections, pointer_field_up_to_and_past_the_packet)
{
    const pointer_case cases[] = {
        {"0", 0, 2},
        {"10", 10, 2},
        {"150: the section just fits", 150, 2},
        {"160: the section is cut by the next unit start", 160, 1},
        {"183: nothing after it", 183, 1},
        {"184: past the packet", 184, 1},
        {"255: past the packet", 255, 1},
    };
    const bytes section = section_of(TABLE_SDT, 20, false);
    for (const pointer_case &c : cases) {
        packet_fields f;
        f.pid = SDT_PID;
        f.payload_unit_start_indicator = true;
        f.payload_bytes = bytes(1, char(c.pointer_field)) + bytes(c.pointer_field, '\xFF') + section;
        report r = check(make_packet(f) + section_packets(SDT_PID, {section}, 1));
        EXPECT_EQ(r.counts, only({{"CRC_error", c.crc_errors}})) << "pointer_field " << c.name;
    }
}

struct several_case {
    const char *name;
    std::vector<bytes> sections;
    std::uint64_t crc_errors;
};

TEST(tscheck_sections, several_in_a_packet_and_across_packets)
{
    auto good = [](std::size_t body) { return section_of(TABLE_SDT, body, true); };
    auto bad = [](std::size_t body) { return section_of(TABLE_SDT, body, false); };
    const several_case cases[] = {
        {"three in one packet, all good", {good(20), good(20), good(20)}, 0},
        {"three in one packet, the middle one spoiled", {good(20), bad(20), good(20)}, 1},
        {"three in one packet, all spoiled", {bad(20), bad(20), bad(20)}, 3},
        // 150 + 100 + 100 bytes: the second ends in the next packet, whose
        // pointer_field leads past its end to the third.
        {"across packets, all good", {good(138), good(88), good(88)}, 0},
        {"across packets, the second spoiled", {good(138), bad(88), good(88)}, 1},
        {"across packets, the third spoiled", {good(138), good(88), bad(88)}, 1},
        {"across packets, all spoiled", {bad(138), bad(88), bad(88)}, 3},
        // 183 bytes: all of the first packet's payload after its pointer_field.
        {"one ending at the end of its packet", {good(171), bad(20)}, 1},
        {"one ending one byte into the next packet", {good(172), bad(20)}, 1},
        {"one ending one byte into the next packet, spoiled", {bad(172), good(20)}, 1},
        // Eleven of 4 packets' worth, most of them across a packet boundary.
        {"eleven, every other spoiled",
         {bad(60), good(60), bad(60), good(60), bad(60), good(60), bad(60), good(60), bad(60), good(60), bad(60)}, 6},
    };
    for (const several_case &c : cases) {
        report r = check(section_packets(SDT_PID, c.sections));
        EXPECT_EQ(r.counts, only({{"CRC_error", c.crc_errors}})) << c.name;
    }
}

TEST(tscheck_sections, table_ids_on_the_pat_and_cat_pids)
{
    packet_fields scrambled;
    scrambled.pid = VIDEO_PID;
    scrambled.transport_scrambling_control = 2;
    packet_fields scrambled_next = scrambled;
    scrambled_next.continuity_counter = 1;
    section_fields cat;
    cat.table_id = TABLE_CAT;
    const bytes cat_packets = section_packets(CAT_PID, {long_section(cat)});
    section_fields pat_section;
    pat_section.body = pat_body({{1, PMT_PID}});

    struct table_case {
        const char *name;
        bytes input;
        std::map<std::string, std::uint64_t> counts;
    } cases[] = {
        {"a PAT and an SDT on PID 0", section_packets(0, {long_section(pat_section), section_of(TABLE_SDT, 20)}),
         {{"PAT_error", 1}}},
        {"a PMT on PID 1", section_packets(CAT_PID, {section_of(TABLE_PMT, 20)}), {{"CAT_error", 1}}},
        {"scrambled, a CAT, scrambled again", make_packet(scrambled) + cat_packets + make_packet(scrambled_next),
         {{"CAT_error", 1}}},
        // A CAT with a wrong CRC_32 is not a CAT.
        {"a spoiled CAT, then scrambled",
         section_packets(CAT_PID, {section_of(TABLE_CAT, 0, false)}) + make_packet(scrambled),
         {{"CRC_error", 1}, {"CAT_error", 1}}},
    };
    for (const table_case &c : cases) {
        report r = check(c.input);
        EXPECT_EQ(r.counts, only(c.counts)) << c.name;
    }
}

// A new PAT that moves the program's PMT to another PID: the old PID is no
// PMT PID any more, so that no PMT_error counts the PMTs that stop coming
// there, and the program's PMT is the one on the new PID.
TEST(tscheck_sections, a_pmt_that_moves_to_another_pid)
{
    constexpr std::uint16_t MOVED_PMT_PID = SYNTHETIC_PMT_PID + 1;
    constexpr double MOVED_AT = 1.0;  // seconds; 2 s of stream time follow
    section_fields moved;
    moved.version_number = 1;
    moved.body = pat_body({{1, MOVED_PMT_PID}});
    synthetic_options o;
    o.seconds = 3.0;
    o.edit = [&](synthetic_packet &p) {
        if (p.time < MOVED_AT)
            return true;
        std::uint8_t cc = static_cast<unsigned char>(p.packet[3]) & 0x0F;
        if (p.pid == 0) {
            p.packet = section_packets(0, {long_section(moved)}, cc);
        } else if (p.pid == SYNTHETIC_PMT_PID) {
            p.packet[1] = char((p.packet[1] & 0xE0) | (MOVED_PMT_PID >> 8));
            p.packet[2] = char(MOVED_PMT_PID & 0xFF);
        }
        return true;
    };
    report r = check(synthetic_stream(o));
    EXPECT_EQ(r.counts, only({}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.json.find("\"pmt_pid\": 4097, \"pcr_pid\": 256"), std::string::npos) << r.json;
}

TEST(tscheck_sections, a_program_that_a_new_pat_drops)
{
    // Program 2 until 1 s, then a PAT of version 1 without it: its PMTs
    // stop on purpose, and the end of the stream counts no PMT_error.
    constexpr std::uint16_t DROPPED_PMT_PID = SYNTHETIC_PMT_PID + 1;
    constexpr double DROPPED_AT = 1.0;
    section_fields both, one;
    both.body = pat_body({{1, SYNTHETIC_PMT_PID}, {2, DROPPED_PMT_PID}});
    one.version_number = 1;
    one.body = pat_body({{1, SYNTHETIC_PMT_PID}});
    section_fields pmt2;
    pmt2.table_id = TABLE_PMT;
    pmt2.table_id_extension = 2;
    pmt2.body = pmt_body(SYNTHETIC_VIDEO_PID, {});
    std::uint8_t pmt2_cc = 0;
    synthetic_options o;
    o.seconds = 3.0;
    o.edit = [&](synthetic_packet &p) {
        std::uint8_t cc = static_cast<unsigned char>(p.packet[3]) & 0x0F;
        bool before = p.time < DROPPED_AT;
        if (p.pid == 0)
            p.packet = section_packets(0, {long_section(before ? both : one)}, cc);
        else if (p.pid == 0x1FFF && before)
            p.packet = section_packets(DROPPED_PMT_PID, {long_section(pmt2)}, pmt2_cc++ & 0x0F);
        return true;
    };
    report r = check(synthetic_stream(o));
    EXPECT_EQ(r.counts, only({}));
    EXPECT_EQ(r.status, 0);
}

TEST(tscheck_pids, every_pid)
{
    bytes once, twice;
    for (unsigned pid = 0; pid < 8192; ++pid) {
        packet_fields f;
        f.pid = std::uint16_t(pid);
        once += make_packet(f);
        twice += make_packet(f);
        f.continuity_counter = 2;  // one packet lost, or seen as lost
        twice += make_packet(f);
    }
    report r = check(once);
    EXPECT_EQ(r.counts, only({}));
    EXPECT_EQ(occurrences(r.json, "\n  {\"pid\": "), 8192u);
    EXPECT_NE(pid_entry(r.json, 8191), "");
    EXPECT_EQ(r.status, 0);

    r = check(twice);
    EXPECT_EQ(r.counts, only({{"Continuity_count_error", 8191}})) << "every PID but the null PID";
    EXPECT_EQ(listed_events(r.json), 20u);
    EXPECT_EQ(json_value(r.json, "events_not_listed"), "8171");
    EXPECT_EQ(pid_entry(r.json, 8190).find("{\"pid\": 8190, \"packets\": 2, \"tei\": 0, \"scrambled\": 0, \"cc_errors\": 1,"), 0u);
}

// More PCR PIDs than tscheck keeps clocks for: each PID's PCRs are still
// checked on their own.
TEST(tscheck_pids, twenty_pcr_pids)
{
    bytes input;
    for (std::uint64_t k = 0; k < 5; ++k)
        for (std::uint16_t i = 0; i < 20; ++i) {
            input += pcr_packet({.pid = std::uint16_t(0x300 + i), .base = 90000 + k * 4500});  // every 50 ms
        }
    report r = check(input);
    EXPECT_EQ(r.counts, only({{"PCR_repetition_error", 80}}));
    for (std::uint16_t i = 0; i < 20; ++i)
        EXPECT_NE(pid_entry(r.json, 0x300u + i).find("\"pcr\": {\"count\": 5, \"interval_ms\": "
                                                     "{\"min\": 50.000, \"mean\": 50.000, \"max\": 50.000}"),
                  std::string::npos)
            << i;
}

TEST(tscheck_pids, a_pat_of_500_programs)
{
    std::vector<std::pair<std::uint16_t, std::uint16_t>> first, second;
    for (std::uint16_t n = 1; n <= 500; ++n)
        (n <= 250 ? first : second).push_back({n, std::uint16_t(0x1000 + n)});
    section_fields f;
    f.body = pat_body(first);
    f.last_section_number = 1;
    bytes sections = long_section(f);
    f.body = pat_body(second);
    f.section_number = 1;
    report r = check(section_packets(0, {sections, long_section(f)}));
    EXPECT_EQ(r.counts, only({}));
    const std::size_t listed = occurrences(r.json, "\"program_number\": ");
    EXPECT_GT(listed, 0u);
    EXPECT_LE(listed, 500u);
}

// Odd fields in one packet each, on their own PIDs: nothing to count, and
// nothing read from past the packet or from where a field is too short.
struct odd_case {
    const char *name;
    bytes packet;
    const char *pid_figures;  // the end of the PID's entry: its "pcr" and "pes"
};

bytes odd_adaptation(std::uint16_t pid, std::uint8_t length, bool payload, const bytes &payload_bytes = "")
{
    packet_fields f;
    f.pid = pid;
    f.adaptation_field = true;
    f.payload = payload;
    f.payload_unit_start_indicator = !payload_bytes.empty();
    f.adaptation_field_length = length;
    f.adaptation = adaptation_with_pcr(90000);
    f.payload_bytes = payload_bytes;
    return make_packet(f);
}

// A PES header that starts so late that only its first n bytes fit.
bytes cut_pes(std::uint16_t pid, std::size_t n)
{
    pes_fields stamps;
    stamps.pts = 900000;
    stamps.dts = 896400;
    packet_fields f;
    f.pid = pid;
    f.adaptation_field = true;
    f.adaptation = bytes(1, '\0');  // no flags, then stuffing
    f.payload_unit_start_indicator = true;
    f.payload_bytes = pes_header(stamps).substr(0, n);
    return make_packet(f);
}

TEST(tscheck_pids, odd_fields)
{
    const bytes pes_start("\x00\x00\x01\xE0", 4);
    const odd_case cases[] = {
        {"adaptation_field_length 0", odd_adaptation(0x400, 0, true), "\"pcr\": null, \"pes\": null}"},
        {"adaptation_field_length 6, too short for its PCR", odd_adaptation(0x401, 6, false),
         "\"pcr\": null, \"pes\": null}"},
        {"adaptation_field_length 7, a PCR", odd_adaptation(0x402, 7, false),
         "\"pcr\": {\"count\": 1, \"interval_ms\": {\"min\": null, \"mean\": null, \"max\": null}, "
         "\"bitrate_bps\": {\"min\": null, \"mean\": null, \"max\": null}, \"accuracy_ns_max\": null, \"arrival\": null}, "
         "\"pes\": null}"},
        {"adaptation_field_length 183 and a payload flag", odd_adaptation(0x403, 183, true, pes_start),
         "\"pcr\": {\"count\": 1, \"interval_ms\": {\"min\": null, \"mean\": null, \"max\": null}, "
         "\"bitrate_bps\": {\"min\": null, \"mean\": null, \"max\": null}, \"accuracy_ns_max\": null, \"arrival\": null}, "
         "\"pes\": null}"},
        {"adaptation_field_length 184, past the packet", odd_adaptation(0x404, 184, true, pes_start),
         "\"pcr\": null, \"pes\": null}"},
        {"adaptation_field_length 255, past the packet", odd_adaptation(0x405, 255, false),
         "\"pcr\": null, \"pes\": null}"},
        {"a PES start code alone", cut_pes(0x406, 4),
         "\"pcr\": null, \"pes\": {\"count\": 1, \"pts\": 0, \"dts\": 0, \"pts_pcr_ms\": null}}"},
        {"a PES header cut in its PTS", cut_pes(0x407, 13),
         "\"pcr\": null, \"pes\": {\"count\": 1, \"pts\": 0, \"dts\": 0, \"pts_pcr_ms\": null}}"},
        {"a PES header cut in its DTS", cut_pes(0x408, 18),
         "\"pcr\": null, \"pes\": {\"count\": 1, \"pts\": 1, \"dts\": 0, \"pts_pcr_ms\": null}}"},
        {"a whole PES header", cut_pes(0x409, 19),
         "\"pcr\": null, \"pes\": {\"count\": 1, \"pts\": 1, \"dts\": 1, \"pts_pcr_ms\": null}}"},
    };
    bytes input;
    for (const odd_case &c : cases)
        input += c.packet;
    report r = check(input);
    EXPECT_EQ(r.counts, only({}));
    for (const odd_case &c : cases) {
        const std::string entry = pid_entry(r.json, pid_of(c.packet));
        const std::string tail = c.pid_figures;
        EXPECT_TRUE(entry.size() >= tail.size() && entry.compare(entry.size() - tail.size(), tail.size(), tail) == 0)
            << c.name << ": " << entry;
    }
}

// Between two PCRs a clock holds 65 536 occurrences that wait for their
// time; past that the whole interval goes without time, so no PTS of it
// is set against the clock.
TEST(tscheck_clock, waiting_occurrences_up_to_the_cap)
{
    for (const std::size_t waiting : {std::size_t(65536), std::size_t(65537)}) {
        bytes input = pcr_packet({.pid = VIDEO_PID, .base = 90000});
        pes_fields stamps;
        stamps.pts = 108000;
        packet_fields pes;
        pes.pid = 0x102;
        pes.payload_unit_start_indicator = true;
        pes.payload_bytes = pes_header(stamps);
        input.reserve(input.size() + (waiting + 2) * PACKET);
        for (std::size_t i = 0; i < waiting; ++i) {
            pes.continuity_counter = std::uint8_t(i);
            input += make_packet(pes);
        }
        input += pcr_packet({.pid = VIDEO_PID, .base = 90000 + 2700});  // 30 ms on
        report r = check(input);
        EXPECT_EQ(r.counts, only({})) << waiting;
        const std::string entry = pid_entry(r.json, 0x102);
        const std::string figures = "\"pes\": {\"count\": " + std::to_string(waiting) + ", \"pts\": " +
                                    std::to_string(waiting) + ", \"dts\": 0, \"pts_pcr_ms\": ";
        ASSERT_NE(entry.find(figures), std::string::npos) << entry;
        const std::string pts_pcr = entry.substr(entry.find(figures) + figures.size());
        // PTS 200 ms ahead of the first PCR, which the next one moves 30 ms on.
        EXPECT_EQ(pts_pcr, waiting == 65536 ? "{\"min\": 170.000, \"max\": 200.000}}}" : "null}}");
    }
}

}  // namespace
