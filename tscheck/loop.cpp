// The top of tscheck: see loop.h.
#include "loop.h"

#include "clock.h"
#include "packet.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

struct entry {
    bool used;
    loop_source source;
    // A timer's: a source of no descriptor, due at due_ns.
    loop_fire fire;
    void *fire_context;
    std::int64_t due_ns;
};

entry entries[LOOP_SOURCES_MAX];

volatile std::sig_atomic_t stop_signal = 0;

// SIGHUP with a reload set: it is run from the loop, not the handler, after
// the poll it cut short.
volatile std::sig_atomic_t hangup_wanted = 0;
volatile std::sig_atomic_t hangup_pending = 0;
void (*hangup_reload)(void *context) = nullptr;
void *hangup_context = nullptr;

// A stop signal that lands between the look at stop_signal and the poll
// does not leave the poll waiting: the stop's timer (stop_start) cuts it
// short within STOP_TICK_MS, and every STOP_TICK_MS after that.

constexpr char HANGUP_LINE[] = "tscheck: SIGHUP ignored: there is no feed list to reload\n";

// Only async-signal-safe calls here: the flag, the stop's timer (see
// stop_start), a line to standard error.
void on_signal(int signal)
{
    int saved = errno;
    if (signal == SIGHUP && hangup_wanted) {
        hangup_pending = 1;
    } else if (signal == SIGHUP) {
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, HANGUP_LINE, sizeof HANGUP_LINE - 1);
    } else if (!stop_signal) {
        stop_signal = signal;
        stop_start();
    }
    errno = saved;
}

unsigned prepare_timer(void *context, pollfd *, unsigned, std::int64_t, std::int64_t &due_ns)
{
    due_ns = static_cast<entry *>(context)->due_ns;
    return 0;
}

void dispatch_timer(void *context, const pollfd *, unsigned, std::int64_t now_ns)
{
    entry &e = *static_cast<entry *>(context);
    if (e.due_ns >= 0 && now_ns >= e.due_ns) {
        e.due_ns = -1;
        e.fire(e.fire_context, now_ns);
    }
}

// One poll of every source's descriptors, up to the first time due, and
// the dispatch of every source. False when poll failed.
bool turn()
{
    pollfd fds[LOOP_POLLFDS_MAX];
    unsigned first[LOOP_SOURCES_MAX], count[LOOP_SOURCES_MAX];
    unsigned n = 0;
    std::int64_t now = monotonic_ns();
    std::int64_t wake = -1;
    for (unsigned i = 0; i < LOOP_SOURCES_MAX; ++i) {
        first[i] = n;
        count[i] = 0;
        if (!entries[i].used)
            continue;
        std::int64_t due = -1;
        count[i] = entries[i].source.prepare(entries[i].source.context, fds + n, LOOP_POLLFDS_MAX - n, now, due);
        n += count[i];
        if (due >= 0 && (wake < 0 || due < wake))
            wake = due;
    }
    int timeout = -1;
    if (wake >= 0) {
        // Rounded up: a poll that wakes a moment early would only turn again.
        std::int64_t ms = wake > now ? (wake - now + NS_PER_MS - 1) / NS_PER_MS : 0;
        timeout = ms > INT_MAX ? INT_MAX : int(ms);
    }
    if (poll(fds, n, timeout) < 0 && errno != EINTR)
        return false;
    now = monotonic_ns();
    // A reload asked for: a source whose set changes sees it at its dispatch.
    if (hangup_pending && !stop_signal) {
        hangup_pending = 0;
        hangup_reload(hangup_context);
    }
    for (unsigned i = 0; i < LOOP_SOURCES_MAX; ++i)
        if (entries[i].used)
            entries[i].source.dispatch(entries[i].source.context, fds + first[i], count[i], now);
    return true;
}

struct readable_wait {
    int fd;
    bool ready;
};

unsigned prepare_readable(void *context, pollfd *fds, unsigned capacity, std::int64_t, std::int64_t &)
{
    if (capacity == 0)
        return 0;
    fds[0] = pollfd{static_cast<readable_wait *>(context)->fd, POLLIN, 0};
    return 1;
}

void dispatch_readable(void *context, const pollfd *fds, unsigned count, std::int64_t)
{
    if (count && fds[0].revents)
        static_cast<readable_wait *>(context)->ready = true;
}

bool is_ready(void *context) { return static_cast<readable_wait *>(context)->ready; }

}  // namespace

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

int loop_add(const loop_source &source)
{
    for (unsigned i = 0; i < LOOP_SOURCES_MAX; ++i)
        if (!entries[i].used) {
            entries[i] = entry{true, source, nullptr, nullptr, -1};
            return int(i);
        }
    return -1;
}

void loop_remove(int id)
{
    if (id >= 0 && unsigned(id) < LOOP_SOURCES_MAX)
        entries[id].used = false;
}

int loop_add_timer(std::int64_t due_ns, loop_fire fire, void *context)
{
    int id = loop_add(loop_source{prepare_timer, dispatch_timer, nullptr});
    if (id >= 0) {
        entry &e = entries[id];
        e.source.context = &e;
        e.fire = fire;
        e.fire_context = context;
        e.due_ns = due_ns;
    }
    return id;
}

void loop_set_timer(int id, std::int64_t due_ns)
{
    if (id >= 0 && unsigned(id) < LOOP_SOURCES_MAX)
        entries[id].due_ns = due_ns;
}

void loop_catch_signals()
{
    stop_init(STOP_OUTPUT_MS);
    // Without SA_RESTART, so that a poll or read returns at once; each
    // handler blocks the others, so that two signals at once are one stop.
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    sigset_t caught;
    sigemptyset(&caught);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
        sigaddset(&caught, signal);
    }
    // A parent may have started us with them blocked: they are ours now.
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

bool loop_stopped() { return stop_signal != 0; }

void loop_on_hangup(void (*reload)(void *context), void *context)
{
    hangup_reload = reload;
    hangup_context = context;
    hangup_wanted = reload != nullptr;
}

bool loop_run(bool (*done)(void *context), void *context)
{
    while (!stop_signal && !output_failed() && !(done && done(context)))
        if (!turn())
            return false;
    return true;
}

bool loop_wait_readable(int fd)
{
    readable_wait wait{fd, false};
    int id = loop_add(loop_source{prepare_readable, dispatch_readable, &wait});
    bool ok = loop_run(is_ready, &wait);
    loop_remove(id);
    // A failed poll: the read that follows tells the error.
    return wait.ready || !ok;
}
