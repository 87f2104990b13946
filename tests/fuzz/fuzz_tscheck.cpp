// libFuzzer target: tscheck's whole analysis in process, on the fuzzer's
// bytes, through the same framing as the program (frame_buffer and
// frame_end), with room for only a few events so that the lists overflow.
//
// Checked on every input, besides what the sanitizers catch:
// - the JSON report is well-formed JSON (a strict checker of its own) with
//   the keys of the report in their order;
// - the checks' counts add up to the events listed plus events_not_listed,
//   the list holds the first events, in order of offset, and as many as
//   there is room for;
// - the input figures add up: bytes, packets, skipped bytes, the packets of
//   the PIDs, their TEI and CC error counts;
// - the compact JSON form parses too, and the text report is printable
//   lines that tell the same number of events;
// - the same input handed in pieces of varying size, as reads from a pipe
//   come, with reports every 0.1 s of stream time (--every, JSON Lines or
//   text by the input's size), gives the same compact report byte for
//   byte, and periods that follow each other and whose counts add up to the
//   whole stream's;
// - the --svg picture of that run (with text periods) is well-formed XML
//   with no NaN or infinity written as a number.
#include "checks.h"
#include "events.h"
#include "framing.h"
#include "period_lines.h"
#include "periods.h"
#include "plot.h"
#include "report.h"
#include "run.h"
#include "setup.h"
#include "state.h"
#include "svg.h"
#include "xml_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t EVENTS = 5;
constexpr std::int64_t PERIOD = 27000000 / 10;  // 0.1 s, the shortest that --every takes
constexpr std::size_t PIECE_MAX = 400;  // pieces of 1 to 400 bytes: inside and across packets
constexpr int JSON_DEPTH_MAX = 16;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// ---- A strict JSON reader: the grammar of JSON and nothing more, except
// that the report is held to ASCII and to keys that occur once.

enum json_kind : std::uint8_t { JSON_NULL, JSON_BOOL, JSON_NUMBER, JSON_STRING, JSON_ARRAY, JSON_OBJECT };

struct json_value {
    json_kind kind = JSON_NULL;
    bool boolean = false;
    std::string text;               // a number as written; a string decoded
    std::vector<std::string> keys;  // an object's keys, in order
    std::vector<json_value> items;  // an array's items, or an object's values
};

