#include "si_faults.h"

#include <memory>

namespace {

constexpr std::uint16_t CAT = 0x0001, NIT = 0x0010, SDT = 0x0011, EIT = 0x0012, RST = 0x0013, TDT = 0x0014;
constexpr std::uint16_t EMM_PID = 0x0201;    // in the CAT's CA_descriptor
constexpr std::uint16_t STRAY_PID = 0x0200;  // in no PMT and no CAT
constexpr std::int64_t UTC = 1'700'000'000;  // 2023-11-14

// The clean plan: the tables of the actual stream every second, those of
// other streams, the BAT, the EIT schedule, TDT, TOT and RST every 4 s.
const std::vector<si_send> CLEAN_PLAN = {
    {CAT, 0x01, 0xFFFF, {0}, 1, 0},
    {NIT, 0x40, 1, {0}, 1, 0},      {NIT, 0x41, 2, {0}, 4, 0.2},
    {SDT, 0x42, 1, {0}, 1, 0},      {SDT, 0x46, 2, {0}, 4, 0.2},  {SDT, 0x4A, 3, {0}, 4, 0.2},
    {EIT, 0x4E, 1, {0, 1}, 1, 0},   {EIT, 0x4F, 2, {0, 1}, 4, 0.2}, {EIT, 0x50, 1, {0}, 4, 0.2},
    {TDT, 0x70, 0, {0}, 4, 0.2},    {TDT, 0x73, 0, {0}, 4, 0.2},  {RST, 0x71, 0, {0}, 4, 0.2},
};

char byte(unsigned v) { return static_cast<char>(v & 0xFF); }

// A section without the long header; with a CRC_32 for the TOT.
bytes short_section(std::uint8_t table_id, const bytes &body, bool crc)
{
    std::size_t length = body.size() + (crc ? 4 : 0);
    bytes s{byte(table_id), byte(0x70 | (length >> 8)), byte(length)};
    s += body;
    if (crc) {
        std::uint32_t c = section_crc32(s);
        s += bytes{byte(c >> 24), byte(c >> 16), byte(c >> 8), byte(c)};
    }
    return s;
}

// A section of table_id with a body of its kind, no services or events.
bytes section_of(const si_send &d, std::uint8_t section_number)
{
    switch (d.table_id) {
    case 0x70: return short_section(0x70, utc_time_field(UTC), false);
    case 0x73: return short_section(0x73, utc_time_field(UTC) + bytes{byte(0xF0), 0}, true);
    case 0x71: case 0x72: return short_section(d.table_id, "", false);
    default: break;
    }
    section_fields f;
    f.table_id = d.table_id;
    f.table_id_extension = d.extension;
    f.section_number = section_number;
    f.last_section_number = std::uint8_t(d.sections.size() - 1);
    if (d.table_id == 0x01)  // CA_descriptor: CA_system_ID, then the EMM PID
        f.body = descriptor(0x09, bytes{0x0B, 0x00, byte(0xE0 | EMM_PID >> 8), byte(EMM_PID)});
    else if (d.table_id == 0x40 || d.table_id == 0x41 || d.table_id == 0x4A)
        f.body = bytes{byte(0xF0), 0, byte(0xF0), 0};  // no descriptors, no transport streams
    else if (d.table_id == 0x42 || d.table_id == 0x46)
        f.body = sdt_body(1, {});
    else
        f.body = eit_body(d.extension, 1, {});
    return long_section(f);
}

struct sender {
    std::vector<si_send> plan;
    std::vector<double> due;
    std::vector<std::uint8_t> cc = std::vector<std::uint8_t>(8192, 0);
    std::function<int(const si_send &, double)> copies;

