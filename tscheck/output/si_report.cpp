// Output layer: see si_report.h.
#include "si_report.h"

#include "si.h"

#include <cmath>
#include <cstring>

namespace {

// service_type of ETSI EN 300 468, 0x00 to 0x20.
constexpr const char *SERVICE_TYPE_NAMES[] = {
    "",
    "digital television",
    "digital radio",
    "teletext",
    "NVOD reference",
    "NVOD time-shifted",
    "mosaic",
    "FM radio",
    "DVB SRM",
    "",
    "advanced codec digital radio",
    "H.264 mosaic",
    "data broadcast",
    "",
    "RCS Map",
    "RCS FLS",
    "DVB MHP",
    "MPEG-2 HD television",
    "", "", "", "",
    "H.264 SD television",
    "H.264 SD NVOD time-shifted",
    "H.264 SD NVOD reference",
    "H.264 HD television",
    "H.264 HD NVOD time-shifted",
    "H.264 HD NVOD reference",
    "H.264 3D HD television",
    "H.264 3D HD NVOD time-shifted",
    "H.264 3D HD NVOD reference",
    "HEVC television",
    "HEVC UHD television",
};

constexpr const char *RUNNING_STATUS_NAMES[8] = {
    "undefined", "not running", "starts in a few seconds", "pausing", "running", "off-air", "reserved",
    "reserved",
};

// The program whose program_number is the service's service_id; -1 when none.
int program_of(const stream_state &s, const si_service &v)
{
    // The first match wins. The result is an index into s.programs and not a program number, so
    // callers must test for -1 before they use it.
    for (unsigned i = 0; i < s.program_count; ++i)
        if (s.programs[i].program_number == v.service_id)
            return int(i);
    return -1;
}

// The type in words, or its number when it has no name here.
const char *type_text(std::uint8_t service_type, char *text, std::size_t size)
{
    // The result points either to a constant name or into the caller's buffer, so the buffer must
    // live as long as the result is in use. Type 0x09 has an empty name and gives "service_type
    // 0x09", 18 bytes with its end, within the 32 that the callers bring.
    const char *name = service_type_name(service_type);
    if (*name)
        return name;
    std::snprintf(text, size, "service_type 0x%02X", service_type);
    return text;
}

// A name between quotes, with quotes, backslashes and control characters
// escaped so that the line says where it ends.
void quoted(std::FILE *out, const char *name)
{
    std::fputc('"', out);
    // Read as unsigned, so that the bytes of a UTF-8 character, 0x80 and up, go out unchanged. As
    // signed values they would be below 0x20 and be escaped. A tab comes out as \x09.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p == '"' || *p == '\\')
            std::fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7F)
            std::fprintf(out, "\\x%02X", *p);
        else
            std::fputc(*p, out);
    }
    std::fputc('"', out);
}

void json_string(std::FILE *out, const char *name)
{
    std::fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p == '"' || *p == '\\')
            std::fprintf(out, "\\%c", *p);
        else if (*p < 0x20)
            std::fprintf(out, "\\u%04X", *p);
        else
            std::fputc(*p, out);
    }
    std::fputc('"', out);
}

// One indented line for the present or the following event, and nothing at all when the event is
// not known. Start and duration are known separately, so each has its own dash.
void event_line(std::FILE *out, const char *what, const si_event &e)
{
    if (!e.known)
        return;
    std::fprintf(out, "    %-10s ", what);
    char when[24] = "-";
    if (e.start_known) {
        format_utc(e.start_utc, false, when, sizeof when);
        std::fprintf(out, "%s UTC  ", when);
    } else {
        std::fputs("-  ", out);
    }
    // Hours are not wrapped: 5400 s prints as 1:30:00.
    if (e.duration_known)
        std::fprintf(out, "%u:%02u:%02u  ", e.duration_s / 3600, e.duration_s / 60 % 60, e.duration_s % 60);
    else
        std::fputs("-  ", out);
    quoted(out, e.name);
    std::fputs("\n", out);
}