struct json_reader {
    const char *at;
    const char *end;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void skip_space(json_reader &r)
{
    while (r.at < r.end && (*r.at == ' ' || *r.at == '\t' || *r.at == '\n' || *r.at == '\r'))
        ++r.at;
}

bool take(json_reader &r, char c)
{
    if (r.at < r.end && *r.at == c) {
        ++r.at;
        return true;
    }
    return false;
}

bool take_word(json_reader &r, std::string_view word)
{
    if (std::size_t(r.end - r.at) < word.size() || std::string_view(r.at, word.size()) != word)
        return false;
    r.at += word.size();
    return true;
}

bool read_string(json_reader &r, std::string &out)
{
    if (!take(r, '"'))
        return false;
    while (r.at < r.end) {
        unsigned char c = static_cast<unsigned char>(*r.at++);
        if (c == '"')
            return true;
        if (c < 0x20 || c >= 0x80)
            return false;  // control characters are never allowed; the report is ASCII
        if (c != '\\') {
            out += char(c);
            continue;
        }
        if (r.at == r.end)
            return false;
        char e = *r.at++;
        switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            for (int i = 0; i < 4; ++i, ++r.at)
                if (r.at == r.end || !is_hex(*r.at))
                    return false;
            out += '?';  // the report has no use for it; the syntax is what counts
            break;
        default:
            return false;
        }
    }
    return false;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool read_number(json_reader &r, std::string &out)
{
    const char *from = r.at;
    take(r, '-');
    if (take(r, '0')) {
    } else if (r.at < r.end && *r.at >= '1' && *r.at <= '9') {
        while (r.at < r.end && is_digit(*r.at))
            ++r.at;
    } else {
        return false;
    }
    if (take(r, '.')) {
        if (r.at == r.end || !is_digit(*r.at))
            return false;
        while (r.at < r.end && is_digit(*r.at))
            ++r.at;
    }
    if (take(r, 'e') || take(r, 'E')) {
        if (!take(r, '+'))
            take(r, '-');
        if (r.at == r.end || !is_digit(*r.at))
            return false;
        while (r.at < r.end && is_digit(*r.at))
            ++r.at;
    }
    out.assign(from, r.at);
    return true;
}

bool read_value(json_reader &r, json_value &v, int depth)
{
    if (depth > JSON_DEPTH_MAX)
        return false;
    skip_space(r);
    if (r.at == r.end)
        return false;
    switch (*r.at) {
    case '{':
        ++r.at;
        v.kind = JSON_OBJECT;
        skip_space(r);
        if (take(r, '}'))
            return true;
        do {
            skip_space(r);
            std::string key;
            if (!read_string(r, key))
                return false;
            for (const std::string &k : v.keys)
                if (k == key)
                    return false;
            skip_space(r);
            if (!take(r, ':'))
                return false;
            v.keys.push_back(key);
            v.items.emplace_back();
            if (!read_value(r, v.items.back(), depth + 1))
                return false;
            skip_space(r);
        } while (take(r, ','));
        return take(r, '}');
    case '[':
        ++r.at;
        v.kind = JSON_ARRAY;
        skip_space(r);
        if (take(r, ']'))
            return true;
        do {
            v.items.emplace_back();
            if (!read_value(r, v.items.back(), depth + 1))
                return false;
            skip_space(r);
        } while (take(r, ','));
        return take(r, ']');
    case '"':
        v.kind = JSON_STRING;
        return read_string(r, v.text);
    case 't':
        v.kind = JSON_BOOL;
        v.boolean = true;
        return take_word(r, "true");
    case 'f':
        v.kind = JSON_BOOL;
        return take_word(r, "false");
    case 'n':
        return take_word(r, "null");
    default:
        v.kind = JSON_NUMBER;
        return read_number(r, v.text);
    }
}

// One whole document, white space around it allowed and nothing else.
bool parse_json(std::string_view text, json_value &v)
{
    json_reader r{text.data(), text.data() + text.size()};
    if (!read_value(r, v, 0))
        return false;
    skip_space(r);
    return r.at == r.end;
}

// ---- The report's shape.

const json_value &member(const json_value &object, std::string_view key)
{
    check(object.kind == JSON_OBJECT, "an object expected");
    for (std::size_t i = 0; i < object.keys.size(); ++i)
        if (object.keys[i] == key)
            return object.items[i];
    std::fprintf(stderr, "no key \"%.*s\"\n", int(key.size()), key.data());
    fail("a key of the report is missing");
}

void check_keys(const json_value &object, std::initializer_list<std::string_view> keys)
{
    check(object.kind == JSON_OBJECT && object.keys.size() == keys.size(), "keys of the report");
    std::size_t i = 0;
    for (std::string_view k : keys)
        check(object.keys[i++] == k, "keys of the report, in their order");
}

// A count: an integer without sign, fraction or exponent.
std::uint64_t count_of(const json_value &v)
{
    check(v.kind == JSON_NUMBER && !v.text.empty() && v.text.size() <= 20, "a count expected");
    std::uint64_t n = 0;
    for (char c : v.text) {
        check(is_digit(c), "a count expected");
        n = n * 10 + std::uint64_t(c - '0');
    }
    check(v.text.size() == 1 || v.text[0] != '0', "a count with a leading zero");
    return n;
}

int check_index(const std::string &name)
{
    for (int c = 0; c < CHECK_COUNT; ++c)
        if (name == CHECK_NAMES[c])
            return c;
    fail("an event of an unknown check");
}

struct report_totals {
    std::uint64_t events;  // all events counted
    std::size_t listed;
    std::uint64_t counts[CHECK_COUNT];
};

report_totals check_report(const json_value &doc, std::size_t input_size)
{
    check_keys(doc, {"input", "duration_ms", "programs", "pids", "checks", "events", "events_not_listed"});

    const json_value &input = member(doc, "input");
    check_keys(input, {"format", "bytes", "packets", "skipped_bytes", "ended_inside_packet"});
    std::uint64_t bytes = count_of(member(input, "bytes"));
    std::uint64_t packets = count_of(member(input, "packets"));
    std::uint64_t skipped = count_of(member(input, "skipped_bytes"));
    const json_value &inside = member(input, "ended_inside_packet");
    check(inside.kind == JSON_BOOL, "ended_inside_packet is true or false");
    check(bytes == input_size, "input bytes are the bytes handed in");
    check(packets * 188 + skipped <= bytes, "packets and skipped bytes within the input");
    std::uint64_t rest = bytes - packets * 188 - skipped;
    check(rest < 188, "less than a packet left over at the end");
    check(inside.boolean == (rest != 0), "ended_inside_packet when a part packet was left over");

    const json_value &duration = member(doc, "duration_ms");
    check(duration.kind == JSON_NULL || (duration.kind == JSON_NUMBER && duration.text[0] != '-'),
          "duration_ms null or not negative");

    const json_value &programs = member(doc, "programs");
    check(programs.kind == JSON_ARRAY, "programs is an array");
    for (const json_value &g : programs.items) {
        check_keys(g, {"program_number", "pmt_pid", "pcr_pid", "streams"});
        check(count_of(member(g, "pmt_pid")) < PID_COUNT, "a PMT PID in range");
        check(member(g, "streams").kind == JSON_ARRAY, "streams is an array");
    }

    const json_value &checks = member(doc, "checks");
    check(checks.kind == JSON_OBJECT && checks.keys.size() == CHECK_COUNT, "one count per check");
    std::uint64_t counts[CHECK_COUNT];
    std::uint64_t total = 0;
    for (int c = 0; c < CHECK_COUNT; ++c) {
        check(checks.keys[c] == CHECK_NAMES[c], "the checks in their order");
        counts[c] = count_of(checks.items[c]);
        total += counts[c];
    }

    const json_value &pids = member(doc, "pids");
    check(pids.kind == JSON_ARRAY, "pids is an array");
    std::uint64_t pid_packets = 0, tei = 0, cc_errors = 0;
    std::int64_t last_pid = -1;
    for (const json_value &p : pids.items) {
        check_keys(p, {"pid", "packets", "tei", "scrambled", "cc_errors", "pcr", "pes"});
        std::uint64_t pid = count_of(member(p, "pid"));
        check(pid < PID_COUNT && std::int64_t(pid) > last_pid, "PIDs in range and ascending");
        last_pid = std::int64_t(pid);
        std::uint64_t n = count_of(member(p, "packets"));
        check(n != 0, "only PIDs that occur are listed");
        pid_packets += n;
        tei += count_of(member(p, "tei"));
        cc_errors += count_of(member(p, "cc_errors"));
        check(count_of(member(p, "tei")) + count_of(member(p, "scrambled")) <= n,
              "TEI and scrambled packets among the PID's packets");
        const json_value &pcr = member(p, "pcr");
        if (pcr.kind != JSON_NULL)
            check_keys(pcr, {"count", "interval_ms", "bitrate_bps", "accuracy_ns_max"});
        const json_value &pes = member(p, "pes");
        if (pes.kind != JSON_NULL)
            check_keys(pes, {"count", "pts", "dts", "pts_pcr_ms"});
    }
    check(pid_packets == packets, "the PIDs' packets add up to the packets");
    check(tei == counts[Transport_error], "the PIDs' TEI packets are the Transport_error count");
    check(cc_errors == counts[Continuity_count_error], "the PIDs' CC errors are the Continuity_count_error count");

    const json_value &events = member(doc, "events");
    check(events.kind == JSON_ARRAY, "events is an array");
    std::uint64_t listed[CHECK_COUNT] = {};
    std::uint64_t last_offset = 0;
    for (const json_value &e : events.items) {
        check_keys(e, {"check", "offset", "pid", "detail"});
        const json_value &name = member(e, "check");
        check(name.kind == JSON_STRING, "an event's check is a string");
        int c = check_index(name.text);
        ++listed[c];
        std::uint64_t offset = count_of(member(e, "offset"));
        check(offset <= input_size, "an event inside the input, or at its end");
        check(offset >= last_offset, "events in order of offset");
        last_offset = offset;
        const json_value &pid = member(e, "pid");
        if (c == TS_sync_loss)
            check(pid.kind == JSON_NULL, "a sync loss has no PID");
        else
            check(count_of(pid) < PID_COUNT, "an event's PID in range");
        check(member(e, "detail").kind == JSON_STRING, "an event's detail is a string");
    }
    for (int c = 0; c < CHECK_COUNT; ++c)
        check(listed[c] <= counts[c], "no more events of a check listed than counted");
    check(counts[TS_sync_loss] <= skipped, "a sync loss skips at least one byte");
    check((counts[TS_sync_loss] == 0) == (skipped == 0), "skipped bytes are sync losses");

    std::uint64_t not_listed = count_of(member(doc, "events_not_listed"));
    check(total == events.items.size() + not_listed, "the checks' counts are the events listed and not listed");
    check(events.items.size() == (total < EVENTS ? total : EVENTS), "as many events listed as there is room for");
    report_totals totals{total, events.items.size(), {}};
    std::memcpy(totals.counts, counts, sizeof counts);
    return totals;
}

// The events of a report or of a period: each of a known check, in order
// of offset, as many as there is room for, the rest told by a count.
void check_events(const json_value &events, const json_value &not_listed, std::uint64_t total)
{
    check(events.kind == JSON_ARRAY, "events is an array");
    std::uint64_t last_offset = 0;
    for (const json_value &e : events.items) {
        check_keys(e, {"check", "offset", "pid", "detail"});
        check(member(e, "check").kind == JSON_STRING, "an event's check is a string");
        check_index(member(e, "check").text);
        std::uint64_t offset = count_of(member(e, "offset"));
        check(offset >= last_offset, "events in order of offset");
        last_offset = offset;
    }
    check(total == events.items.size() + count_of(not_listed), "a period's counts are its events listed and not");
    check(events.items.size() == (total < EVENTS ? total : EVENTS), "as many events of a period listed as there is room for");
}

// The lines of --every in JSON: periods end to end from offset 0 to the
// end of the input, their totals the running sums of their counts, the
// last totals the whole stream's.
void check_json_periods(std::string_view text, const report_totals &whole, std::size_t input_size)
{
    std::uint64_t sums[CHECK_COUNT] = {};
    std::uint64_t offset = 0;
    std::size_t lines = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        check(end != std::string_view::npos, "a period line ends in a newline");
        json_value line;
        check(parse_json(text.substr(0, end), line), "a period line does not parse");
        text.remove_prefix(end + 1);
        ++lines;
        check_keys(line, {"period", "checks", "totals", "events", "events_not_listed"});
        const json_value &period = member(line, "period");
        check_keys(period, {"from_ms", "to_ms", "offset_from", "offset_to"});
        check(count_of(member(period, "offset_from")) == offset, "periods follow each other");
        offset = count_of(member(period, "offset_to"));
        const json_value &checks = member(line, "checks"), &totals = member(line, "totals");
        check(checks.kind == JSON_OBJECT && checks.keys.size() == CHECK_COUNT &&
                  totals.kind == JSON_OBJECT && totals.keys.size() == CHECK_COUNT,
              "a period's checks and totals have one count per check");
        std::uint64_t period_total = 0;
        for (int c = 0; c < CHECK_COUNT; ++c) {
            check(checks.keys[c] == CHECK_NAMES[c] && totals.keys[c] == CHECK_NAMES[c], "the checks in their order");
            std::uint64_t n = count_of(checks.items[c]);
            sums[c] += n;
            period_total += n;
            check(count_of(totals.items[c]) == sums[c], "a period's totals are the sums of the periods so far");
        }
        check_events(member(line, "events"), member(line, "events_not_listed"), period_total);
    }
    check(lines != 0, "the last period is always written");
    check(offset == input_size, "the last period ends at the end of the input");
    for (int c = 0; c < CHECK_COUNT; ++c)
        check(sums[c] == whole.counts[c], "the periods' counts add up to the whole stream's");
}

