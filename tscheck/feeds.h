// The top of tscheck, for --feeds FILE: the file of feeds, one a line
// (NAME [SOURCE@]ADDRESS:PORT [INTERFACE], # comments), and the set of
// feeds that run from it in one process, each with its own state from the
// moment it joins. SIGHUP reads the file again: new feeds join, removed
// ones leave with their report, and the others go on untouched.
#pragma once

#include "live.h"
#include "state.h"
#include "udp.h"

#include <cstddef>
#include <cstdint>

constexpr unsigned FEEDS_MAX = LIVE_SET_MAX;
constexpr std::size_t FEED_NAME_MAX = 64;  // letters, digits, '.', '_', '-'
constexpr std::size_t FEED_LINE_MAX = 512;

struct feed_line {
    char name[FEED_NAME_MAX + 1];
    char where[FEED_LINE_MAX];  // the rest of the line as written: what it receives
    udp_target target;
};

struct feed_list {
    feed_line lines[FEEDS_MAX];
    unsigned count;
};

// Reads the file into list; interface (or nullptr) for the lines that name
// none. False and one line in why: "FILE: line 3: bad name: a/b".
bool feeds_read(const char *path, const char *interface, feed_list &list, char *why, std::size_t why_size);

// What the other options give every feed.
struct fleet_options {
    const char *path;
    const char *interface;  // --interface: of the lines that name none
    std::size_t events;
    std::int64_t every;     // ticks; 0 for none
    bool json;
    bool metrics;
    int receive_buffer;
    std::int64_t pid_period;  // --pid-period, ticks
    std::uint32_t ignored;    // --ignore, bit c for check c
};

// The report of a feed that left or ended, and its exit status.
typedef int (*fleet_report)(const stream_state &s);

// Reads the file and joins every feed in it: false and one line in why
// (nothing is running then).
bool fleet_start(const fleet_options &o, fleet_report report, char *why, std::size_t why_size);

// The feeds running now, for the live loop and the endpoint.
const live_set &fleet_live();
stream_state *const *fleet_states();
unsigned fleet_count();
// Where feed i of fleet_states receives: its line of the file after the name.
const char *fleet_where(unsigned i);

// The feeds running now in the order they joined, with their keys: a feed
// keeps its key while it runs, and one that joins gets a key above every
// one before (next_key), so that a scrape body written in pieces names its
// feeds by them and a reload between two pieces moves none (metrics.h).
struct fleet_keyed {
    stream_state *const *states;
    const std::uint32_t *keys;  // rising, from 1
    unsigned count;
    std::uint32_t next_key;
};
fleet_keyed fleet_by_key();

// SIGHUP: the file read again. A file that cannot be read, or is not
// good, keeps the running set and says so in one line on standard error.
void fleet_reload(void *context);

// At the end: the queued datagrams of every feed, its report, and the
// worst status of every feed of the run, those that left before included.
int fleet_finish();