// One line for the service, then up to two for its events. The line is put together from
// independent parts, each with its own condition, because a service may be known from the EIT
// alone, from the SDT without a descriptor, or in full.
void service_line(std::FILE *out, const stream_state &s, const si_service &v)
{
    std::fprintf(out, "  service %u", v.service_id);
    // A service_id is unique only within its transport stream, so a service of another one is
    // shown with the identifiers that tell it apart.
    if (!v.actual)
        std::fprintf(out, " of transport_stream_id %u, original_network_id %u", v.transport_stream_id,
                     v.original_network_id);
    if (!v.described) {
        std::fputs("  (in the EIT, not in the SDT)", out);
    } else if (!v.has_descriptor) {
        std::fputs("  (no service_descriptor)", out);
    } else {
        char type[32];
        std::fputs("  ", out);
        quoted(out, v.name);
        std::fputs("  provider ", out);
        quoted(out, v.provider);
        std::fprintf(out, "  %s", type_text(v.service_type, type, sizeof type));
    }
    // Only services of this transport stream are looked up among its programs. A service of
    // another stream could share a number with a program here and be matched to it by chance.
    if (v.actual) {
        int p = program_of(s, v);
        if (p >= 0)
            std::fprintf(out, "  program %u", s.programs[p].program_number);
        else
            std::fputs("  no program", out);
    }
    // Status 0 is "undefined" and says nothing, so it is left out. Both this and the scrambling
    // flag are shown only for a service that the SDT describes.
    if (v.described && v.running_status != 0)
        std::fprintf(out, "  %s", running_status_name(v.running_status));
    if (v.described && v.free_ca_mode)
        std::fputs("  scrambled (free_CA_mode 1)", out);
    std::fputs("\n", out);
    event_line(out, "present", v.present);
    event_line(out, "following", v.following);
}

// A name for a label value: cut to METRICS_NAME_MAX bytes after a whole
// character, so that the body keeps its bound whatever the names.
void label_text(const char *name, char (&text)[METRICS_NAME_MAX + 1])
{
    // The byte at name[n] is the first one cut off. While it is a continuation byte, 10xxxxxx in
    // binary, the cut lies inside a character and moves back. With a three-byte character at bytes
    // 63 to 65 the cut goes from 64 to 63, and the text keeps the 63 bytes before it.
    std::size_t n = std::strlen(name);
    if (n > METRICS_NAME_MAX) {
        n = METRICS_NAME_MAX;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;  // name[n] starts the character that does not fit
    }
    std::memcpy(text, name, n);
    text[n] = '\0';
}

void json_number(std::FILE *out, double v)
{
    // Rounds first, so that a small negative value can be caught: -0.0004 rounds to minus zero,
    // which equals 0.0 and is then printed as 0.000 instead of -0.000.
    double rounded = std::round(v * 1000.0) / 1000.0;
    std::fprintf(out, "%.3f", rounded == 0.0 ? 0.0 : rounded);
}

// The value, or null when it is not known.
void json_string_or_null(std::FILE *out, bool known, const char *text)
{
    if (known)
        json_string(out, text);
    else
        std::fputs("null", out);
}

void json_utc_or_null(std::FILE *out, bool known, std::int64_t utc)
{
    char text[24];
    // The text is made even when the time is not known and is then dropped, so utc may hold any
    // number that the calendar steps can take.
    format_utc(utc, true, text, sizeof text);
    json_string_or_null(out, known, text);
}

// An unknown event is null as a whole. A known one has the same three keys each time, with null
// for a start or duration that is missing.
void json_event(std::FILE *out, const si_event &e)
{
    if (!e.known) {
        std::fputs("null", out);
        return;
    }
    std::fputs("{\"name\": ", out);
    json_string(out, e.name);
    std::fputs(", \"start_utc\": ", out);
    json_utc_or_null(out, e.start_known, e.start_utc);
    // Both branches write the closing brace, so nothing may be added to the object after this.
    if (e.duration_known)
        std::fprintf(out, ", \"duration_s\": %u}", e.duration_s);
    else
        std::fputs(", \"duration_s\": null}", out);
}