// The lines of --every in text: a time range, then each check with events,
// its count and maybe the PID of its first event; or "no events".
void check_text_periods(std::string_view text, const report_totals &whole)
{
    std::uint64_t sums[CHECK_COUNT] = {};
    std::size_t lines = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        check(end != std::string_view::npos, "a period line ends in a newline");
        std::string line(text.substr(0, end));
        text.remove_prefix(end + 1);
        ++lines;
        for (char c : line)
            check(c >= ' ' && c <= '~', "a period line is printable ASCII");
        std::vector<std::string> words;
        for (std::size_t at = 0; at < line.size();) {
            std::size_t stop = line.find(' ', at);
            if (stop == std::string::npos)
                stop = line.size();
            if (stop > at)
                words.push_back(line.substr(at, stop - at));
            at = stop + 1;
        }
        check(words.size() >= 2, "a period line has a time range and what happened in it");
        if (words.size() == 3 && words[1] == "no" && words[2] == "events")
            continue;
        for (std::size_t i = 1; i < words.size();) {
            int c = check_index(words[i]);
            check(i + 1 < words.size(), "a check's count in a period line");
            json_value n;
            n.kind = JSON_NUMBER;
            n.text = words[i + 1];
            check(count_of(n) != 0, "a period line lists checks with events only");
            sums[c] += count_of(n);
            i += 2;
            if (i < words.size() && words[i][0] == '(')
                ++i;
        }
    }
    check(lines != 0, "the last period is always written");
    for (int c = 0; c < CHECK_COUNT; ++c)
        check(sums[c] == whole.counts[c], "the periods' counts add up to the whole stream's");
}