    // The packet of the send most overdue at t, if any is due.
    bool next(double t, bytes &packet)
    {
        std::size_t best = plan.size();
        for (std::size_t i = 0; i < plan.size(); ++i)
            if (due[i] <= t + 1e-9 && (best == plan.size() || due[i] < due[best]))
                best = i;
        if (best == plan.size())
            return false;
        const si_send &d = plan[best];
        due[best] += d.period;
        int n = copies ? copies(d, t) : 1;
        if (n == 0)
            return next(t, packet);
        packet_fields f;
        f.pid = d.pid;
        f.continuity_counter = cc[d.pid]++ & 0x0F;
        if (!d.plain) {
            std::vector<bytes> sections(std::size_t(n - 1), section_of(d, d.sections[0]));
            for (std::uint8_t number : d.sections)
                sections.push_back(section_of(d, number));
            f.payload_unit_start_indicator = true;
            f.payload_bytes = byte(0);  // pointer_field
            for (const bytes &s : sections)
                f.payload_bytes += s;
        }
        packet = make_packet(f);
        return true;
    }
};

}  // namespace

bytes si_stream(const si_stream_options &o)
{
    auto s = std::make_shared<sender>();
    s->plan = CLEAN_PLAN;
    s->plan.insert(s->plan.end(), o.extra.begin(), o.extra.end());
    if (o.change_plan)
        o.change_plan(s->plan);
    for (const si_send &d : s->plan)
        s->due.push_back(d.first);
    s->copies = o.copies;
    synthetic_options so;
    so.seconds = o.seconds;
    so.edit = [s, edit = o.edit](synthetic_packet &p) {
        if (p.pid == 0x1FFF)
            s->next(p.time, p.packet);
        return edit ? edit(p) : true;
    };
    return synthetic_stream(so);
}

namespace {

using C = expected_count;

// Leaves out the sends of table_id (and section, when given) from from to
// before to seconds; sends the rest once.
std::function<int(const si_send &, double)> leave_out(std::uint8_t table_id, double from, double to)
{
    return [=](const si_send &d, double t) { return d.table_id == table_id && t >= from && t < to ? 0 : 1; };
}

// Sends the first section of table_id twice, 0 ms apart, once at about t.
std::function<int(const si_send &, double)> twice_at(std::uint8_t table_id, double at)
{
    return [=](const si_send &d, double t) { return d.table_id == table_id && t >= at && t < at + d.period ? 2 : 1; };
}

si_stream_options with_copies(std::function<int(const si_send &, double)> copies)
{
    si_stream_options o;
    o.copies = std::move(copies);
    return o;
}

si_stream_options with_extra(std::vector<si_send> extra)
{
    si_stream_options o;
    o.extra = std::move(extra);
    return o;
}

// The plan without section 1 of the EIT p/f sub-table of table_id.
si_stream_options without_section_1(std::uint8_t table_id)
{
    si_stream_options o;
    o.change_plan = [=](std::vector<si_send> &plan) {
        for (si_send &d : plan)
            if (d.table_id == table_id)
                d.sections = {0};
    };
    return o;
}

// Packets of the audio PID from from to before to seconds turned into null
// packets: the PID stops, and its next packet is a continuity error.
si_stream_options audio_left_out(double from, double to)
{
    si_stream_options o;
    o.edit = [=](synthetic_packet &p) {
        if (p.pid == SYNTHETIC_AUDIO_PID && p.time >= from && p.time < to) {
            packet_fields null_packet;
            null_packet.pid = 0x1FFF;
            p.packet = make_packet(null_packet);
        }
        return true;
    };
    return o;
}

// A packet of pid every second from first on.
si_stream_options packets_of(std::uint16_t pid, double first)
{
    return with_extra({{pid, 0, 0, {0}, 1, first, true}});
}

}  // namespace

