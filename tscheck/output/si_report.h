// Output layer: the service information in the three forms: lines of the
// text report, the "si" object of the JSON report and the service info of
// the metrics. Names are valid UTF-8 as decoded; each form escapes them as
// it must.
#pragma once

#include "exposition.h"
#include "state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// After the programs: the services with their present and following
// events, the network's name and the time; nothing when no SI was seen.
void write_si_text(std::FILE *out, const stream_state &s);

// "si": {...}, or "si": null when no SDT, NIT, EIT, TDT or TOT was seen.
void write_si_json(std::FILE *out, const stream_state &s);

// tscheck_service_info{service_id, name, provider, type} 1 for the first
// METRICS_SERVICES_LISTED services of the SDT actual, their names cut to
// METRICS_NAME_MAX bytes: room for them under the bound of the body
// (metrics.h) with every name at its widest.
constexpr unsigned METRICS_SERVICES_LISTED = 128;
constexpr std::size_t METRICS_NAME_MAX = 64;
void write_si_metrics(exposition &x, const stream_state &s);

// "digital television" for service_type 0x01; "" for a type without a name.
const char *service_type_name(std::uint8_t service_type);

// "running" for running_status 4, "undefined" for 0, "reserved" for 6 and 7.
const char *running_status_name(std::uint8_t running_status);

// "2026-12-18 18:22:41" of seconds since 1970 (UTC), "T" and "Z" in the
// ISO 8601 form; text of at least 24 bytes.
void format_utc(std::int64_t utc, bool iso, char *text, std::size_t size);
