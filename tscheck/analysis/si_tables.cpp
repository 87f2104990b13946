// Analysis layer: see si_tables.h. Field positions are those of ETSI
// EN 300 468, counted from table_id.
#include "si_tables.h"

#include "si_ids.h"
#include "si_text.h"

#include <cstring>

namespace {

constexpr std::uint8_t TAG_NETWORK_NAME = 0x40;
constexpr std::uint8_t TAG_SERVICE = 0x48;
constexpr std::uint8_t TAG_SHORT_EVENT = 0x4D;

constexpr std::size_t LONG_HEADER_SIZE = 8;    // up to last_section_number
constexpr std::size_t SDT_HEADER_SIZE = 11;    // up to reserved_future_use
constexpr std::size_t SDT_SERVICE_SIZE = 5;    // service_id to descriptors_loop_length
constexpr std::size_t EIT_HEADER_SIZE = 14;    // up to last_table_id
constexpr std::size_t EIT_EVENT_SIZE = 12;     // event_id to descriptors_loop_length
constexpr std::size_t NIT_HEADER_SIZE = 10;    // up to network_descriptors_length
constexpr std::size_t TIME_SECTION_SIZE = 8;   // TDT: the header and UTC_time
constexpr std::size_t UTC_TIME_AT = 3;
constexpr std::int64_t MJD_OF_1970 = 40587;    // Modified Julian Date of 1970-01-01

constexpr std::uint16_t u16_at(const unsigned char *b) { return std::uint16_t(b[0] << 8 | b[1]); }
constexpr std::size_t length12_at(const unsigned char *b) { return std::size_t(b[0] & 0x0F) << 8 | b[1]; }

// Two BCD digits; ok turns false on a digit past 9.
int bcd(std::uint8_t b, bool &ok)
{
    if ((b >> 4) > 9 || (b & 0x0F) > 9)
        ok = false;
    return (b >> 4) * 10 + (b & 0x0F);
}

// hh mm ss in BCD, as seconds; false when not BCD or all ones (undefined).
bool bcd_seconds(const unsigned char *p, std::int64_t &seconds, int hours_max)
{
    if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF)
        return false;
    bool ok = true;
    int h = bcd(p[0], ok), m = bcd(p[1], ok), s = bcd(p[2], ok);
    if (!ok || h > hours_max || m > 59 || s > 59)
        return false;
    seconds = h * 3600 + m * 60 + s;
    return true;
}

// UTC_time and start_time: 16 bits of MJD, then hh mm ss in BCD.
bool utc_of(const unsigned char *p, std::int64_t &utc)
{
    std::int64_t seconds;
    if ((p[0] == 0xFF && p[1] == 0xFF) || !bcd_seconds(p + 2, seconds, 23))
        return false;
    utc = (std::int64_t(u16_at(p)) - MJD_OF_1970) * 86400 + seconds;
    return true;
}

void text(si_state &si, const unsigned char *in, std::size_t size, char *out)
{
    if (!decode_si_text(si.text, in, size, out, SI_NAME_SIZE))
        ++si.names_cut;
}

// The descriptor of tag among those of [at, end): its bytes after the
// length in body and their count; false when there is none.
bool find_descriptor(const unsigned char *at, const unsigned char *end, std::uint8_t tag,
                     const unsigned char *&body, std::size_t &size)
{
    while (end - at >= 2 && std::size_t(end - at) >= 2u + at[1]) {
        if (at[0] == tag) {
            body = at + 2;
            size = at[1];
            return true;
        }
        at += 2 + at[1];
    }
    return false;
}

// The entry of a service: of this stream by service_id, of another by all
// three ids. A new one when it is not there and there is room; nullptr
// otherwise, counted once per service_id.
si_service *service_for(si_state &si, bool actual, std::uint16_t tsid, std::uint16_t onid, std::uint16_t sid)
{
    for (unsigned i = 0; i < si.service_count; ++i) {
        si_service &v = si.services[i];
        if (v.service_id == sid && v.actual == actual &&
            (actual || (v.transport_stream_id == tsid && v.original_network_id == onid)))
            return &v;
    }
    if (si.service_count == SI_SERVICES_MAX) {
        std::uint8_t bit = std::uint8_t(1u << (sid & 7));
        if (!(si.not_listed[sid >> 3] & bit)) {
            si.not_listed[sid >> 3] |= bit;
            ++si.services_not_listed;
        }
        return nullptr;
    }
    si_service &v = si.services[si.service_count++];
    std::memset(&v, 0, sizeof v);
    v.actual = actual;
    v.transport_stream_id = tsid;
    v.original_network_id = onid;
    v.service_id = sid;
    return &v;
}