// Writes every key for every service, with null where the value is not known, so that a reader of
// the JSON need not test for missing keys.
void json_service(std::FILE *out, const stream_state &s, const si_service &v)
{
    std::fprintf(out, "{\"service_id\": %u, \"name\": ", v.service_id);
    // Name, provider and type all come from the service_descriptor of the SDT, so one condition
    // covers the three and the numeric service_type further down.
    bool named = v.described && v.has_descriptor;
    json_string_or_null(out, named, v.name);
    std::fputs(", \"provider\": ", out);
    json_string_or_null(out, named, v.provider);
    std::fputs(", \"type\": ", out);
    char type[32];
    json_string_or_null(out, named, type_text(v.service_type, type, sizeof type));
    int p = v.actual ? program_of(s, v) : -1;
    if (p >= 0)
        std::fprintf(out, ", \"program\": %u", s.programs[p].program_number);
    else
        std::fputs(", \"program\": null", out);
    if (v.described)
        std::fprintf(out, ", \"running_status\": \"%s\", \"free_ca_mode\": %s", running_status_name(v.running_status),
                     v.free_ca_mode ? "true" : "false");
    else
        std::fputs(", \"running_status\": null, \"free_ca_mode\": null", out);
    std::fputs(", \"present\": ", out);
    json_event(out, v.present);
    std::fputs(", \"following\": ", out);
    json_event(out, v.following);
    if (named)
        std::fprintf(out, ", \"service_type\": %u", v.service_type);
    else
        std::fputs(", \"service_type\": null", out);
    std::fprintf(out, ", \"actual\": %s, \"transport_stream_id\": %u, \"original_network_id\": %u}",
                 v.actual ? "true" : "false", v.transport_stream_id, v.original_network_id);
}

// The first and last times are known together with the object itself, hence the plain true passed
// for them. The difference from arrival needs arrival times as well and has its own flag.
void json_time(std::FILE *out, const si_time &t)
{
    if (!t.known) {
        std::fputs("null", out);
        return;
    }
    std::fputs("{\"tdt_first_utc\": ", out);
    json_utc_or_null(out, true, t.first_utc);
    std::fputs(", \"tdt_last_utc\": ", out);
    json_utc_or_null(out, true, t.last_utc);
    std::fputs(", \"tdt_minus_arrival_s\": ", out);
    if (t.arrival_known)
        json_number(out, t.tdt_minus_arrival_s);
    else
        std::fputs("null", out);
    std::fputs("}", out);
}

}  // namespace

// The table covers 0x00 to 0x20; above it only the range 0x80 to 0xFE has a name. The rest, 0xFF
// included, gives an empty string. The result is never null, so callers can test its first
// character.
const char *service_type_name(std::uint8_t service_type)
{
    if (service_type < sizeof SERVICE_TYPE_NAMES / sizeof SERVICE_TYPE_NAMES[0])
        return SERVICE_TYPE_NAMES[service_type];
    return service_type >= 0x80 && service_type <= 0xFE ? "user defined" : "";
}

// The mask keeps the index within the eight names whatever the byte holds.
const char *running_status_name(std::uint8_t running_status) { return RUNNING_STATUS_NAMES[running_status & 7]; }

// Turns seconds into a date with integer arithmetic alone, without the C library's time functions,
// their shared buffer or the local time zone.
void format_utc(std::int64_t utc, bool iso, char *text, std::size_t size)
{
    // Days to the civil calendar, counted from 0000-03-01 so that the leap
    // day ends the year.
    std::int64_t days = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
    // The days were rounded down, also before 1970, so this stays within 0 to 86399. For -1 the
    // day is -1 and the rest 86399: 1969-12-31 23:59:59.
    std::int64_t seconds = utc - days * 86400;
    std::int64_t z = days + 719468;
    // The calendar repeats every 400 years, or 146097 days. Rounding down again keeps the day
    // within that cycle, doe, from 0 to 146096.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // The year within the cycle, 0 to 399: the leap days passed so far are taken out before
    // dividing by 365. For 2026-12-18, z is 740273, era 5 and doe 9788, which gives yoe 26 and, on
    // the next line, doy 292.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0. Five months from March take 153 days, and that pattern
    // repeats, so no table of lengths is needed. Day 292 gives mp 9, then day 18 and month 12.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::snprintf(text, size, "%04lld-%02lld-%02lld%c%02lld:%02lld:%02lld%s", (long long)year, (long long)month,
                  (long long)day, iso ? 'T' : ' ', (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                  (long long)(seconds % 60), iso ? "Z" : "");
}

