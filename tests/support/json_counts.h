// Figures read from a tscheck --json report by exact key. The report's form
// is fixed by tscheck itself, so for counts this is enough; the whole
// document is parsed by a real JSON parser in tscheck_json_test.py.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The "checks" object: check name to count. Empty when there is none.
std::map<std::string, std::uint64_t> check_counts(const std::string &json);

// The checks of priority 3 (ETSI TR 101 290: SI and unreferenced PIDs),
// which a stream made without SI counts from its start.
bool is_priority_3(const std::string &check);
// counts without those of priority 3: for tests of priorities 1 and 2 on
// streams without SI.
std::map<std::string, std::uint64_t> priorities_1_and_2(const std::map<std::string, std::uint64_t> &counts);

// The value text of the first "key": in the document, up to the next comma
// or closing brace ("0", "true", "null", "1976.256"); an object whole, when
// it holds no other ("{\"bytes\": 0, ...}").
std::optional<std::string> json_value(const std::string &json, const std::string &key);

// The detail of the first event of check listed in "events"; empty when
// none is listed.
std::string first_detail(const std::string &json, const std::string &check);

// The events listed in "events".
std::size_t listed_events(const std::string &json);

// The object of a PID in "pids", as text; empty when not listed.
std::string pid_entry(const std::string &json, unsigned pid);

// How many times what stands in a report (or any text), overlaps counted.
std::size_t occurrences(const std::string &text, const std::string &what);