// ---- Running the analysis.

// The states for every input, set up once: they are large and their
// buffers are allocated once. One without periods, two with periods, in
// JSON Lines and in text, the second also with the picture (it costs as
// much as all the rest, so half the inputs draw it).
stream_state state, periods_json, periods_text;
unsigned char piece_buffer[PIECE_MAX + 2 * 188];

void analyse_whole(stream_state &s, const std::uint8_t *data, std::size_t size)
{
    stream_state_reset(s);
    framing f{};
    s.bytes = size;
    std::size_t used = run_buffer(s, f, data, size);
    frame_end(s, f, data, size - used);
    end_of_stream(s);
    run_end(s);
}

// As tscheck's read loop does it: what was not used up moves to the front,
// the next read goes behind it. Piece sizes from a generator seeded by the
// input size, so that the same input is cut the same way every time.
void analyse_in_pieces(stream_state &s, const std::uint8_t *data, std::size_t size)
{
    stream_state_reset(s);
    framing f{};
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    std::size_t end = 0, at = 0;
    for (;;) {
        std::size_t used = run_buffer(s, f, piece_buffer, end);
        std::memmove(piece_buffer, piece_buffer + used, end - used);
        end -= used;
        if (at == size)
            break;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::size_t n = 1 + std::size_t(x % PIECE_MAX);
        if (n > size - at)
            n = size - at;
        std::memcpy(piece_buffer + end, data + at, n);
        end += n;
        at += n;
        s.bytes += n;
    }
    frame_end(s, f, piece_buffer, end);
    end_of_stream(s);
    run_end(s);
}

