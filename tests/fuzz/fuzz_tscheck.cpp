// libFuzzer target (tests, above every layer of tscheck): the whole program
// in process on the fuzzer's bytes, as tscheck's main drives it. The format
// is told by detect_format; TS of 188, 192, 204 and 208 bytes is framed by
// frame_buffer and frame_end; a pcap or pcapng capture goes through
// capture_open (libpcap), flow_take_frame and run_datagram, as read_capture
// does. Room for only a few events, so that the lists overflow.
//
// Standard input is a memory file of this process: empty while a capture
// is read whole from memory, or the rest of the capture when its first
// bytes are held, as tscheck holds what it read to tell the format.
//
// Checked on every input, besides what the sanitizers catch (cheap: on the
// state, nothing that walks the 8192 PIDs, and one JSON document checked
// for syntax without building it):
// - bytes, packets and skipped bytes add up as the format allows; a
//   capture's packets are the flow's TS packets and it skips nothing;
// - the events listed are the first by offset, as many as there is room
//   for, each at the first offset of its check, within the input, with a
//   frame of the capture when one is known;
// - every frame of a capture is counted once in the network figures;
// - the JSON report is JSON.
// Checked on one input in SAMPLE_ONE_IN, chosen by a hash of its bytes (the
// cross-checks cost several times the analysis):
// - both JSON forms parse strictly, with the keys of the report in their
//   order for the format, figures with three decimals and spreads in order,
//   the PIDs' packets, TEI and CC errors adding up to the totals, and the
//   compact form is the other without its line breaks;
// - the text report is printable lines of UTF-8 that tell the same events,
//   with no NaN or infinity;
// - the input handed in pieces of varying size, as reads from a pipe come
//   (for a capture: its first bytes held, the rest from standard input),
//   with reports every 0.1 s of stream time (--every, JSON Lines or text),
//   gives the same compact report byte for byte, and periods that follow
//   each other and whose counts add up to the whole stream's;
// - the --svg picture of the text run is well-formed XML with no NaN or
//   infinity written as a number;
// - a capture read again with --flow set to the flow its report names
//   gives the same report;
// - on half of them, the input read with a forced --format holds the
//   cheap checks.
#include "arrival.h"
#include "capture.h"
#include "checks.h"
#include "detect.h"
#include "endpoint.h"
#include "events.h"
#include "flow.h"
#include "framing.h"
#include "link.h"
#include "packet.h"
#include "periods.h"
#include "plot.h"
#include "recent.h"
#include "report.h"
#include "run.h"
#include "setup.h"
#include "state.h"
#include "svg.h"
#include "utf8_check.h"
#include "xml_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <pcap/pcap.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t EVENTS = 5;
constexpr std::int64_t PERIOD = 27000000 / 10;  // 0.1 s, the shortest that --every takes
constexpr std::size_t PIECE_MAX = 400;  // pieces of 1 to 400 bytes: inside and across packets
constexpr int JSON_DEPTH_MAX = 16;
// One input in so many is cross-checked; TSCHECK_FUZZ_SAMPLE_ONE_IN in the
// environment sets another share (1: every input, to check a corpus).
constexpr std::uint64_t SAMPLE_ONE_IN = 16;
std::uint64_t sample_one_in = SAMPLE_ONE_IN;
constexpr std::size_t REASON_SIZE = 400;
constexpr std::size_t CAPTURE_MAGIC_SIZE = 4;  // as tscheck reads before it opens a capture
constexpr std::uint64_t TS_PER_DATAGRAM_MAX = 65535 / 188;  // the most a UDP payload holds

// Faults of tscheck that this target found, all mended since and checked
// strictly now; a switch set to true tolerates its fault again, to fuzz a
// build from before the mend past it.
// The last --every period of a capture ends at the capture's byte count,
// where the others end at offsets into the flow's TS packets.
constexpr bool LAST_PERIOD_OF_CAPTURE_ENDS_AT_BYTES = false;
// An event in a frame stamped before the first frame has its arrival_s
// written as "-1.-400000000" or "0.-500000000": read here as the number
// it stands for.
constexpr bool NEGATIVE_ARRIVAL_IN_TWO_PARTS = false;
// With 192-byte packets, a packet found by a hunt less than 4 bytes after
// where the hunt began has its arrival stamp read only when the read that
// brought it also holds the bytes before the hunt: in pieces, it may not.
// The reports of 192-byte packets are then compared without the figures
// of arrival.
constexpr bool STAMP_LOST_ACROSS_READS = false;
// capture_next turns a time stamp past 2262 (say a pcapng whose if_tsresol
// is coarser than its stamps) into ns with a signed overflow; and the
// flow's clock and inter-arrival sums in network_datagram overflow when
// stamps are years apart (pcap stamps that swing between 1901 and 2038).
// Such captures are left out.
constexpr bool CAPTURE_TIMES_OVERFLOW = false;
// A flow to port 0 is selected and named in the report, but --flow takes
// ports from 1 on: the name of such a flow is not tried with --flow.
constexpr bool FLOW_TO_PORT_0 = false;
// A datagram to the flow that came before its first datagram of TS packets
// counts as one of another flow, which is the flow itself.
constexpr bool OWN_FLOW_AMONG_OTHERS = false;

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

bool is_capture(input_format f) { return f == FORMAT_PCAP || f == FORMAT_PCAPNG; }

// ---- A strict JSON reader: the grammar of JSON and nothing more, except
// that the report is held to ASCII outside well-formed UTF-8 (the names of
// the service information) and to keys that occur once. Without a
// value to fill, it checks the syntax only and allocates nothing.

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

