// tscheck: the top of the program, its options and which outputs run. The
// health of a whole transport stream in one pass, as the priority 1, 2 and 3
// checks of ETSI TR 101 290, a report and an exit status. The input is read
// on the loop (loop.h): standard input (standard_input.h) or a live feed
// (live.h), with the metrics endpoint beside it (scrape.h).
#include "checks.h"
#include "detect.h"
#include "events.h"
#include "feeds.h"
#include "live.h"
#include "loop.h"
#include "packet.h"
#include "metrics_figures.h"
#include "periods.h"
#include "plot.h"
#include "recent.h"
#include "report.h"
#include "run.h"
#include "scrape.h"
#include "setup.h"
#include "si_tables.h"
#include "standard_input.h"
#include "state.h"
#include "svg.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

constexpr const char *PROGRAM = "tscheck";
constexpr const char *USAGE =
    "usage: tscheck [--json] [--events N] [--every S] [--svg FILE] [--format F] [--flow A:P] [--udp [S@]A:P [--interface N] [--for S] [--receive-buffer B]] [--metrics A:P] [--charset NAME] [--pid-period S] [--fail-on 1|2|3] [--ignore CHECK[,CHECK...]] < input\n";

// Exit statuses: the stream is clean, or some check counted an event; and
// EXIT_IO_ERROR for usage, read and write errors, as in the other programs.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_EVENTS = 1;
// parse_options: the options are good, the run goes on.
constexpr int RUN_ON = -1;

constexpr std::size_t EVENTS_DEFAULT = 20;
constexpr std::size_t EVENTS_MAX = 1000000;
constexpr std::size_t RECEIVE_BUFFER_MAX = std::size_t(1) << 30;

// --every: periods of at least a tenth of a second, at most a year.
constexpr double EVERY_MIN_SECONDS = 0.1;
constexpr double EVERY_MAX_SECONDS = 365.0 * 24 * 3600;

struct options {
    bool json = false;
    std::size_t events = EVENTS_DEFAULT;
    std::int64_t every = 0;  // period length in 27 MHz ticks; 0 for none
    const char *svg = nullptr;  // --svg FILE; "-" for standard output
    bool format_forced = false;  // --format
    input_format format = FORMAT_TS188;
    const char *flow = nullptr;  // --flow ADDRESS:PORT
    ip_endpoint flow_endpoint{};
    const char *udp = nullptr;   // --udp [SOURCE@]ADDRESS:PORT
    const char *feeds = nullptr; // --feeds FILE
    std::size_t tick_ms = 0;     // --tick-ms N; 0 for the default
    const char *interface = nullptr;
    const char *metrics = nullptr;  // --metrics ADDRESS:PORT
    double for_seconds = 0;      // --for S
    std::size_t receive_buffer = 0;  // --receive-buffer BYTES; 0 for the default
    live_options live{};         // --udp and what goes with it, once checked
    std::int64_t pid_period = PID_PERIOD_DEFAULT;  // --pid-period S, ticks
    unsigned fail_on = 2;        // --fail-on: the lowest priority that fails
    std::uint32_t ignored = 0;   // --ignore: bit c for check c
    const char *charset = nullptr;  // --charset NAME: SI text without a selector
};

// --ignore NAME[,NAME...]: the checks by their names in the reports.
bool parse_ignored(const char *text, std::uint32_t &ignored)
{
    for (const char *at = text;;) {
        const char *comma = std::strchr(at, ',');
        std::size_t length = comma ? std::size_t(comma - at) : std::strlen(at);
        int check = check_of_name(at, length);
        if (check < 0)
            return false;
        ignored |= std::uint32_t(1) << check;
        if (!comma)
            return true;
        at = comma + 1;
    }
}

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
    ticks = std::llround(seconds * double(SYSTEM_CLOCK_FREQUENCY));
    return true;
}

