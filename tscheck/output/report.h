// Output layer: the two forms of the report, and the words both use.
#pragma once

#include "period_types.h"
#include "state.h"

#include <cstdio>

void write_text_report(const stream_state &s, std::size_t events_asked, std::FILE *out);
void write_json_report(const stream_state &s, std::FILE *out, bool compact);

// One line for a period of tscheck --every.
void write_text_period(const stream_state &s, const period_report &r, std::FILE *out);
void write_json_period(const stream_state &s, const period_report &r, std::FILE *out);

// "capture", "m2ts", "kernel": where arrival times come from.
const char *arrival_source_name(arrival_source source);

// "H.264 video" for stream_type 0x1B; "" for a type without a name here.
const char *stream_type_name(std::uint8_t stream_type);

// What an event saw, in words: "expected 13, got 15".
void format_detail(const event &e, char *text, std::size_t size);

constexpr double ticks_to_ms(double ticks) { return ticks / double(TICKS_PER_MS); }

// The absences still open that the reports list, the first by check and PID.
constexpr std::size_t ONGOING_LISTED = 64;