bool read_string(json_reader &r, std::string *out)
{
    if (!take(r, '"'))
        return false;
    while (r.at < r.end) {
        unsigned char c = static_cast<unsigned char>(*r.at++);
        if (c == '"')
            return true;
        if (c < 0x20)
            return false;  // control characters are never allowed
        if (c >= 0x80) {
            // Names of the service information: well-formed UTF-8 only.
            std::size_t n = utf8_sequence_length(std::string_view(r.at - 1, std::size_t(r.end - r.at + 1)));
            if (n == 0)
                return false;
            if (out)
                out->append(r.at - 1, n);
            r.at += n - 1;
            continue;
        }
        if (c != '\\') {
            if (out)
                *out += char(c);
            continue;
        }
        if (r.at == r.end)
            return false;
        char e = *r.at++;
        char decoded;
        switch (e) {
        case '"': case '\\': case '/': decoded = e; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u':
            for (int i = 0; i < 4; ++i, ++r.at)
                if (r.at == r.end || !is_hex(*r.at))
                    return false;
            decoded = '?';  // the report has no use for it; the syntax is what counts
            break;
        default:
            return false;
        }
        if (out)
            *out += decoded;
    }
    return false;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool read_number(json_reader &r, std::string *out)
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
    if (out)
        out->assign(from, r.at);
    return true;
}

// v nullptr: the syntax only.
bool read_value(json_reader &r, json_value *v, int depth)
{
    if (depth > JSON_DEPTH_MAX)
        return false;
    skip_space(r);
    if (r.at == r.end)
        return false;
    switch (*r.at) {
    case '{':
        ++r.at;
        if (v)
            v->kind = JSON_OBJECT;
        skip_space(r);
        if (take(r, '}'))
            return true;
        do {
            skip_space(r);
            std::string key;
            if (!read_string(r, v ? &key : nullptr))
                return false;
            skip_space(r);
            if (!take(r, ':'))
                return false;
            json_value *item = nullptr;
            if (v) {
                for (const std::string &k : v->keys)
                    if (k == key)
                        return false;
                v->keys.push_back(key);
                v->items.emplace_back();
                item = &v->items.back();
            }
            if (!read_value(r, item, depth + 1))
                return false;
            skip_space(r);
        } while (take(r, ','));
        return take(r, '}');
    case '[':
        ++r.at;
        if (v)
            v->kind = JSON_ARRAY;
        skip_space(r);
        if (take(r, ']'))
            return true;
        do {
            json_value *item = nullptr;
            if (v) {
                v->items.emplace_back();
                item = &v->items.back();
            }
            if (!read_value(r, item, depth + 1))
                return false;
            skip_space(r);
        } while (take(r, ','));
        return take(r, ']');
    case '"':
        if (v)
            v->kind = JSON_STRING;
        return read_string(r, v ? &v->text : nullptr);
    case 't':
        if (v) {
            v->kind = JSON_BOOL;
            v->boolean = true;
        }
        return take_word(r, "true");
    case 'f':
        if (v)
            v->kind = JSON_BOOL;
        return take_word(r, "false");
    case 'n':
        return take_word(r, "null");
    default:
        if (v)
            v->kind = JSON_NUMBER;
        return read_number(r, v ? &v->text : nullptr);
    }
}

// One whole document, white space around it allowed and nothing else.
bool parse_json(std::string_view text, json_value *v)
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
    check(object.kind == JSON_OBJECT, "an object expected");
    std::size_t i = 0;
    for (std::string_view k : keys) {
        if (i >= object.keys.size() || object.keys[i] != k) {
            std::fprintf(stderr, "key %zu: \"%s\", expected \"%.*s\"\n", i,
                         i < object.keys.size() ? object.keys[i].c_str() : "(none)", int(k.size()), k.data());
            fail("keys of the report, in their order");
        }
        ++i;
    }
    if (object.keys.size() != keys.size()) {
        std::fprintf(stderr, "key %zu: \"%s\", expected none\n", i, object.keys[i].c_str());
        fail("keys of the report, one too many");
    }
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

// A figure: a number with exactly the given decimals, as the report writes
// them all (three, nine for arrival_s).
double figure_of(const json_value &v, std::size_t decimals = 3)
{
    check(v.kind == JSON_NUMBER, "a figure expected");
    std::size_t point = v.text.find('.');
    check(point != std::string::npos && v.text.size() - point - 1 == decimals &&
              v.text.find_first_of("eE") == std::string::npos,
          "a figure with its decimals");
    check(v.text != "-0.000", "a figure written as -0.000");
    return std::strtod(v.text.c_str(), nullptr);
}

void figure_or_null(const json_value &v)
{
    if (v.kind != JSON_NULL)
        figure_of(v);
}