// What a report writer writes, in memory.
struct memory_text {
    char *data = nullptr;
    std::size_t size = 0;
    FILE *file = nullptr;
};

FILE *open_text(memory_text &t)
{
    t.file = open_memstream(&t.data, &t.size);
    check(t.file != nullptr, "open_memstream");
    return t.file;
}

std::string close_text(memory_text &t)
{
    check(std::fclose(t.file) == 0, "a report could not be written to memory");
    std::string text(t.data, t.size);
    std::free(t.data);
    return text;
}

std::string json_of(const stream_state &s, bool compact)
{
    memory_text t;
    write_json_report(s, open_text(t), compact);
    return close_text(t);
}

void check_text_report(const stream_state &s, const report_totals &totals)
{
    memory_text t;
    write_text_report(s, EVENTS, open_text(t));
    std::string text = close_text(t);
    check(!text.empty() && text.back() == '\n', "the text report ends in a newline");
    for (char c : text)
        check(c == '\n' || (c >= ' ' && c <= '~'), "the text report is printable ASCII lines");
    char line[96];
    if (totals.events == 0)
        std::snprintf(line, sizeof line, "\nno events\n");
    else
        std::snprintf(line, sizeof line, "\nfirst %zu of %llu events\n", totals.listed,
                      (unsigned long long)totals.events);
    check(text.find(line) != std::string::npos, "the text report tells the events of the JSON report");
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void check_svg(const stream_state &s)
{
    memory_text t;
    write_svg(s, open_text(t));
    std::string svg = close_text(t);
    std::string problem = xml_problem(svg);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        fail("the SVG picture is not well-formed XML");
    }
    // printf's words for what is not a number, standing alone.
    for (std::size_t i = 0; i + 3 <= svg.size(); ++i) {
        char c = char(svg[i] | 0x20);
        if ((c != 'n' && c != 'i') || (i > 0 && is_letter(svg[i - 1])) ||
            (i + 3 < svg.size() && is_letter(svg[i + 3])))
            continue;
        std::string word = svg.substr(i, 3);
        for (char &w : word)
            w = char(w | 0x20);
        if (word == "nan" || word == "inf")
            fail("a number in the SVG picture is NaN or infinite");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check(stream_state_init(state, EVENTS) && stream_state_init(periods_json, EVENTS) &&
              stream_state_init(periods_text, EVENTS) && periods_init(periods_json, PERIOD, true, EVENTS) &&
              periods_init(periods_text, PERIOD, false, EVENTS),
          "memory for the stream states");
    periods_text.plot = plot_create();
    check(periods_text.plot != nullptr, "memory for the picture");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    analyse_whole(state, data, size);
    std::string json = json_of(state, false);
    check(!json.empty() && json.back() == '\n', "the JSON report ends in a newline");
    json_value doc;
    if (!parse_json(json, doc)) {
        std::fprintf(stderr, "%s", json.c_str());
        fail("the JSON report does not parse");
    }
    report_totals totals = check_report(doc, size);
    check((totals.events != 0) == any_event(state), "any_event when some check counted one");

    std::string compact_json = json_of(state, true);
    json_value compact;
    check(parse_json(compact_json, compact), "the compact JSON report does not parse");
    check_text_report(state, totals);

    // The periods write to standard output, as in tscheck --every.
    stream_state &s = size % 2 ? periods_text : periods_json;
    memory_text lines;
    FILE *saved_out = stdout;
    stdout = open_text(lines);
    analyse_in_pieces(s, data, size);
    stdout = saved_out;
    std::string period_lines = close_text(lines);
    check(json_of(s, true) == compact_json, "the report of the input in pieces, with periods, differs");
    if (s.periods.json)
        check_json_periods(period_lines, totals, size);
    else
        check_text_periods(period_lines, totals);
    if (s.plot)
        check_svg(s);
    return 0;
}