void write_si_text(std::FILE *out, const stream_state &s)
{
    const si_state &si = *s.si;
    // Services may come from the EIT with no SDT seen, so either is enough for the heading. The
    // identifiers in brackets come from the SDT and are printed only with it.
    if (si.sdt_seen || si.service_count) {
        std::fprintf(out, "services   %u", si.service_count);
        if (si.sdt_seen)
            std::fprintf(out, " (SDT actual: transport_stream_id %u, original_network_id %u)",
                         si.transport_stream_id, si.original_network_id);
        std::fputs("\n", out);
        for (unsigned i = 0; i < si.service_count; ++i)
            service_line(out, s, si.services[i]);
        if (si.services_not_listed)
            std::fprintf(out, "  and %llu services not listed (no room for more than %u)\n",
                         (unsigned long long)si.services_not_listed, SI_SERVICES_MAX);
    }
    if (si.nit_seen) {
        std::fprintf(out, "network    network_id %u", si.network_id);
        if (si.network_named) {
            std::fputs("  name ", out);
            quoted(out, si.network_name);
        }
        std::fputs("\n", out);
    }
    if (si.time.known) {
        char first[24], last[24];
        format_utc(si.time.first_utc, false, first, sizeof first);
        format_utc(si.time.last_utc, false, last, sizeof last);
        std::fprintf(out, "time       TDT/TOT first %s UTC, last %s UTC", first, last);
        if (si.time.arrival_known)
            std::fprintf(out, "; TDT minus arrival %.3f s", si.time.tdt_minus_arrival_s);
        std::fputs("\n", out);
    }
}

// Writes the key and its value with no comma or newline around them; the caller places those. When
// any SI was seen the keys are the same each time, with null for the parts that are missing.
void write_si_json(std::FILE *out, const stream_state &s)
{
    const si_state &si = *s.si;
    std::fputs("\"si\": ", out);
    if (!si_any(si)) {
        std::fputs("null", out);
        return;
    }
    // Both branches open the object and leave it open; the last call of the function closes it.
    if (si.sdt_seen)
        std::fprintf(out, "{\"transport_stream_id\": %u, \"original_network_id\": %u", si.transport_stream_id,
                     si.original_network_id);
    else
        std::fputs("{\"transport_stream_id\": null, \"original_network_id\": null", out);
    std::fputs(", \"network\": ", out);
    if (si.nit_seen) {
        std::fprintf(out, "{\"network_id\": %u, \"name\": ", si.network_id);
        json_string_or_null(out, si.network_named, si.network_name);
        std::fputs("}", out);
    } else {
        std::fputs("null", out);
    }
    std::fputs(", \"services\": [", out);
    for (unsigned i = 0; i < si.service_count; ++i) {
        // The comma goes before each entry but the first, so the list never ends in one.
        std::fputs(i ? ", " : "", out);
        json_service(out, s, si.services[i]);
    }
    std::fprintf(out, "], \"services_not_listed\": %llu, \"names_cut\": %llu, \"time\": ",
                 (unsigned long long)si.services_not_listed, (unsigned long long)si.names_cut);
    json_time(out, si.time);
    std::fputs("}", out);
}

void write_si_metrics(exposition &x, const stream_state &s)
{
    expo_family(x, "tscheck_service_info", "info",
                "A service of the SDT actual: its name, provider and service_type (empty without a "
                "service_descriptor).");
    // Tested after the family is declared, so the metric is announced even when there is no
    // service information to list.
    if (!s.si)
        return;
    const si_state &si = *s.si;
    unsigned listed = 0;
    // The limit counts the services written, not those looked at: services of other streams, or
    // not described by the SDT, do not use up room.
    for (unsigned i = 0; i < si.service_count && listed < METRICS_SERVICES_LISTED; ++i) {
        const si_service &v = si.services[i];
        if (!v.actual || !v.described)
            continue;
        ++listed;
        char id[8], number[32], name[METRICS_NAME_MAX + 1] = "", provider[METRICS_NAME_MAX + 1] = "";
        std::snprintf(id, sizeof id, "%u", v.service_id);
        // Without a descriptor the labels stay empty instead of being left out, so each sample has
        // the same set of labels.
        const char *type = "";
        if (v.has_descriptor) {
            label_text(v.name, name);
            label_text(v.provider, provider);
            // The type may point into number, which therefore has to outlive the call that writes
            // the sample.
            type = type_text(v.service_type, number, sizeof number);
        }
        // Names and values alternate, and the 4 passed below counts the pairs, not the eight
        // strings. The two must change together.
        const char *labels[] = {"service_id", id, "name", name, "provider", provider, "type", type};
        expo_gauge(x, "tscheck_service_info", labels, 4, 1);
    }
}