// {"min", "mean", "max"} or {"min", "max"}: all null, or figures in order.
void check_spread(const json_value &v, bool with_mean)
{
    if (with_mean)
        check_keys(v, {"min", "mean", "max"});
    else
        check_keys(v, {"min", "max"});
    bool nulls = v.items[0].kind == JSON_NULL;
    double last = 0;
    for (const json_value &item : v.items) {
        check((item.kind == JSON_NULL) == nulls, "a spread with some figures null, others not");
        if (nulls)
            continue;
        double x = figure_of(item);
        check(&item == &v.items[0] || x >= last, "a spread not in order min <= mean <= max");
        last = x;
    }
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

// One event of the report or of a period line; returns its check.
int check_event(const json_value &e, bool networked)
{
    if (networked)
        check_keys(e, {"check", "offset", "pid", "frame", "arrival_s", "detail"});
    else
        check_keys(e, {"check", "offset", "pid", "detail"});
    const json_value &name = member(e, "check");
    check(name.kind == JSON_STRING, "an event's check is a string");
    int c = check_index(name.text);
    count_of(member(e, "offset"));
    const json_value &pid = member(e, "pid");
    if (c == TS_sync_loss)
        check(pid.kind == JSON_NULL, "a sync loss has no PID");
    else
        check(count_of(pid) < PID_COUNT, "an event's PID in range");
    if (networked) {
        const json_value &frame = member(e, "frame"), &arrival = member(e, "arrival_s");
        check((frame.kind == JSON_NULL) == (arrival.kind == JSON_NULL),
              "an event's frame and arrival_s both known or both null");
        if (frame.kind != JSON_NULL) {
            check(count_of(frame) >= 1, "frames are counted from 1");
            figure_of(arrival, 9);
        }
    }
    const json_value &detail = member(e, "detail");
    check(detail.kind == JSON_STRING && !detail.text.empty(), "an event's detail is a string");
    return c;
}

void check_network(const json_value &n)
{
    check_keys(n, {"flow", "rtp", "datagrams", "ts_packets", "ts_per_datagram", "other_flows",
                   "other_flows_not_listed", "other_frames", "fragments", "truncated", "iat_ms", "rtp_seq", "mdi",
                   "receive_drops", "receive_buffer"});
    const json_value &flow = member(n, "flow");
    check(flow.kind == JSON_STRING, "the flow is a string");
    const json_value &rtp = member(n, "rtp");
    check(rtp.kind == JSON_BOOL, "rtp is true or false");
    std::uint64_t datagrams = count_of(member(n, "datagrams"));
    std::uint64_t packets = count_of(member(n, "ts_packets"));
    const json_value &per = member(n, "ts_per_datagram");
    check_keys(per, {"min", "max"});
    if (datagrams) {
        std::uint64_t lo = count_of(member(per, "min")), hi = count_of(member(per, "max"));
        check(1 <= lo && lo <= hi && lo * datagrams <= packets && packets <= hi * datagrams,
              "ts_per_datagram bounds the flow's packets");
    } else {
        check(packets == 0 && member(per, "min").kind == JSON_NULL && member(per, "max").kind == JSON_NULL,
              "no datagrams, no packets");
    }
    const json_value &others = member(n, "other_flows");
    check(others.kind == JSON_ARRAY && others.items.size() <= OTHER_FLOWS_MAX, "other_flows is a short array");
    for (const json_value &o : others.items) {
        check_keys(o, {"flow", "datagrams"});
        check(member(o, "flow").kind == JSON_STRING && count_of(member(o, "datagrams")) >= 1,
              "another flow and its datagrams");
    }
    count_of(member(n, "other_flows_not_listed"));
    count_of(member(n, "other_frames"));
    count_of(member(n, "fragments"));
    count_of(member(n, "truncated"));
    check_spread(member(n, "iat_ms"), true);
    const json_value &seq = member(n, "rtp_seq");
    check((seq.kind == JSON_NULL) != rtp.boolean, "rtp_seq is null exactly when the flow is not RTP");
    if (seq.kind != JSON_NULL) {
        check_keys(seq, {"lost", "duplicates", "reordered", "restarts", "jitter_ms_max"});
        count_of(member(seq, "lost"));
        count_of(member(seq, "duplicates"));
        count_of(member(seq, "reordered"));
        count_of(member(seq, "restarts"));
        figure_of(member(seq, "jitter_ms_max"));
    }
    const json_value &mdi = member(n, "mdi");
    if (mdi.kind != JSON_NULL) {
        check_keys(mdi, {"intervals", "df_ms", "mlr_max", "lost_ts_packets"});
        check(count_of(member(mdi, "intervals")) >= 1, "an MDI after a whole interval");
        check_spread(member(mdi, "df_ms"), true);
        check(count_of(member(mdi, "mlr_max")) <= count_of(member(mdi, "lost_ts_packets")),
              "one MDI interval lost no more than all");
    }
    // Only a live feed has a socket that drops.
    check(member(n, "receive_drops").kind == JSON_NULL && member(n, "receive_buffer").kind == JSON_NULL,
          "no receive drops in a capture");
}

report_totals check_report(const json_value &doc, std::size_t input_size)
{
    check_keys(doc, {"input", "network", "arrival", "duration_ms", "programs", "si", "pids", "checks", "events",
                     "events_not_listed", "ongoing", "ongoing_not_listed", "ignored"});

    const json_value &input = member(doc, "input");
    check_keys(input, {"format", "bytes", "packets", "skipped_bytes", "ended_inside_packet"});
    const json_value &format = member(input, "format");
    check(format.kind == JSON_STRING, "the format is a string");
    int f = 0;
    while (f <= FORMAT_PCAPNG && format.text != format_name(input_format(f)))
        ++f;
    check(f <= FORMAT_PCAPNG, "the format is one of those read");
    bool capture = is_capture(input_format(f));
    std::uint64_t bytes = count_of(member(input, "bytes"));
    std::uint64_t packets = count_of(member(input, "packets"));
    std::uint64_t skipped = count_of(member(input, "skipped_bytes"));
    const json_value &inside = member(input, "ended_inside_packet");
    check(inside.kind == JSON_BOOL, "ended_inside_packet is true or false");
    if (capture) {
        check(bytes <= input_size, "a capture's bytes within the input");
        check(skipped == 0 && !inside.boolean, "a capture skips nothing and ends with its last record");
    } else {
        check(bytes == input_size, "input bytes are the bytes handed in");
        check(packets * TS_PACKET_SIZE + skipped <= bytes, "packets and skipped bytes within the input");
        if (f == FORMAT_TS188) {
            std::uint64_t rest = bytes - packets * TS_PACKET_SIZE - skipped;
            check(rest < TS_PACKET_SIZE, "less than a packet left over at the end");
            check(inside.boolean == (rest != 0), "ended_inside_packet when a part packet was left over");
        }
    }

    const json_value &network = member(doc, "network");
    check((network.kind == JSON_NULL) != capture, "network figures exactly for a capture");
    if (capture) {
        check_network(network);
        check(count_of(member(network, "ts_packets")) == packets, "a capture's packets are its flow's TS packets");
    }
    const json_value &arrival = member(doc, "arrival");
    const char *source = capture ? "capture" : f == FORMAT_TS192 ? "m2ts" : nullptr;
    check((arrival.kind == JSON_NULL) == (source == nullptr), "arrival times exactly for captures and 192 bytes");
    if (source) {
        check_keys(arrival, {"source", "breaks", "usable"});
        check(member(arrival, "source").text == source, "the arrival source of the format");
        count_of(member(arrival, "breaks"));
        check(member(arrival, "usable").kind == JSON_BOOL, "usable is true or false");
    }

    const json_value &duration = member(doc, "duration_ms");
    if (duration.kind != JSON_NULL)
        check(figure_of(duration) >= 0, "duration_ms null or not negative");

    const json_value &programs = member(doc, "programs");
    check(programs.kind == JSON_ARRAY, "programs is an array");
    for (const json_value &g : programs.items) {
        check_keys(g, {"program_number", "pmt_pid", "pcr_pid", "streams"});
        std::uint64_t number = count_of(member(g, "program_number"));
        check(number >= 1 && number <= 0xFFFF, "a program_number in range");
        check(count_of(member(g, "pmt_pid")) < PID_COUNT, "a PMT PID in range");
        const json_value &pcr_pid = member(g, "pcr_pid");
        if (pcr_pid.kind != JSON_NULL)
            check(count_of(pcr_pid) < PID_COUNT, "a PCR PID in range");
        const json_value &streams = member(g, "streams");
        check(streams.kind == JSON_ARRAY, "streams is an array");
        for (const json_value &e : streams.items) {
            check_keys(e, {"pid", "stream_type"});
            check(count_of(member(e, "pid")) < PID_COUNT && count_of(member(e, "stream_type")) <= 0xFF,
                  "a stream's PID and stream_type in range");
        }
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
        if (pcr.kind != JSON_NULL) {
            check_keys(pcr, {"count", "interval_ms", "bitrate_bps", "accuracy_ns_max", "arrival"});
            check(count_of(member(pcr, "count")) >= 1, "a PID with PCRs has a count of them");
            check_spread(member(pcr, "interval_ms"), true);
            check_spread(member(pcr, "bitrate_bps"), true);
            figure_or_null(member(pcr, "accuracy_ns_max"));
            const json_value &a = member(pcr, "arrival");
            check((a.kind == JSON_NULL) == (arrival.kind == JSON_NULL),
                  "a PCR's arrival figures null exactly when the stream has no arrival times");
            if (a.kind != JSON_NULL) {
                check_keys(a, {"fo_ppm", "oj_ms", "dr_ppm_per_hour"});
                figure_or_null(member(a, "fo_ppm"));
                const json_value &oj = member(a, "oj_ms");
                if (oj.kind != JSON_NULL) {
                    check_spread(oj, false);
                    check(oj.items[0].kind != JSON_NULL, "oj_ms null when not known, not a spread of nulls");
                }
                figure_or_null(member(a, "dr_ppm_per_hour"));
            }
        }
        const json_value &pes = member(p, "pes");
        if (pes.kind != JSON_NULL) {
            check_keys(pes, {"count", "pts", "dts", "pts_pcr_ms"});
            check(count_of(member(pes, "pts")) <= count_of(member(pes, "count")) &&
                      count_of(member(pes, "dts")) <= count_of(member(pes, "pts")),
                  "PTS among the PES starts, DTS among the PTS");
            if (member(pes, "pts_pcr_ms").kind != JSON_NULL)
                check_spread(member(pes, "pts_pcr_ms"), false);
        }
    }
    check(pid_packets == packets, "the PIDs' packets add up to the packets");
    check(tei == counts[Transport_error], "the PIDs' TEI packets are the Transport_error count");
    check(cc_errors == counts[Continuity_count_error], "the PIDs' CC errors are the Continuity_count_error count");

    const json_value &events = member(doc, "events");
    check(events.kind == JSON_ARRAY, "events is an array");
    std::uint64_t listed[CHECK_COUNT] = {};
    std::uint64_t last_offset = 0;
    // Offsets are into the input, or for a capture into its flow's packets.
    std::uint64_t end = capture ? packets * TS_PACKET_SIZE : input_size;
    for (const json_value &e : events.items) {
        int c = check_event(e, capture);
        ++listed[c];
        std::uint64_t offset = count_of(member(e, "offset"));
        check(offset <= end, "an event inside the input, or at its end");
        check(offset >= last_offset, "events in order of offset");
        last_offset = offset;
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

// The events of a period: each of a known check, in order of offset, as
// many as there is room for, the rest told by a count.
void check_events(const json_value &events, const json_value &not_listed, std::uint64_t total, bool networked)
{
    check(events.kind == JSON_ARRAY, "events is an array");
    std::uint64_t last_offset = 0;
    for (const json_value &e : events.items) {
        check_event(e, networked);
        std::uint64_t offset = count_of(member(e, "offset"));
        check(offset >= last_offset, "events in order of offset");
        last_offset = offset;
    }
    check(total == events.items.size() + count_of(not_listed), "a period's counts are its events listed and not");
    check(events.items.size() == (total < EVENTS ? total : EVENTS), "as many events of a period listed as there is room for");
}

// The lines of --every in JSON: periods end to end from offset 0 to
// last_offset, their totals the running sums of their counts, the last
// totals the whole stream's.
void check_json_periods(std::string_view text, const report_totals &whole, const stream_state &s,
                        std::uint64_t last_offset)
{
    bool arrival = s.arrival.source != ARRIVAL_NONE;
    std::uint64_t sums[CHECK_COUNT] = {};
    std::uint64_t offset = 0;
    std::size_t lines = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        check(end != std::string_view::npos, "a period line ends in a newline");
        json_value line;
        check(parse_json(text.substr(0, end), &line), "a period line does not parse");
        text.remove_prefix(end + 1);
        ++lines;
        if (arrival)
            check_keys(line, {"period", "checks", "totals", "events", "events_not_listed", "ongoing", "fo_ppm"});
        else
            check_keys(line, {"period", "checks", "totals", "events", "events_not_listed", "ongoing"});
        const json_value &period = member(line, "period");
        check_keys(period, {"from_ms", "to_ms", "offset_from", "offset_to"});
        figure_or_null(member(period, "from_ms"));
        figure_or_null(member(period, "to_ms"));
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
        check_events(member(line, "events"), member(line, "events_not_listed"), period_total, s.networked);
        if (arrival)
            figure_or_null(member(line, "fo_ppm"));
    }
    check(lines != 0, "the last period is always written");
    check(offset == last_offset, "the last period ends at the end of the input");
    for (int c = 0; c < CHECK_COUNT; ++c)
        check(sums[c] == whole.counts[c], "the periods' counts add up to the whole stream's");
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// printf's words for what is not a number, standing alone.
bool has_nan_or_infinity(std::string_view text)
{
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        char c = char(text[i] | 0x20);
        if ((c != 'n' && c != 'i') || (i > 0 && is_letter(text[i - 1])) ||
            (i + 3 < text.size() && is_letter(text[i + 3])))
            continue;
        char word[3] = {char(text[i] | 0x20), char(text[i + 1] | 0x20), char(text[i + 2] | 0x20)};
        if (std::string_view(word, 3) == "nan" || std::string_view(word, 3) == "inf")
            return true;
    }
    return false;
}

// The lines of --every in text: a time range, then each check with events,
// its count and maybe the PID of its first event, or "no events"; then
// maybe the absences ongoing; then, with arrival times, maybe the period's
// FO.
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
        check(!has_nan_or_infinity(line), "a period line with NaN or infinity");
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
        std::size_t i = 1;
        if (words.size() >= 3 && words[1] == "no" && words[2] == "events")
            i = 3;
        while (i < words.size() && words[i] != "FO" && words[i] != "ongoing") {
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
        check(i > 1, "a period line with events or \"no events\"");
        // The absences still open at the period's end, by check name.
        if (i < words.size() && words[i] == "ongoing") {
            ++i;
            check(i < words.size() && words[i] != "FO", "\"ongoing\" names a check");
            while (i < words.size() && words[i] != "FO")
                check_index(words[i++]);
        }
        if (i < words.size())
            check(i + 3 == words.size() && words[i + 2] == "ppm", "a period line ends in its FO");
    }
    check(lines != 0, "the last period is always written");
    for (int c = 0; c < CHECK_COUNT; ++c)
        check(sums[c] == whole.counts[c], "the periods' counts add up to the whole stream's");
}

// ---- Running the program.

// The states, set up once: they are large and their buffers are allocated
// once. The whole input without periods; again in pieces with periods, in
// JSON Lines or in text with the picture; and a replay with other options.
stream_state state, periods_json, periods_text, replay;
flow_state flow;
// As tscheck's buffer: the first bytes kept until the format is told, then
// less than a packet between reads.
unsigned char piece_buffer[DETECT_MAX + 2 * TS_PACKET_SIZE];


struct run_outcome {
    bool reported;
    capture_result capture;
    std::uint64_t frames;  // of a capture
};

void check_reason(const char *reason)
{
    check(reason[0] != '\0' && std::strchr(reason, '\n') == nullptr, "a reason is one line");
}

// True when every record of the capture has a time stamp of at most 2^32 s
// either side of 1970, so that it fits in ns, and all lie within 2^56 ns
// (2.3 years), so that the sums of steps between them fit too.
bool capture_times_in_range(const std::uint8_t *data, std::size_t size)
{
    constexpr long long SECONDS_MAX = 1ll << 32;
    constexpr long long SPAN_MAX_NS = 1ll << 56;
    std::FILE *file = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    check(file != nullptr, "fmemopen");
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!p) {
        std::fclose(file);
        return true;
    }
    bool in_range = true;
    long long first = 0, last = 0;
    pcap_pkthdr *header;
    const u_char *bytes;
    for (bool any = false; in_range && pcap_next_ex(p, &header, &bytes) == 1; any = true) {
        long long seconds = header->ts.tv_sec;
        in_range = seconds <= SECONDS_MAX && seconds >= -SECONDS_MAX;
        if (!in_range)
            break;
        long long ns = seconds * 1000000000 + header->ts.tv_usec;  // tv_usec holds ns
        first = any && first < ns ? first : ns;
        last = any && last > ns ? last : ns;
        in_range = last - first <= SPAN_MAX_NS;
    }
    pcap_close(p);  // closes the file too
    return in_range;
}

