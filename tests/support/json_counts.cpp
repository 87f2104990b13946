/*
 * Picks figures out of a report by searching for literal text instead of parsing it. The patterns
 * hold the quotes and the spaces after colons, so a report laid out with other spacing matches
 * nothing. Values end at the next comma, quote or brace, and escapes are not decoded. Every
 * function works on the text it is given and shares no state with the others.
 */
#include "json_counts.h"

#include <cstdlib>

std::map<std::string, std::uint64_t> check_counts(const std::string &json)
{
    std::map<std::string, std::uint64_t> counts;
    std::size_t at = json.find("\"checks\": {");
    if (at == std::string::npos)
        return counts;
    std::size_t end = json.find('}', at);
    // 11 is the length of the text just found, so the search goes on behind the opening brace.
    at += 11;
    while (at < end) {
        std::size_t name = json.find('"', at);
        if (name == std::string::npos || name > end)
            break;
        std::size_t name_end = json.find('"', name + 1);
        std::size_t colon = json.find(": ", name_end);
        counts[json.substr(name + 1, name_end - name - 1)] =
            std::strtoull(json.c_str() + colon + 2, nullptr, 10);
        // After the last count this lands one past the closing brace, beyond end, and the loop
        // stops.
        at = json.find_first_of(",}", colon) + 1;
    }
    return counts;
}

std::optional<std::string> json_value(const std::string &json, const std::string &key)
{
    const std::string quoted = "\"" + key + "\": ";
    std::size_t at = json.find(quoted);
    if (at == std::string::npos)
        return std::nullopt;
    at += quoted.size();
    if (json[at] == '{')
        return json.substr(at, json.find('}', at) + 1 - at);
    return json.substr(at, json.find_first_of(",}", at) - at);
}

std::string first_detail(const std::string &json, const std::string &check)
{
    std::size_t at = json.find("{\"check\": \"" + check + "\", ");
    if (at == std::string::npos)
        return "";
    const std::string key = "\"detail\": \"";
    at = json.find(key, at) + key.size();
    return json.substr(at, json.find('"', at) - at);
}

std::size_t listed_events(const std::string &json)
{
    std::size_t count = 0;
    std::size_t at = json.find("\"events\": [");
    while (at != std::string::npos && (at = json.find("{\"check\": ", at + 1)) != std::string::npos)
        ++count;
    return count;
}

std::string pid_entry(const std::string &json, unsigned pid)
{
    const std::string start = "{\"pid\": " + std::to_string(pid) + ", \"packets\"";
    std::size_t at = json.find(start);
    if (at == std::string::npos)
        return "";
    // The entry is taken to stand on one line; cutting at the last brace of that line keeps
    // objects nested inside it.
    std::string line = json.substr(at, json.find('\n', at) - at);
    return line.substr(0, line.rfind('}') + 1);  // without the comma or bracket after it
}

std::size_t occurrences(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    // Stepping by one character lets matches overlap: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool is_priority_3(const std::string &check)
{
    for (const char *name : {"NIT_actual_error", "NIT_other_error", "SI_repetition_error", "Unreferenced_PID",
                             "SDT_actual_error", "SDT_other_error", "EIT_actual_error", "EIT_other_error",
                             "EIT_PF_error", "RST_error", "TDT_error"})
        if (check == name)
            return true;
    return false;
}

std::map<std::string, std::uint64_t> priorities_1_and_2(const std::map<std::string, std::uint64_t> &counts)
{
    std::map<std::string, std::uint64_t> kept;
    for (const auto &[name, count] : counts)
        if (!is_priority_3(name))
            kept[name] = count;
    return kept;
}
