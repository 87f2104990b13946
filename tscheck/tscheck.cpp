// tscheck: the top of the program, its options, its loop and which outputs
// run. The health of a whole transport stream in one pass, as the
// priority 1 and 2 checks of ETSI TR 101 290, a report and an exit status.
#include "checks.h"
#include "detect.h"
#include "events.h"
#include "flow.h"
#include "framing.h"
#include "link.h"
#include "live.h"
#include "packet.h"
#include "period_lines.h"
#include "metrics_figures.h"
#include "periods.h"
#include "plot.h"
#include "report.h"
#include "run.h"
#include "scrape.h"
#include "setup.h"
#include "state.h"
#include "svg.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <unistd.h>

namespace {

constexpr const char *PROGRAM = "tscheck";
constexpr const char *USAGE =
    "usage: tscheck [--json] [--events N] [--every S] [--svg FILE] [--format F] [--flow A:P] [--udp [S@]A:P [--interface N] [--for S] [--receive-buffer B]] [--metrics A:P] < input\n";

// Exit statuses: the stream is clean, or some check counted an event; and
// EXIT_IO_ERROR for usage, read and write errors, as in the other programs.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_EVENTS = 1;

constexpr std::size_t EVENTS_DEFAULT = 20;
constexpr std::size_t EVENTS_MAX = 1000000;
constexpr std::size_t RECEIVE_BUFFER_MAX = std::size_t(1) << 30;

constexpr std::size_t READ_SIZE = 256 * 1024;

// --every: periods of at least a tenth of a second, at most a year.
constexpr double EVERY_MIN_SECONDS = 0.1;
constexpr double EVERY_MAX_SECONDS = 365.0 * 24 * 3600;
// A watcher hears at least this often that no period can close.
constexpr int NO_CLOCK_NOTICE_MS = 10000;

struct options {
    bool json = false;
    std::size_t events = EVENTS_DEFAULT;
    std::int64_t every = 0;  // period length in 27 MHz ticks; 0 for none
    const char *svg = nullptr;  // --svg FILE; "-" for standard output
    bool format_forced = false;  // --format
    input_format format = FORMAT_TS188;
    const char *flow = nullptr;  // --flow ADDRESS:PORT
    const char *udp = nullptr;   // --udp [SOURCE@]ADDRESS:PORT
    const char *interface = nullptr;
    const char *metrics = nullptr;  // --metrics ADDRESS:PORT
    double for_seconds = 0;      // --for S
    std::size_t receive_buffer = 0;  // --receive-buffer BYTES; 0 for the default
};

int usage_error()
{
    std::fputs(USAGE, stderr);
    return EXIT_IO_ERROR;
}

bool parse_count(const char *text, std::size_t &count, std::size_t max = EVENTS_MAX)
{
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (*end || errno || n > max)
        return false;
    count = std::size_t(n);
    return true;
}

bool parse_seconds(const char *text, std::int64_t &ticks)
{
    if ((*text < '0' || *text > '9') && *text != '.')
        return false;
    char *end;
    errno = 0;
    double seconds = std::strtod(text, &end);
    if (*end || errno || !(seconds >= EVERY_MIN_SECONDS && seconds <= EVERY_MAX_SECONDS))
        return false;
    ticks = std::llround(seconds * 27e6);
    return true;
}

std::int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void print_help()
{
    std::fputs(USAGE, stdout);
    std::fputs("Checks a transport stream on standard input against the priority 1 and 2\n"
               "checks of ETSI TR 101 290 and reports what it found.\n"
               "  --json        the report as one JSON document\n"
               "  --events N    list the first N events (default 20; 0 lists none)\n"
               "  --every S     also a report for every S seconds of stream time\n"
               "  --svg FILE    also draw the clocks and events as an SVG picture in FILE;\n"
               "                with -, the picture goes to standard output, not the report\n"
               "  --format F    read the input as ts188, ts192, ts204, ts208 or pcap\n"
               "                (default: told from its first bytes)\n"
               "  --flow A:P    in a capture, the UDP flow to this address and port\n"
               "                (default: the first that carries TS packets)\n"
               "  --udp [S@]A:P receive the feed itself: join multicast group A (from source\n"
               "                S only, when given) or listen on unicast address A, port P\n"
               "  --interface N with --udp, the interface to join or listen on\n"
               "  --for S       with --udp, stop after S seconds (SIGINT, SIGTERM stop too)\n"
               "  --metrics A:P serve the figures so far to Prometheus at http://A:P/metrics\n"
               "  --receive-buffer BYTES\n"
               "                with --udp, the socket's receive buffer (default 8 MiB)\n"
               "  --help        this text\n"
               "  --version     the version\n"
               "Exit status: 0 no check counted an event, 1 some did, 2 usage or I/O error.\n",
               stdout);
}

// The file of --svg, opened before any input is read so that a name that
// cannot be created fails at once.
bool open_svg(const char *path, std::FILE *&file)
{
    if (std::strcmp(path, "-") == 0) {
        file = stdout;
        return true;
    }
    file = std::fopen(path, "w");
    if (!file) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path, std::strerror(errno));
        return false;
    }
    return true;
}