// service_descriptor: service_type, the provider's name, the service's name.
void read_service_descriptor(si_state &si, si_service &v, const unsigned char *q, std::size_t size)
{
    if (size < 2 || std::size_t(2) + q[1] + 1 > size)
        return;
    std::size_t provider_size = q[1];
    std::size_t name_size = q[2 + provider_size];
    if (3 + provider_size + name_size > size)
        return;
    v.has_descriptor = true;
    v.service_type = q[0];
    text(si, q + 2, provider_size, v.provider);
    text(si, q + 3 + provider_size, name_size, v.name);
}

void read_sdt(si_state &si, const unsigned char *d, std::size_t total, bool actual)
{
    if (total < SDT_HEADER_SIZE + SECTION_CRC_SIZE)
        return;
    std::uint16_t tsid = u16_at(d + 3), onid = u16_at(d + 8);
    if (actual) {
        si.sdt_seen = true;
        si.transport_stream_id = tsid;
        si.original_network_id = onid;
    }
    const unsigned char *end = d + total - SECTION_CRC_SIZE;
    for (const unsigned char *at = d + SDT_HEADER_SIZE; end - at >= std::ptrdiff_t(SDT_SERVICE_SIZE);) {
        std::size_t loop = length12_at(at + 3);
        const unsigned char *descriptors = at + SDT_SERVICE_SIZE;
        if (std::size_t(end - descriptors) < loop)
            return;  // runs past the section: the rest cannot be trusted
        si_service *v = service_for(si, actual, tsid, onid, u16_at(at));
        if (v) {
            v->described = true;
            v->running_status = at[3] >> 5;
            v->free_ca_mode = (at[3] & 0x10) != 0;
            const unsigned char *q;
            std::size_t size;
            if (find_descriptor(descriptors, descriptors + loop, TAG_SERVICE, q, size))
                read_service_descriptor(si, *v, q, size);
        }
        at = descriptors + loop;
    }
}

// EIT present/following actual: section 0 holds the present event, 1 the
// following one; a section without an event says there is none.
void read_eit_pf(si_state &si, const unsigned char *d, std::size_t total)
{
    std::uint8_t section_number = d[6];
    if (section_number > 1 || total < EIT_HEADER_SIZE + SECTION_CRC_SIZE)
        return;
    si_service *v = service_for(si, true, u16_at(d + 8), u16_at(d + 10), u16_at(d + 3));
    if (!v)
        return;
    si_event &e = section_number == 0 ? v->present : v->following;
    e.known = false;
    const unsigned char *at = d + EIT_HEADER_SIZE, *end = d + total - SECTION_CRC_SIZE;
    if (end - at < std::ptrdiff_t(EIT_EVENT_SIZE))
        return;
    std::size_t loop = length12_at(at + 10);
    const unsigned char *descriptors = at + EIT_EVENT_SIZE;
    if (std::size_t(end - descriptors) < loop)
        return;
    e.known = true;
    e.start_known = utc_of(at + 2, e.start_utc);
    std::int64_t duration = 0;
    e.duration_known = bcd_seconds(at + 7, duration, 99);
    e.duration_s = std::uint32_t(duration);
    e.name[0] = '\0';
    const unsigned char *q;
    std::size_t size;
    // short_event_descriptor: ISO_639_language_code, then the event's name.
    if (find_descriptor(descriptors, descriptors + loop, TAG_SHORT_EVENT, q, size) && size >= 4 &&
        std::size_t(4) + q[3] <= size)
        text(si, q + 4, q[3], e.name);
}

