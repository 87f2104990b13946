// Record layer: the service information of ETSI EN 300 468 that tscheck
// decodes: the services of the SDT with their present and following events
// from the EIT, the network's name from the NIT and the time of the TDT and
// TOT. Types only, all of fixed size, allocated once; names are UTF-8 of at
// most SI_NAME_SIZE - 1 bytes, never with a NUL inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iconv.h>

constexpr unsigned SI_SERVICES_MAX = 512;
constexpr std::size_t SI_NAME_SIZE = 256;  // bytes of a name with its NUL

// An event of the EIT present/following: section 0 is the present event,
// section 1 the following one.
struct si_event {
    bool known;             // the section had an event
    bool start_known;       // start_time was not all ones or bad BCD
    bool duration_known;
    std::int64_t start_utc;  // seconds since 1970-01-01 00:00:00 UTC
    std::uint32_t duration_s;
    char name[SI_NAME_SIZE];
};

struct si_service {
    bool actual;            // from the SDT actual (or the EIT actual): this stream's
    bool described;         // an SDT listed it (not only the EIT)
    bool has_descriptor;    // its service_descriptor was there
    bool free_ca_mode;
    std::uint8_t running_status;
    std::uint8_t service_type;
    std::uint16_t transport_stream_id, original_network_id, service_id;
    char name[SI_NAME_SIZE];
    char provider[SI_NAME_SIZE];
    si_event present, following;
};

struct si_time {
    bool known;
    std::int64_t first_utc, last_utc;  // of the TDT and TOT, seconds since 1970
    // The last TDT against the wall-clock arrival time of its packet, in a
    // capture or a live feed.
    bool arrival_known;
    double tdt_minus_arrival_s;
};

// The conversions of the character tables of EN 300 468 Annex A to UTF-8
// (analysis/si_text.h), each opened once, on the first string that needs
// it: the C library loads a module for most tables, and a stream seldom
// uses more than one or two. nullptr until then; (iconv_t)-1 when the C
// library lacks it, and its strings come out as U+FFFD.
enum text_table : std::uint8_t {
    TEXT_DEFAULT,  // no selector: ISO/IEC 6937, or what --charset names
    TEXT_8859_1, TEXT_8859_2, TEXT_8859_3, TEXT_8859_4, TEXT_8859_5, TEXT_8859_6, TEXT_8859_7,
    TEXT_8859_8, TEXT_8859_9, TEXT_8859_10, TEXT_8859_11, TEXT_8859_13, TEXT_8859_14, TEXT_8859_15,
    TEXT_UCS2, TEXT_KSX1001, TEXT_GB2312, TEXT_BIG5, TEXT_UTF8,
    TEXT_TABLE_COUNT
};

struct text_tables {
    iconv_t to_utf8[TEXT_TABLE_COUNT];
    unsigned opens;  // calls of iconv_open so far: at most one a table
};

// Sections decoded lately, by table_id, table_id_extension and
// section_number with their CRC_32: a section sent again unchanged (most
// are, many times a second) is not decoded again.
constexpr unsigned SI_SEEN_BITS = 10;
struct si_seen {
    std::uint32_t key;  // 0 for none: SI has no table_id 0
    std::uint32_t crc;
};

struct si_state {
    text_tables text;
    si_seen seen[1u << SI_SEEN_BITS];

    bool sdt_seen;  // an SDT actual
    std::uint16_t transport_stream_id, original_network_id;
    bool nit_seen;  // a NIT actual
    bool network_named;  // with a network_name_descriptor
    std::uint16_t network_id;
    char network_name[SI_NAME_SIZE];
    si_time time;

    unsigned service_count;         // entries of services in use
    std::uint64_t services_not_listed;  // service_ids with no room left
    std::uint64_t names_cut;        // names longer than SI_NAME_SIZE - 1 bytes
    std::uint8_t not_listed[65536 / 8];  // service_ids counted in services_not_listed
    si_service services[SI_SERVICES_MAX];
};

// Whether any SDT, NIT, EIT, TDT or TOT was decoded: the reports show the
// service information only then.
inline bool si_any(const si_state &si) { return si.sdt_seen || si.nit_seen || si.time.known || si.service_count; }