void print_help()
{
    std::fputs(USAGE, stdout);
    std::fputs("Checks a transport stream on standard input against the checks of\n"
               "ETSI TR 101 290, priorities 1 to 3, and reports what it found.\n"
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
               "  --feeds FILE  receive every feed of FILE, a line each: NAME [S@]A:P [INTERFACE];\n"
               "                SIGHUP reads it again\n"
               "  --interface N with --udp or --feeds, the interface to join or listen on\n"
               "  --for S       with --udp or --feeds, stop after S seconds (SIGINT, SIGTERM stop too)\n"
               "  --metrics A:P serve the figures so far to Prometheus at http://A:P/metrics\n"
               "  --receive-buffer BYTES\n"
               "                with --udp or --feeds, each socket's receive buffer (default 8 MiB)\n"
               "  --tick-ms N   with --udp or --feeds, read the sockets every N ms, 1 to 100 (default 10)\n"
               "  --charset NAME\n"
               "                the character set of SI text without a selector byte\n"
               "                (default ISO6937; names as iconv -l lists them)\n"
               "  --pid-period S\n"
               "                PID_error when a PID of a PMT has no packet for S seconds\n"
               "                (default 5)\n"
               "  --fail-on 1|2|3\n"
               "                exit 1 for events of checks of this priority or higher\n"
               "                (default 2: priorities 1 and 2)\n"
               "  --ignore CHECK[,CHECK...]\n"
               "                leave these checks out of the exit status (still counted)\n"
               "  --help        this text\n"
               "  --version     the version\n"
               "Exit status: 0 no check of --fail-on counted an event, 1 some did, 2 usage or\n"
               "I/O error.\n",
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


// The stream state is large and lives for the whole run.
stream_state state;
live_feed udp;

const option LONG_OPTIONS[] = {
    {"json", no_argument, nullptr, 'j'},       {"events", required_argument, nullptr, 'e'},
    {"every", required_argument, nullptr, 'p'}, {"svg", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},       {"format", required_argument, nullptr, 'f'},
    {"flow", required_argument, nullptr, 'w'},  {"udp", required_argument, nullptr, 'u'},
    {"interface", required_argument, nullptr, 'i'}, {"for", required_argument, nullptr, 'r'},
    {"metrics", required_argument, nullptr, 'm'}, {"receive-buffer", required_argument, nullptr, 'b'},
    {"feeds", required_argument, nullptr, 'F'}, {"tick-ms", required_argument, nullptr, 't'},
    {"pid-period", required_argument, nullptr, 'D'}, {"fail-on", required_argument, nullptr, 'O'},
    {"ignore", required_argument, nullptr, 'I'},
    {"charset", required_argument, nullptr, 'c'},
    {"version", no_argument, nullptr, 'v'},    {nullptr, 0, nullptr, 0},
};

// One option into o: true when it is good.
bool take_option(int c, const char *argument, options &o)
{
    std::int64_t ticks;
    switch (c) {
    case 'j': o.json = true; return true;
    case 'e': return parse_count(argument, o.events);
    case 'p': return parse_seconds(argument, o.every);
    case 's': o.svg = argument; return true;
    case 'f': o.format_forced = true; return format_from_name(argument, o.format);
    case 'u': o.udp = argument; return true;
    case 'F': o.feeds = argument; return true;
    case 't':
        return parse_count(argument, o.tick_ms, std::size_t(TICK_MS_MAX)) && o.tick_ms >= std::size_t(TICK_MS_MIN);
    case 'i': o.interface = argument; return true;
    case 'r':
        if (!parse_seconds(argument, ticks))
            return false;
        o.for_seconds = double(ticks) / double(SYSTEM_CLOCK_FREQUENCY);
        return true;
    case 'm': o.metrics = argument; return true;
    case 'b': return parse_count(argument, o.receive_buffer, RECEIVE_BUFFER_MAX) && o.receive_buffer != 0;
    case 'w': o.flow = argument; return parse_endpoint(argument, o.flow_endpoint);
    case 'D': return parse_seconds(argument, o.pid_period);
    case 'O':
        if (argument[0] < '1' || argument[0] > '3' || argument[1])
            return false;
        o.fail_on = unsigned(argument[0] - '0');
        return true;
    case 'I': return parse_ignored(argument, o.ignored);
    case 'c': o.charset = argument; return true;
    default: return false;
    }
}

// The options into o; RUN_ON, or the exit status (usage, --help, --version).
int parse_options(int argc, char **argv, options &o)
{
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", LONG_OPTIONS, nullptr)) != -1;) {
        if (c == 'h') {
            print_help();
            return finish(PROGRAM, EXIT_CLEAN);
        }
        if (c == 'v') {
            std::fputs("tscheck " TSPEEK_VERSION "\n", stdout);
            return finish(PROGRAM, EXIT_CLEAN);
        }
        if (!take_option(c, optarg, o))
            return usage_error();
    }
    if (optind < argc)
        return usage_error();
    // A live feed is its own input: no format, flow or standard input; the
    // feeds of a file give no one picture.
    const bool live = o.udp || o.feeds;
    if (live ? (o.format_forced || o.flow) : (o.interface || o.for_seconds || o.receive_buffer || o.tick_ms))
        return usage_error();
    if ((o.udp && o.feeds) || (o.feeds && o.svg))
        return usage_error();
    o.live.tick_ms = o.tick_ms ? int(o.tick_ms) : TICK_MS_DEFAULT;
    o.live.for_seconds = o.for_seconds;
    o.live.every = o.every != 0;
    o.live.receive_buffer = o.receive_buffer ? int(o.receive_buffer) : UDP_RECEIVE_BUFFER_DEFAULT;
    if (o.udp) {
        char why[256];
        if (!parse_udp_target(o.udp, o.live.target, why, sizeof why) ||
            (o.interface && !set_udp_interface(o.live.target, o.interface, why, sizeof why))) {
            std::fprintf(stderr, "%s: --udp %s: %s\n", PROGRAM, o.udp, why);
            return EXIT_IO_ERROR;
        }
    }
    // The picture on standard output leaves no room for the period lines.
    if (o.every && o.svg && std::strcmp(o.svg, "-") == 0)
        return usage_error();
    return RUN_ON;
}

bool out_of_memory()
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM, std::strerror(ENOMEM));
    return false;
}