const std::vector<si_fault_case> &si_fault_cases()
{
    static const std::vector<si_fault_case> cases = {
        // A table_id that does not belong on its PID; the stuffing table
        // 0x72 belongs on every SI PID.
        {"sdt-on-the-nit-pid", with_extra({{NIT, 0x42, 1, {0}, 100, 10}}), C{"NIT_actual_error", 1}, "table_id 0x42", {}},
        {"st-on-the-nit-pid", with_extra({{NIT, 0x72, 0, {0}, 100, 10}}), C{"NIT_actual_error", 0}, "", {}},
        {"nit-on-the-sdt-pid", with_extra({{SDT, 0x40, 1, {0}, 100, 10}}), C{"SDT_actual_error", 1}, "table_id 0x40", {}},
        {"st-on-the-sdt-pid", with_extra({{SDT, 0x72, 0, {0}, 100, 10}}), C{"SDT_actual_error", 0}, "", {}},
        {"sdt-on-the-eit-pid", with_extra({{EIT, 0x42, 1, {0}, 100, 10}}), C{"EIT_actual_error", 1}, "table_id 0x42", {}},
        {"eit-schedule-other-on-the-eit-pid", with_extra({{EIT, 0x60, 2, {0}, 100, 10}}), C{"EIT_actual_error", 0}, "", {}},
        {"tdt-on-the-rst-pid", with_extra({{RST, 0x70, 0, {0}, 100, 10}}), C{"RST_error", 1}, "table_id 0x70", {}},
        {"st-on-the-rst-pid", with_extra({{RST, 0x72, 0, {0}, 100, 10}}), C{"RST_error", 0}, "", {}},
        {"nit-on-the-tdt-pid", with_extra({{TDT, 0x40, 1, {0}, 100, 10}}), C{"TDT_error", 1}, "table_id 0x40", {}},
        {"st-on-the-tdt-pid", with_extra({{TDT, 0x72, 0, {0}, 100, 10}}), C{"TDT_error", 0}, "", {}},

        // The actual tables' maximum intervals, and one send left out.
        {"nit-actual-left-out-for-11-s", with_copies(leave_out(0x40, 10, 21)), C{"NIT_actual_error", 1}, "none for 10020.000 ms, over 10000 ms",
         {{"SI_repetition_error", 1}}},
        {"nit-actual-left-out-for-9-s", with_copies(leave_out(0x40, 10, 18.5)), C{"NIT_actual_error", 0}, "", {}},
        {"sdt-actual-left-out-for-3-s", with_copies(leave_out(0x42, 10, 12.5)), C{"SDT_actual_error", 1}, "none for 2020.000 ms, over 2000 ms",
         {{"SI_repetition_error", 1}}},
        {"sdt-actual-left-out-once", with_copies(leave_out(0x42, 10, 10.5)), C{"SDT_actual_error", 0}, "", {}},
        {"eit-pf-actual-left-out-for-3-s", with_copies(leave_out(0x4E, 10, 12.5)), C{"EIT_actual_error", 2}, "table_id 0x4E section 0: none for 2020.000 ms, over 2000 ms",
         {{"SI_repetition_error", 2}}},
        {"eit-pf-actual-left-out-once", with_copies(leave_out(0x4E, 10, 10.5)), C{"EIT_actual_error", 0}, "", {}},
        {"tdt-stops-at-4-s", with_copies(leave_out(0x70, 4, 100)), C{"TDT_error", 1}, "none for 30020.000 ms, over 30000 ms", {{"SI_repetition_error", 1}}},
        {"tdt-left-out-for-20-s", with_copies(leave_out(0x70, 4, 24)), C{"TDT_error", 0}, "", {}},

        // Two sections of one kind closer than 25 ms; a table of two
        // sections sent back to back is not that.
        {"nit-actual-twice", with_copies(twice_at(0x40, 10)), C{"NIT_actual_error", 1}, "table_id 0x40 extension 1 section 0: 0.000 ms after the previous, under 25 ms",
         {{"SI_repetition_error", 1}}},
        {"sdt-actual-twice", with_copies(twice_at(0x42, 10)), C{"SDT_actual_error", 1}, "table_id 0x42 extension 1 section 0: 0.000 ms after the previous, under 25 ms",
         {{"SI_repetition_error", 1}}},
        {"eit-pf-actual-twice", with_copies(twice_at(0x4E, 10)), C{"EIT_actual_error", 1}, "table_id 0x4E extension 1 section 0: 0.000 ms after the previous, under 25 ms",
         {{"SI_repetition_error", 1}}},
        {"rst-twice", with_copies(twice_at(0x71, 10)), C{"RST_error", 1}, "table_id 0x71: 0.000 ms after the previous, under 25 ms", {}},
        {"tdt-twice", with_copies(twice_at(0x70, 10)), C{"TDT_error", 1}, "table_id 0x70: 0.000 ms after the previous, under 25 ms", {{"SI_repetition_error", 1}}},
        {"eit-schedule-twice", with_copies(twice_at(0x50, 10)), C{"SI_repetition_error", 1}, "table_id 0x50 extension 1 section 0: 0.000 ms after the previous, under 25 ms", {}},
        {"eit-schedule-in-two-sections", with_extra({{EIT, 0x51, 1, {0, 1}, 4, 0.2}}), C{"SI_repetition_error", 0}, "", {}},

        // The tables of other streams, per section, and the BAT and TOT of
        // SI_repetition_error: one send left out (8 s) or two (12 s).
        {"nit-other-left-out-twice", with_copies(leave_out(0x41, 10, 17)), C{"NIT_other_error", 1}, "table_id 0x41 extension 2 section 0: none for 10020.000 ms, over 10000 ms",
         {{"SI_repetition_error", 1}}},
        {"nit-other-left-out-once", with_copies(leave_out(0x41, 10, 13)), C{"NIT_other_error", 0}, "", {}},
        {"sdt-other-left-out-twice", with_copies(leave_out(0x46, 10, 17)), C{"SDT_other_error", 1}, "table_id 0x46 extension 2 section 0: none for 10020.000 ms, over 10000 ms",
         {{"SI_repetition_error", 1}}},
        {"sdt-other-left-out-once", with_copies(leave_out(0x46, 10, 13)), C{"SDT_other_error", 0}, "", {}},
        {"eit-pf-other-left-out-twice", with_copies(leave_out(0x4F, 10, 17)), C{"EIT_other_error", 2}, "table_id 0x4F extension 2 section 0: none for 10020.000 ms, over 10000 ms",
         {{"SI_repetition_error", 2}}},
        {"eit-pf-other-left-out-once", with_copies(leave_out(0x4F, 10, 13)), C{"EIT_other_error", 0}, "", {}},
        {"bat-left-out-twice", with_copies(leave_out(0x4A, 10, 17)), C{"SI_repetition_error", 1}, "table_id 0x4A extension 3 section 0: none for 10020.000 ms, over 10000 ms", {}},
        {"tot-stops-at-4-s", with_copies(leave_out(0x73, 4, 100)), C{"SI_repetition_error", 1}, "table_id 0x73: none for 30020.000 ms, over 30000 ms", {}},

        // EIT p/f sub-tables without their section 1.
        {"eit-pf-actual-without-section-1", without_section_1(0x4E), C{"EIT_PF_error", 1}, "table_id 0x4E extension 1 section 1: missing for 2020.000 ms while the other section comes, over 2000 ms",
         {{"EIT_actual_error", 1}}},
        {"eit-pf-other-without-section-1", without_section_1(0x4F), C{"EIT_PF_error", 1}, "table_id 0x4F extension 2 section 1: missing for 10020.000 ms while the other section comes, over 10000 ms", {}},

        // PIDs that nothing refers to, and those the CAT or the reserved
        // range cover.
        {"stray-pid", packets_of(STRAY_PID, 5), C{"Unreferenced_PID", 1}, "no PMT or CAT refers to it for 520.000 ms, over 500 ms", {}},
        {"emm-pid-of-the-cat", packets_of(EMM_PID, 5), C{"Unreferenced_PID", 0}, "", {}},
        {"reserved-pid", packets_of(0x0015, 5), C{"Unreferenced_PID", 0}, "", {}},

        // 1.6 PID_error: a PID of the PMT that stops for more than 5 s; or
        // never comes (the PMT's first reference counts).
        {"audio-stops-for-6-s", audio_left_out(10, 16.5), C{"PID_error", 1}, "none for 5040.000 ms, over 5000 ms",
         {{"PTS_error", 1}, {"Continuity_count_error", 1}}},
        {"audio-stops-for-4-s", audio_left_out(10, 14), C{"PID_error", 0}, "",
         {{"PTS_error", 1}, {"Continuity_count_error", 1}}},
        {"audio-never-comes", audio_left_out(0, 100), C{"PID_error", 1}, "none for 5040.000 ms, over 5000 ms", {}},
    };
    return cases;
}