// Standard input holds these bytes, read from the start.
void stdin_holds(const unsigned char *data, std::size_t size)
{
    check(ftruncate(STDIN_FILENO, 0) == 0, "standard input could not be emptied");
    for (std::size_t at = 0; at < size;) {
        ssize_t n = pwrite(STDIN_FILENO, data + at, size - at, off_t(at));
        check(n > 0, "standard input could not be written");
        at += std::size_t(n);
    }
    check(lseek(STDIN_FILENO, 0, SEEK_SET) == 0, "standard input could not be rewound");
}

// As read_capture does it, with the program's own run_capture: held are
// the first bytes, standard input the rest.
capture_result read_capture(stream_state &s, flow_state &f, const unsigned char *held, std::size_t held_size,
                         const ip_endpoint *wanted)
{
    char why[REASON_SIZE] = "";
    capture_result result = run_capture(s, f, held, held_size, wanted, nullptr, nullptr, why, sizeof why);
    if (result != CAPTURE_READ)
        check_reason(why);
    return result;
}

run_outcome finish_run(stream_state &s, capture_result capture, std::uint64_t frames)
{
    if (capture == CAPTURE_UNREADABLE)
        return run_outcome{false, capture, frames};
    run_end(s);
    return run_outcome{true, capture, frames};
}

