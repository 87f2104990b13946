// The top of tscheck: its one poll loop, in the way of a small daemon.
// Whatever waits registers a source on it: the inputs (standard input, a
// capture waiting for bytes, the live socket) and the metrics endpoint by
// the descriptors they wait for, the timers (the no-clock notice of
// --every, --for) by the time they are due; each says what to call then.
// The loop also takes the signals that end a run: they end loop_run as
// the end of the input would.
#pragma once

#include <cstdint>
#include <poll.h>

constexpr std::int64_t NS_PER_MS = 1000000;
constexpr std::int64_t NS_PER_SECOND = 1000000000;

// The loop's clock: CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

// A source. Before each poll, prepare puts the descriptors it waits for in
// fds (at most capacity; returns how many) and may set due_ns (a time of
// monotonic_ns; it is -1 on the call) when it wants to be called without
// one being ready. After each poll, dispatch gets those entries with their
// revents: every source is dispatched after every poll, and looks for
// itself whether anything is ready or due.
struct loop_source {
    unsigned (*prepare)(void *context, pollfd *fds, unsigned capacity, std::int64_t now_ns, std::int64_t &due_ns);
    void (*dispatch)(void *context, const pollfd *fds, unsigned count, std::int64_t now_ns);
    void *context;
};

constexpr unsigned LOOP_SOURCES_MAX = 8;
constexpr unsigned LOOP_POLLFDS_MAX = 160;

// Registers a source; returns its id for loop_remove (sources are few and
// fixed: -1 only when LOOP_SOURCES_MAX are taken).
int loop_add(const loop_source &source);
void loop_remove(int id);

// A timer: fire is called once when monotonic_ns reaches due_ns; -1 keeps it
// off. loop_set_timer sets it again, from fire too.
typedef void (*loop_fire)(void *context, std::int64_t now_ns);
int loop_add_timer(std::int64_t due_ns, loop_fire fire, void *context);
void loop_set_timer(int id, std::int64_t due_ns);

// From a stop signal on, standard output has this long for the rest of
// the period lines and the report, so that the run ends within a second
// however slow its reader.
constexpr long STOP_OUTPUT_MS = 900;

// The signals, taken from the start of main: SIGINT and SIGTERM end the
// run (loop_run returns at once, and so does every later call) and give
// standard input and output a deadline for the rest (stop_start);
// SIGHUP is ignored with one line on standard error, unless a reload is
// set (loop_on_hangup).
void loop_catch_signals();
bool loop_stopped();

// With a reload set, SIGHUP calls it from the loop (after the poll that
// the signal woke), no line; nullptr goes back to the line.
void loop_on_hangup(void (*reload)(void *context), void *context);

// Turns of poll and dispatch until done(context) holds (looked at before
// each turn), a stop signal came, or standard output failed. False only
// when poll itself failed (errno set).
bool loop_run(bool (*done)(void *context), void *context);

// Turns of the loop until fd has input (or an error or hang-up): true, or
// false when the run was stopped first.
bool loop_wait_readable(int fd);