bool close_svg(const stream_state &s, const char *path, std::FILE *file)
{
    write_svg(s, file);
    bool failed = std::ferror(file) != 0;
    int write_errno = errno;
    if (std::fclose(file) != 0 && !failed) {
        failed = true;
        write_errno = errno;
    }
    if (failed)
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, path, std::strerror(write_errno));
    return !failed;
}

constexpr std::size_t CAPTURE_MAGIC_SIZE = 4;

bool is_capture(input_format f) { return f == FORMAT_PCAP || f == FORMAT_PCAPNG; }


// The stream state is large and lives for the whole run. Between reads the
// buffer keeps less than a packet and, with 192-byte packets, its prefix.
stream_state state;
flow_state flow;
udp_source udp;
unsigned char buffer[READ_SIZE + 2 * TS_PACKET_SIZE];

// While a capture waits for standard input, scrapes are answered.
void serve_until_input(void *context)
{
    stream_state &s = *static_cast<stream_state *>(context);
    while (!wait_for_input(s, STDIN_FILENO, -1)) {
    }
}

// A capture on standard input, its first held bytes already read: the
// datagrams of the stream's flow through the analysis.
capture_result read_capture(stream_state &s, const options &o, std::size_t held, char *why, std::size_t why_size)
{
    ip_endpoint wanted{};
    if (o.flow)
        parse_endpoint(o.flow, wanted);  // checked with the options
    return run_capture(s, flow, buffer, held, o.flow ? &wanted : nullptr, scraping() ? serve_until_input : nullptr,
                       &s, why, why_size);
}