// The whole input in one read; TS framed where it lies.
run_outcome run_whole(stream_state &s, const std::uint8_t *data, std::size_t size, const ip_endpoint *wanted)
{
    stream_state_reset(s);
    std::uint64_t first_sync;
    input_format format;
    // The first read is at most DETECT_MAX bytes, and tells the format.
    bool more = size > DETECT_MAX;
    detect_format(data, more ? DETECT_MAX : size, !more, format, first_sync);
    s.format = format;
    if (is_capture(format)) {
        stdin_holds(nullptr, 0);
        capture_result end = read_capture(s, flow, data, size, wanted);
        return finish_run(s, end, flow.frame);
    }
    framing f;
    framing_init(s, f, format, first_sync);
    s.bytes = size;
    std::size_t used = run_buffer(s, f, data, size);
    frame_end(s, f, data + used, size - used);
    return finish_run(s, CAPTURE_READ, 0);
}

// The reads of a pipe: pieces of sizes from a generator seeded by the
// input's hash, so that the same input is cut the same way every time.
struct piece_source {
    const std::uint8_t *data;
    std::size_t size, at;
    std::uint64_t x;
};

std::size_t read_piece(piece_source &p, unsigned char *to, std::size_t room)
{
    p.x ^= p.x << 13;
    p.x ^= p.x >> 7;
    p.x ^= p.x << 17;
    std::size_t n = 1 + std::size_t(p.x % PIECE_MAX);
    if (n > room)
        n = room;
    if (n > p.size - p.at)
        n = p.size - p.at;
    std::memcpy(to, p.data + p.at, n);
    p.at += n;
    return n;
}