void read_nit(si_state &si, const unsigned char *d, std::size_t total)
{
    if (total < NIT_HEADER_SIZE + SECTION_CRC_SIZE)
        return;
    si.nit_seen = true;
    si.network_id = u16_at(d + 3);
    const unsigned char *at = d + NIT_HEADER_SIZE, *end = d + total - SECTION_CRC_SIZE;
    std::size_t loop = length12_at(d + 8);
    if (std::size_t(end - at) < loop)
        return;
    const unsigned char *q;
    std::size_t size;
    if (find_descriptor(at, at + loop, TAG_NETWORK_NAME, q, size)) {
        si.network_named = true;
        text(si, q, size, si.network_name);
    }
}

void read_time(si_state &si, const unsigned char *d, std::size_t total, bool tdt, si_arrival arrival)
{
    std::int64_t utc;
    if (total < TIME_SECTION_SIZE || !utc_of(d + UTC_TIME_AT, utc))
        return;
    si_time &t = si.time;
    if (!t.known)
        t.first_utc = utc;
    t.known = true;
    t.last_utc = utc;
    if (tdt && arrival.known) {
        t.arrival_known = true;
        t.tdt_minus_arrival_s = double(utc) - double(arrival.utc_ns) / 1e9;
    }
}

// Whether this very section (same table, extension, number and CRC_32)
// was the last decoded in its slot; notes it when not.
bool seen_before(si_state &si, const unsigned char *d, std::size_t total)
{
    std::uint32_t key = std::uint32_t(d[0]) << 24 | std::uint32_t(u16_at(d + 3)) << 8 | d[6];
    const unsigned char *c = d + total - SECTION_CRC_SIZE;
    std::uint32_t crc = std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 | std::uint32_t(c[2]) << 8 | c[3];
    si_seen &slot = si.seen[(key * 2654435761u) >> (32 - SI_SEEN_BITS)];
    if (slot.key == key && slot.crc == crc)
        return true;
    slot = si_seen{key, crc};
    return false;
}

}  // namespace

bool si_open(si_state &si, const char *default_charset)
{
    si_reset(si);
    return text_tables_open(si.text, default_charset);
}

void si_close(si_state &si) { text_tables_close(si.text); }

bool si_set_charset(si_state &si, const char *charset) { return text_tables_set_default(si.text, charset); }

void si_reset(si_state &si)
{
    // The entries are read only up to service_count, and each is cleared
    // when taken: the large table is not written here.
    si.sdt_seen = false;
    si.transport_stream_id = si.original_network_id = 0;
    si.nit_seen = si.network_named = false;
    si.network_id = 0;
    si.network_name[0] = '\0';
    si.time = si_time{};
    si.service_count = 0;
    si.services_not_listed = 0;
    si.names_cut = 0;
    std::memset(si.not_listed, 0, sizeof si.not_listed);
    std::memset(si.seen, 0, sizeof si.seen);
}

void si_section(si_state &si, std::uint16_t pid, const unsigned char *d, std::size_t total, si_arrival arrival)
{
    std::uint8_t table_id = d[0];
    if (pid == TDT_PID && (table_id == TABLE_ID_TDT || table_id == TABLE_ID_TOT)) {
        read_time(si, d, total, table_id == TABLE_ID_TDT, arrival);
        return;
    }
    bool section_syntax_indicator = (d[1] & 0x80) != 0;
    if (!section_syntax_indicator || total < LONG_HEADER_SIZE + SECTION_CRC_SIZE || !(d[5] & 0x01))
        return;
    // Each table only on its PID; a section unchanged since it was last
    // decoded tells nothing new.
    if (pid == SDT_PID && (table_id == TABLE_ID_SDT_ACTUAL || table_id == TABLE_ID_SDT_OTHER)) {
        if (!seen_before(si, d, total))
            read_sdt(si, d, total, table_id == TABLE_ID_SDT_ACTUAL);
    } else if (pid == EIT_PID && table_id == TABLE_ID_EIT_PF_ACTUAL) {
        if (!seen_before(si, d, total))
            read_eit_pf(si, d, total);
    } else if (pid == NIT_PID && table_id == TABLE_ID_NIT_ACTUAL) {
        if (!seen_before(si, d, total))
            read_nit(si, d, total);
    }
}