// The state, and what the options add to it: the periods, the picture.
bool set_up(stream_state &s, const options &o, std::FILE *&svg)
{
    if (!stream_state_init(s, o.events) || (o.every && !periods_init(s, o.every, o.json, o.events)) ||
        (o.metrics && (!metrics_init(s) || !recent_init(s))))
        return out_of_memory();
    s.pid_period = o.pid_period;
    s.ignored = o.ignored;
    if (o.charset && !si_set_charset(*s.si, o.charset)) {
        std::fprintf(stderr, "%s: --charset %s: not a character set this C library converts (iconv -l lists them)\n",
                     PROGRAM, o.charset);
        return false;
    }
    setup_streams();
    if (o.svg) {
        if (!open_svg(o.svg, svg))
            return false;
        s.plot = plot_create();
        if (!s.plot)
            return out_of_memory();
    }
    return true;
}

// The whole input through the analysis. RUN_ON, or the exit status of an
// input that could not be had (nothing to report).
int read_input(stream_state &s, const options &o, capture_result &capture, int &read_errno, char *why,
               std::size_t why_size)
{
    if (o.metrics && !scrape_open(o.metrics, &s, why, why_size)) {
        std::fprintf(stderr, "%s: --metrics %s: %s\n", PROGRAM, o.metrics, why);
        return EXIT_IO_ERROR;
    }
    if (o.udp) {
        if (!live_open(udp, s, o.live.target, o.live.receive_buffer, why, why_size)) {
            std::fprintf(stderr, "%s: --udp %s: %s\n", PROGRAM, o.udp, why);
            return EXIT_IO_ERROR;
        }
        live_feed *one[] = {&udp};
        if (!live_read(live_set{one, 1}, o.live))
            read_errno = errno;
        live_close(udp, live_drain_deadline());
        return RUN_ON;
    }
    standard_input_options in{o.format_forced, o.format, o.flow ? &o.flow_endpoint : nullptr, o.every != 0};
    read_errno = read_standard_input(s, in, capture, why, why_size);
    if (capture == CAPTURE_UNREADABLE) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why);
        return EXIT_IO_ERROR;
    }
    return RUN_ON;
}