// tscheck's read loop as main has it, the reads in pieces; format_forced
// as --format.
run_outcome run_in_pieces(stream_state &s, const std::uint8_t *data, std::size_t size, std::uint64_t seed,
                          bool format_forced, input_format forced)
{
    stream_state_reset(s);
    piece_source source{data, size, 0, seed | 1};
    std::size_t end = 0;
    bool at_end = false;
    bool decided = format_forced;
    s.format = format_forced ? forced : FORMAT_TS188;
    framing f;
    framing_init(s, f, s.format, NO_FIRST_SYNC);
    for (;;) {
        if (!decided) {
            std::uint64_t first_sync;
            if (detect_format(piece_buffer, end, at_end, s.format, first_sync) == DETECT_DONE) {
                decided = true;
                framing_init(s, f, s.format, first_sync);
            }
        }
        if (decided && is_capture(s.format)) {
            if (end < CAPTURE_MAGIC_SIZE && !at_end) {
                std::size_t got = read_piece(source, piece_buffer + end, DETECT_MAX - end);
                if (got > 0) {
                    end += got;
                    s.bytes += got;
                    continue;
                }
            }
            std::uint64_t unused;
            if (format_forced && detect_format(piece_buffer, end, true, s.format, unused) == DETECT_DONE &&
                !is_capture(s.format))
                s.format = FORMAT_PCAP;
            break;
        }
        if (decided) {
            std::size_t used = run_buffer(s, f, piece_buffer, end);
            std::memmove(piece_buffer, piece_buffer + used, end - used);
            end -= used;
        }
        if (at_end)
            break;
        std::size_t got = read_piece(source, piece_buffer + end, decided ? DETECT_MAX : DETECT_MAX - end);
        if (got == 0) {
            at_end = true;
            continue;
        }
        end += got;
        s.bytes += got;
    }
    if (is_capture(s.format)) {
        stdin_holds(data + source.at, size - source.at);
        capture_result ended = read_capture(s, flow, piece_buffer, end, nullptr);
        return finish_run(s, ended, flow.frame);
    }
    frame_end(s, f, piece_buffer, end);
    return finish_run(s, CAPTURE_READ, 0);
}

// ---- The cheap checks, on the state.

void check_network_state(const stream_state &s, std::uint64_t frames)
{
    const network_state &n = s.network;
    check(s.packets == n.ts_packets, "a capture's packets are its flow's TS packets");
    if (n.datagrams) {
        check(1 <= n.ts_per_datagram_min && n.ts_per_datagram_min <= n.ts_per_datagram_max &&
                  n.ts_per_datagram_max <= TS_PER_DATAGRAM_MAX,
              "TS packets per datagram in range");
        check(n.ts_per_datagram_min * n.datagrams <= n.ts_packets &&
                  n.ts_packets <= n.ts_per_datagram_max * n.datagrams,
              "TS packets per datagram bound the flow's packets");
    } else {
        check(n.ts_packets == 0, "no datagrams, no TS packets");
    }
    check(n.other_flows_listed <= OTHER_FLOWS_MAX, "other flows within their list");
    // Each frame is one of these; a truncated one is counted again.
    std::uint64_t counted = n.datagrams + n.other_frames + n.fragments + n.other_flows_not_listed;
    for (unsigned i = 0; i < n.other_flows_listed; ++i) {
        check(n.other_flows[i].datagrams >= 1, "a listed flow has a datagram");
        check(OWN_FLOW_AMONG_OTHERS || !n.datagrams || !same_endpoint(n.other_flows[i].flow, s.flow),
              "the stream's own flow among the other flows");
        counted += n.other_flows[i].datagrams;
    }
    check(counted <= frames && frames <= counted + n.truncated, "every frame counted once");
    if (n.rtp_seq.any)
        check(n.rtp_seq.datagrams <= n.datagrams &&
                  n.rtp_seq.duplicates + n.rtp_seq.reordered <= n.rtp_seq.datagrams,
              "RTP datagrams among the flow's, duplicates and late ones among them");
    check(n.mdi.mlr_max <= n.mdi.lost_ts_packets, "one MDI interval lost no more than all");
}

void check_state(const stream_state &s, const run_outcome &o, std::size_t size)
{
    bool capture = is_capture(s.format);
    check(s.networked == capture, "network figures exactly for a capture");
    check(s.arrival.source == (capture                       ? ARRIVAL_CAPTURE
                               : s.format == FORMAT_TS192 ? ARRIVAL_M2TS
                                                          : ARRIVAL_NONE),
          "arrival times exactly for captures and 192 bytes");
    std::uint64_t end;  // events lie at or before it
    if (capture) {
        check(s.bytes <= size, "a capture's bytes within the input");
        check(o.capture != CAPTURE_READ || s.bytes == size, "a capture read to its end has read every byte");
        check(s.skipped_bytes == 0 && !s.ended_inside_packet, "a capture skips nothing and ends with its last record");
        check_network_state(s, o.frames);
        end = s.packets * TS_PACKET_SIZE;
    } else {
        check(s.bytes == size, "input bytes are the bytes handed in");
        check(s.packets * TS_PACKET_SIZE + s.skipped_bytes <= s.bytes, "packets and skipped bytes within the input");
        if (s.format == FORMAT_TS188) {
            std::uint64_t rest = s.bytes - s.packets * TS_PACKET_SIZE - s.skipped_bytes;
            check(rest < TS_PACKET_SIZE, "less than a packet left over at the end");
            check(s.ended_inside_packet == (rest != 0), "ended_inside_packet when a part packet was left over");
        }
        end = s.bytes;
    }
    check(s.counts[TS_sync_loss] <= s.skipped_bytes && (s.counts[TS_sync_loss] == 0) == (s.skipped_bytes == 0),
          "skipped bytes are sync losses of at least a byte each");

    std::uint64_t total = 0;
    for (std::uint64_t n : s.counts)
        total += n;
    check(any_event(s) == (total != 0), "any_event when some check counted one");
    const event_list &l = s.events;
    check(l.size == (total < l.capacity ? total : l.capacity), "as many events listed as there is room for");
    bool listed[CHECK_COUNT] = {};
    std::uint64_t last = 0, skipped_listed = 0;
    for (std::size_t i = 0; i < l.size; ++i) {
        const event &e = l.entries[i];
        check(e.check < CHECK_COUNT, "an event of a known check");
        check(e.offset >= last && e.offset <= end, "events in order of offset, inside the input");
        last = e.offset;
        check((e.check == TS_sync_loss) == (e.pid == NO_EVENT_PID) && (e.pid == NO_EVENT_PID || e.pid < PID_COUNT),
              "an event's PID in range; none for a sync loss");
        check(capture ? e.frame <= o.frames : e.frame == 0, "an event's frame among those read");
        if (e.check == TS_sync_loss) {
            check(e.a >= 1 && e.offset + std::uint64_t(e.a) <= s.bytes, "a sync loss within the input");
            skipped_listed += std::uint64_t(e.a);
        }
        if (!listed[e.check])
            check(e.offset == s.first_offset[e.check], "the first event of a check listed is its first");
        listed[e.check] = true;
    }
    check(skipped_listed <= s.skipped_bytes, "the sync losses listed skip no more than all");
    for (int c = 0; c < CHECK_COUNT; ++c)
        if (s.counts[c] && !listed[c])
            check(s.first_offset[c] >= last, "the events listed are the first by offset");
}