// Standard input to its end: TS of any packet size, or a capture. Returns
// the errno of a read error, 0 when none; capture says how a capture ended.
int read_standard_input(stream_state &s, const options &o, capture_result &capture, char *why,
                        std::size_t why_size)
{
    std::size_t end = 0;  // bytes in buffer, less than a packet between reads
    int read_errno = 0;
    bool at_end = false;
    // What the input is, told from its first bytes as they come; a live
    // feed still hears that no clock runs while they do not tell yet.
    bool decided = o.format_forced;
    s.format = o.format;
    framing f;
    framing_init(s, f, o.format, NO_FIRST_SYNC);
    std::int64_t notice_due = now_ms() + NO_CLOCK_NOTICE_MS;
    std::uint64_t advances_seen = 0;
    for (;;) {
        if (!decided) {
            std::uint64_t first_sync;
            if (detect_format(buffer, end, at_end, s.format, first_sync) == DETECT_DONE) {
                decided = true;
                framing_init(s, f, s.format, first_sync);
            }
        }
        if (decided && is_capture(s.format)) {
            // A forced pcap: its magic number tells pcap from pcapng.
            if (end < CAPTURE_MAGIC_SIZE && !at_end) {
                long got = read_some(buffer + end, READ_SIZE - end);
                if (got > 0) {
                    end += std::size_t(got);
                    s.bytes += std::uint64_t(got);
                    continue;
                }
            }
            std::uint64_t unused;
            if (o.format_forced && detect_format(buffer, end, true, s.format, unused) == DETECT_DONE &&
                !is_capture(s.format))
                s.format = FORMAT_PCAP;
            break;
        }
        if (decided) {
            std::size_t used = run_buffer(s, f, buffer, end);
            std::memmove(buffer, buffer + used, end - used);
            end -= used;
        }
        if (at_end)
            break;
        if (o.every) {
            // A live feed: say so when the clock has not gone on for a while,
            // whether bytes come or not.
            if (periods_progress(s).advances != advances_seen) {
                advances_seen = periods_progress(s).advances;
                notice_due = now_ms() + NO_CLOCK_NOTICE_MS;
            }
            std::int64_t wait = notice_due - now_ms();
            if (wait <= 0 || !wait_for_input(s, STDIN_FILENO, int(wait))) {
                write_no_clock_line(s, stdout);
                notice_due = now_ms() + NO_CLOCK_NOTICE_MS;
                if (output_failed())
                    break;
                continue;
            }
            if (output_failed())
                break;
        }
        // Scrapes are answered while no input comes.
        if (!o.every && scraping() && !wait_for_input(s, STDIN_FILENO, -1))
            continue;
        // Until the format is told, the first bytes are kept: at most
        // DETECT_MAX of them, the size of one read.
        long got = read_some(buffer + end, decided ? READ_SIZE : READ_SIZE - end);
        if (got <= 0) {
            if (got < 0)
                read_errno = errno;
            at_end = true;
            continue;
        }
        end += std::size_t(got);
        s.bytes += std::uint64_t(got);
    }
    capture = CAPTURE_READ;
    if (is_capture(s.format))
        capture = read_capture(s, o, end, why, why_size);
    else
        frame_end(s, f, buffer, end);
    return read_errno;
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},     {"events", required_argument, nullptr, 'e'},
        {"every", required_argument, nullptr, 'p'},
        {"svg", required_argument, nullptr, 's'}, {"help", no_argument, nullptr, 'h'},
        {"format", required_argument, nullptr, 'f'}, {"flow", required_argument, nullptr, 'w'},
        {"udp", required_argument, nullptr, 'u'},  {"interface", required_argument, nullptr, 'i'},
        {"for", required_argument, nullptr, 'r'},  {"metrics", required_argument, nullptr, 'm'},  {"receive-buffer", required_argument, nullptr, 'b'},
        {"version", no_argument, nullptr, 'v'},  {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'j':
            o.json = true;
            break;
        case 'e':
            if (!parse_count(optarg, o.events))
                return usage_error();
            break;
        case 'p':
            if (!parse_seconds(optarg, o.every))
                return usage_error();
            break;
        case 's':
            o.svg = optarg;
            break;
        case 'f':
            if (!format_from_name(optarg, o.format))
                return usage_error();
            o.format_forced = true;
            break;
        case 'u':
            o.udp = optarg;
            break;
        case 'i':
            o.interface = optarg;
            break;
        case 'r': {
            std::int64_t ticks;
            if (!parse_seconds(optarg, ticks))
                return usage_error();
            o.for_seconds = double(ticks) / 27e6;
            break;
        }
        case 'm':
            o.metrics = optarg;
            break;
        case 'b':
            if (!parse_count(optarg, o.receive_buffer, RECEIVE_BUFFER_MAX) || o.receive_buffer == 0)
                return usage_error();
            break;
        case 'w': {
            ip_endpoint e;
            if (!parse_endpoint(optarg, e))
                return usage_error();
            o.flow = optarg;
            break;
        }
        case 'h':
            print_help();
            return finish(PROGRAM, EXIT_CLEAN);
        case 'v':
            std::fputs("tscheck " TSPEEK_VERSION "\n", stdout);
            return finish(PROGRAM, EXIT_CLEAN);
        default:
            return usage_error();
        }
    }
    if (optind < argc)
        return usage_error();
    // A live feed is its own input: no format, flow or standard input.
    if (o.udp ? (o.format_forced || o.flow) : (o.interface || o.for_seconds || o.receive_buffer))
        return usage_error();
    live_options live{};
    if (o.udp) {
        char why[256];
        if (!parse_udp_target(o.udp, live.target, why, sizeof why) ||
            (o.interface && !set_udp_interface(live.target, o.interface, why, sizeof why))) {
            std::fprintf(stderr, "%s: --udp %s: %s\n", PROGRAM, o.udp, why);
            return EXIT_IO_ERROR;
        }
        live.for_seconds = o.for_seconds;
        live.every = o.every != 0;
        live.receive_buffer = o.receive_buffer ? int(o.receive_buffer) : UDP_RECEIVE_BUFFER_DEFAULT;
    }
    // The picture on standard output leaves no room for the period lines.
    if (o.every && o.svg && std::strcmp(o.svg, "-") == 0)
        return usage_error();

    stream_state &s = state;
    if (!stream_state_init(s, o.events) || (o.every && !periods_init(s, o.every, o.json, o.events)) || (o.metrics && !metrics_init(s))) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, std::strerror(ENOMEM));
        return EXIT_IO_ERROR;
    }
    setup_streams();
    std::FILE *svg = nullptr;
    if (o.svg) {
        if (!open_svg(o.svg, svg))
            return EXIT_IO_ERROR;
        s.plot = plot_create();
        if (!s.plot) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, std::strerror(ENOMEM));
            return EXIT_IO_ERROR;
        }
    }

    capture_result capture = CAPTURE_READ;
    char why[512] = "";
    int read_errno = 0;
    if (o.metrics && !scrape_open(o.metrics, why, sizeof why)) {
        std::fprintf(stderr, "%s: --metrics %s: %s\n", PROGRAM, o.metrics, why);
        return EXIT_IO_ERROR;
    }
    if (o.udp) {
        if (!live_open(s, udp, live, why, sizeof why)) {
            std::fprintf(stderr, "%s: --udp %s: %s\n", PROGRAM, o.udp, why);
            return EXIT_IO_ERROR;
        }
        if (!live_read(s, udp, live))
            read_errno = errno;
        udp_close(udp);
    } else {
        read_errno = read_standard_input(s, o, capture, why, sizeof why);
        if (capture == CAPTURE_UNREADABLE) {
            std::fprintf(stderr, "%s: %s\n", PROGRAM, why);
            return EXIT_IO_ERROR;
        }
    }
    end_of_stream(s);

    run_end(s);
    if (svg == stdout)
        write_svg(s, stdout);
    else if (o.json)
        write_json_report(s, stdout, o.every != 0);
    else
        write_text_report(s, o.events, stdout);
    int status = any_event(s) ? EXIT_EVENTS : EXIT_CLEAN;
    if (svg && svg != stdout && !close_svg(s, o.svg, svg))
        status = EXIT_IO_ERROR;
    if (capture == CAPTURE_CUT) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why);
        return EXIT_IO_ERROR;
    }
    if (read_errno != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: read error: %s\n", PROGRAM, std::strerror(read_errno));
        return EXIT_IO_ERROR;
    }
    return finish(PROGRAM, status);
}