// The report (or the picture on standard output), the picture's file, and
// the exit status.
int write_outputs(const stream_state &s, const options &o, std::FILE *svg)
{
    if (svg == stdout)
        write_svg(s, stdout);
    else if (o.json)
        write_json_report(s, stdout, o.every != 0);
    else
        write_text_report(s, o.events, stdout);
    int status = any_failing_event(s, o.fail_on, o.ignored) ? EXIT_EVENTS : EXIT_CLEAN;
    if (svg && svg != stdout && !close_svg(s, o.svg, svg))
        status = EXIT_IO_ERROR;
    return status;
}

// The end: standard output that did not take the report in time after a
// stop, or what finish says.
int finish_output(int status)
{
    if ((output_failed() || std::fflush(stdout) != 0) && output_deadline_passed()) {
        std::fprintf(stderr, "%s: write error: standard output still blocked %.1f s after the stop: the report is cut\n",
                     PROGRAM, double(STOP_OUTPUT_MS) / 1000);
        return EXIT_IO_ERROR;
    }
    return finish(PROGRAM, status);
}

// The end: a live feed that brought no TS, or as finish_output.
int finish_run(const options &o, int status)
{
    if (o.udp && !live_received_ts(udp)) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: no TS datagrams received\n", PROGRAM);
        return EXIT_IO_ERROR;
    }
    return finish_output(status);
}

// --feeds: the options of the run, for the report of each feed.
const options *fleet_run_options = nullptr;

int report_feed(const stream_state &s)
{
    if (fleet_run_options->json)
        write_json_report(s, stdout, fleet_run_options->every != 0);
    else
        write_text_report(s, fleet_run_options->events, stdout);
    return any_failing_event(s, fleet_run_options->fail_on, fleet_run_options->ignored) ? EXIT_EVENTS : EXIT_CLEAN;
}

// The feeds of a file, each with its report at the end (or when it leaves
// on a reload); the status is the worst of them.
int run_fleet(const options &o)
{
    fleet_run_options = &o;
    setup_streams();
    char why[600];
    fleet_options f{o.feeds, o.interface, o.events, o.every, o.json, o.metrics != nullptr, o.live.receive_buffer,
                    o.pid_period, o.ignored};
    // The endpoint first, as with one stream: one that cannot be had ends
    // the run before any feed joins (it serves the feeds as they join).
    if (o.metrics && !scrape_open(o.metrics, nullptr, why, sizeof why)) {
        std::fprintf(stderr, "%s: --metrics %s: %s\n", PROGRAM, o.metrics, why);
        return EXIT_IO_ERROR;
    }
    // From here a SIGHUP is a reload, done at the loop's first turn.
    loop_on_hangup(fleet_reload, nullptr);
    if (!fleet_start(f, report_feed, why, sizeof why)) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, why);
        return EXIT_IO_ERROR;
    }
    int read_errno = live_read(fleet_live(), o.live) ? 0 : errno;
    loop_on_hangup(nullptr, nullptr);
    int status = fleet_finish();
    if (read_errno != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: read error: %s\n", PROGRAM, std::strerror(read_errno));
        return EXIT_IO_ERROR;
    }
    return finish_output(status);
}

}  // namespace

int main(int argc, char **argv)
{
    // First: a signal at any moment from here on ends the run with its report.
    loop_catch_signals();
    options o;
    int status = parse_options(argc, argv, o);
    if (status != RUN_ON)
        return status;
    if (o.feeds)
        return run_fleet(o);
    stream_state &s = state;
    std::FILE *svg = nullptr;
    if (!set_up(s, o, svg))
        return EXIT_IO_ERROR;
    capture_result capture = CAPTURE_READ;
    char why[512] = "";
    int read_errno = 0;
    status = read_input(s, o, capture, read_errno, why, sizeof why);
    if (status != RUN_ON)
        return status;
    run_end(s);
    status = write_outputs(s, o, svg);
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
    return finish_run(o, status);
}