// ---- The reports, in memory.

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

// "arrival_s": -1.-400000000 as -1.400000000, 0.-500000000 as -0.500000000,
// -2.-84631647 as -2.084631647: seconds and nanoseconds both negative.
void repair_negative_arrival(std::string &json)
{
    constexpr std::string_view KEY = "\"arrival_s\": ";
    for (std::size_t at = json.find(KEY); at != std::string::npos; at = json.find(KEY, at + 1)) {
        std::size_t from = at + KEY.size();
        std::size_t point = json.find_first_not_of("-0123456789", from);
        if (point == std::string::npos || json.compare(point, 2, ".-") != 0)
            continue;
        std::size_t to = json.find_first_not_of("0123456789", point + 2);
        if (to == std::string::npos)
            continue;
        long long seconds = std::strtoll(json.c_str() + from, nullptr, 10);
        long long nanoseconds = std::strtoll(json.c_str() + point + 2, nullptr, 10);
        char text[48];
        std::snprintf(text, sizeof text, "-%lld.%09lld", seconds < 0 ? -seconds : seconds, nanoseconds);
        json.replace(from, to - from, text);
    }
}

// The report without its figures of arrival: the "arrival" objects of the
// stream and of each PCR PID.
std::string without_arrival(std::string json)
{
    constexpr std::string_view KEY = "\"arrival\": ";
    for (std::size_t at = json.find(KEY); at != std::string::npos; at = json.find(KEY, at)) {
        std::size_t end = at + KEY.size();
        for (int depth = 0; end < json.size(); ++end) {
            depth += json[end] == '{' ? 1 : json[end] == '}' ? -1 : 0;
            if (depth < 0 || (depth == 0 && json[end] == ','))
                break;
        }
        json.erase(at, end - at);
    }
    return json;
}

// The report with every PCR_DR as null: the drift is a figure of --every
// alone (of the frequency offsets of its periods), so a report with
// periods may have one where the report without has none.
std::string without_drift(std::string json)
{
    constexpr std::string_view KEY = "\"dr_ppm_per_hour\": ";
    for (std::size_t at = json.find(KEY); at != std::string::npos; at = json.find(KEY, at)) {
        at += KEY.size();
        std::size_t end = json.find_first_of(",}", at);
        json.replace(at, end - at, "null");
    }
    return json;
}

// Two reports that should be the same, or both shown from where they part.
void check_same(const std::string &got, const std::string &expected, const char *what)
{
    if (got == expected)
        return;
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    std::size_t from = at > 80 ? at - 80 : 0;
    std::fprintf(stderr, "expected ...%s\ngot      ...%s\n", expected.substr(from, 240).c_str(),
                 got.substr(from, 240).c_str());
    fail(what);
}

std::string json_of(const stream_state &s, bool compact)
{
    memory_text t;
    write_json_report(s, open_text(t), compact);
    std::string json = close_text(t);
    if (NEGATIVE_ARRIVAL_IN_TWO_PARTS)
        repair_negative_arrival(json);
    return json;
}

// The pretty form without its line breaks and their indents.
std::string squeezed(std::string_view pretty)
{
    std::string out;
    out.reserve(pretty.size());
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        if (pretty[i] == '\n' && i + 1 < pretty.size() && pretty[i + 1] == ' ') {
            while (i + 1 < pretty.size() && pretty[i + 1] == ' ')
                ++i;
            continue;
        }
        out += pretty[i];
    }
    return out;
}

void check_text_report(const stream_state &s, const report_totals &totals)
{
    memory_text t;
    write_text_report(s, EVENTS, open_text(t));
    std::string text = close_text(t);
    check(!text.empty() && text.back() == '\n', "the text report ends in a newline");
    // Printable ASCII, and the names of the service information in UTF-8.
    check(utf8_valid(text), "the text report is UTF-8");
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        check(c == '\n' || (u >= ' ' && u != 0x7F), "the text report is printable lines");
    }
    check(!has_nan_or_infinity(text), "a number in the text report is NaN or infinite");
    char line[96];
    if (totals.events == 0)
        std::snprintf(line, sizeof line, "\nno events\n");
    else
        std::snprintf(line, sizeof line, "\nfirst %zu of %llu events\n", totals.listed,
                      (unsigned long long)totals.events);
    check(text.find(line) != std::string::npos, "the text report tells the events of the JSON report");
}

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
    check(!has_nan_or_infinity(svg), "a number in the SVG picture is NaN or infinite");
    if (!s.recent)
        return;
    // The ring's picture, and its counts: never more than the stream's.
    memory_text r;
    write_recent_svg(s, 60, 0, open_text(r));
    svg = close_text(r);
    problem = xml_problem(svg);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        fail("the SVG picture of the ring is not well-formed XML");
    }
    check(!has_nan_or_infinity(svg), "a number in the SVG picture of the ring is NaN or infinite");
    recent_summary summary;
    recent_summarize(s, 3600, 0, summary);
    for (unsigned c = 0; c < CHECK_COUNT; ++c)
        check(summary.events[c] <= s.counts[c], "the ring counted more events than the stream");
    check(summary.ts_bytes <= s.packets * TS_PACKET_SIZE, "the ring counted more packets than the stream");
}

// A hash of the input, mixed so that every bit of it serves (the standard
// library's hash, not instrumented, costs the least).
std::uint64_t input_hash(const std::uint8_t *data, std::size_t size)
{
    std::uint64_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(data), size));
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

// The cross-checks of a sampled input, whose whole run is in state.
void cross_check(const std::uint8_t *data, std::size_t size, std::uint64_t hash, const run_outcome &whole,
                 const std::string &json)
{
    std::string compact = json_of(state, true);
    check_same(squeezed(json), compact, "the compact report is the pretty one without its line breaks");
    json_value doc, compact_doc;
    check(parse_json(json, &doc) && parse_json(compact, &compact_doc), "the JSON report does not parse");
    report_totals totals = check_report(doc, size);
    check_report(compact_doc, size);
    check_text_report(state, totals);

    // The periods write to standard output, as in tscheck --every.
    stream_state &s = hash >> 8 & 1 ? periods_text : periods_json;
    memory_text lines;
    FILE *saved_out = stdout;
    stdout = open_text(lines);
    run_outcome pieces = run_in_pieces(s, data, size, hash, false, FORMAT_TS188);
    stdout = saved_out;
    std::string period_lines = close_text(lines);
    if (NEGATIVE_ARRIVAL_IN_TWO_PARTS && periods_progress(s).json)
        repair_negative_arrival(period_lines);
    check(pieces.reported && pieces.capture == whole.capture, "the input in pieces is reported as the whole");
    // A capture cut short counts the bytes that were read ahead of where
    // it stopped, and so many more came in one read than in pieces.
    std::uint64_t bytes = s.bytes;
    if (whole.capture == CAPTURE_CUT)
        s.bytes = state.bytes;
    if (STAMP_LOST_ACROSS_READS && s.format == FORMAT_TS192)
        check_same(without_arrival(json_of(s, true)), without_arrival(compact),
                   "the report of the input in pieces, with periods, differs");
    else
        check_same(without_drift(json_of(s, true)), compact, "the report of the input in pieces, with periods, differs");
    s.bytes = bytes;
    std::uint64_t last_offset = s.bytes;
    if (is_capture(s.format) && !LAST_PERIOD_OF_CAPTURE_ENDS_AT_BYTES)
        last_offset = s.packets * TS_PACKET_SIZE;
    if (periods_progress(s).json)
        check_json_periods(period_lines, totals, s, last_offset);
    else
        check_text_periods(period_lines, totals);
    if (s.plot)
        check_svg(s);

    // A capture's flow, as the report writes it, for --flow.
    if (is_capture(state.format) && state.network.datagrams && !(FLOW_TO_PORT_0 && state.flow.port == 0)) {
        char text[ENDPOINT_TEXT_SIZE];
        check(format_endpoint(state.flow, text, sizeof text) != 0, "the flow has a name");
        ip_endpoint wanted{};
        check(parse_endpoint(text, wanted) && same_endpoint(wanted, state.flow),
              "the flow's name is one that --flow takes for it");
        check(run_whole(replay, data, size, &wanted).reported, "a capture with --flow is reported");
        check_same(json_of(replay, true), compact, "the report with --flow of the flow that was selected differs");
    }

    // --format forced, one of those it takes, on half of these inputs.
    constexpr input_format FORCED[] = {FORMAT_TS188, FORMAT_TS192, FORMAT_TS204, FORMAT_TS208, FORMAT_PCAP};
    if (hash >> 9 & 1)
        return;
    input_format forced = FORCED[(hash >> 16) % (sizeof FORCED / sizeof FORCED[0])];
    run_outcome o = run_in_pieces(replay, data, size, hash >> 1, true, forced);
    if (o.reported) {
        check(is_capture(replay.format) == (forced == FORMAT_PCAP), "a forced format is the one read");
        check_state(replay, o, size);
        check(parse_json(json_of(replay, false), nullptr), "the JSON report of a forced format does not parse");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    check(stream_state_init(state, EVENTS) && stream_state_init(periods_json, EVENTS) &&
              stream_state_init(periods_text, EVENTS) && stream_state_init(replay, EVENTS) &&
              periods_init(periods_json, PERIOD, true, EVENTS) && periods_init(periods_text, PERIOD, false, EVENTS),
          "memory for the stream states");
    periods_text.plot = plot_create();
    check(periods_text.plot != nullptr && recent_init(periods_text), "memory for the picture and the ring");
    if (const char *share = std::getenv("TSCHECK_FUZZ_SAMPLE_ONE_IN"))
        sample_one_in = std::strtoull(share, nullptr, 10) ? std::strtoull(share, nullptr, 10) : SAMPLE_ONE_IN;
    // Standard input: a file in memory that the capture reader reads as
    // tscheck's standard input, after the bytes held.
    int input = memfd_create("fuzz_tscheck_stdin", 0);
    check(input >= 0 && dup2(input, STDIN_FILENO) == STDIN_FILENO, "a file in memory for standard input");
    close(input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (CAPTURE_TIMES_OVERFLOW && size >= CAPTURE_MAGIC_SIZE) {
        input_format format;
        std::uint64_t unused;
        if (detect_format(data, size, true, format, unused) == DETECT_DONE && is_capture(format) &&
            !capture_times_in_range(data, size))
            return 0;
    }
    run_outcome whole = run_whole(state, data, size, nullptr);
    if (!whole.reported)
        return 0;
    check_state(state, whole, size);
    std::string json = json_of(state, false);
    check(!json.empty() && json.back() == '\n', "the JSON report ends in a newline");
    if (!parse_json(json, nullptr)) {
        std::fprintf(stderr, "%s", json.c_str());
        fail("the JSON report does not parse");
    }
    std::uint64_t hash = input_hash(data, size);
    if (hash % sample_one_in == 0)
        cross_check(data, size, hash, whole, json);
    return 0;
}
