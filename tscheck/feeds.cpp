// The top of tscheck: see feeds.h.
#include "feeds.h"

#include "checks.h"
#include "loop.h"
#include "metrics_figures.h"
#include "periods.h"
#include "recent.h"
#include "run.h"
#include "setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int EXIT_NO_INPUT = 2;  // as EXIT_IO_ERROR: a feed that brought no TS

// Always returns false, so a caller can report and fail in one statement: return fail(...) or good
// = fail(...). The attribute has the compiler check the arguments against the format; vsnprintf
// cuts a message that is too long to why_size.
__attribute__((format(printf, 3, 4))) bool fail(char *why, std::size_t why_size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(why, why_size, format, arguments);
    va_end(arguments);
    return false;
}

bool name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Up to 64 characters pass, which with the terminating NUL just fill feed_line::name, so the copy
// in take_line never cuts a name and two long names cannot become equal there.
bool good_name(const char *name)
{
    std::size_t n = std::strlen(name);
    if (n == 0 || n > FEED_NAME_MAX)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!name_character(name[i]))
            return false;
    return true;
}

// The words of a line up to a '#': at most three are kept, the count of
// all is returned.
unsigned split(char *text, char *(&words)[3])
{
    // Works in place: the kept words point into text, so they last until the caller reads the next
    // line into it. "cam A:5 eth0#x" gives 3 words, the last "eth0"; a blank line or a pure
    // comment gives 0.
    unsigned count = 0;
    for (char *p = text; *p;) {
        // Besides skipping blanks this ends the previous word, since the blank that stopped it is
        // overwritten with NUL here.
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            *p++ = '\0';
        if (!*p || *p == '#')
            break;
        if (count < 3)
            words[count] = p;
        // Counts words past the third too, so that take_line can refuse the line and give the true
        // number.
        ++count;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '#')
            ++p;
        // A '#' that touches a word ends both the word and the scan, because the outer loop then
        // finds the NUL.
        if (*p == '#')
            *p = '\0';
    }
    return count;
}

// One line of the file into list (words as split found them).
bool take_line(char *(&words)[3], unsigned count, const char *interface, feed_list &list, char *reason,
               std::size_t reason_size)
{
    if (count < 2 || count > 3)
        return fail(reason, reason_size, "want NAME [SOURCE@]ADDRESS:PORT [INTERFACE], not %u words", count);
    if (!good_name(words[0]))
        return fail(reason, reason_size, "bad name (letters, digits, '.', '_', '-', up to %zu): %s",
                    FEED_NAME_MAX, words[0]);
    // Names have to be unique within a list: fleet_reload later finds a feed that stays by its
    // name alone.
    for (unsigned i = 0; i < list.count; ++i)
        if (std::strcmp(list.lines[i].name, words[0]) == 0)
            return fail(reason, reason_size, "name used twice: %s", words[0]);
    if (list.count == FEEDS_MAX)
        return fail(reason, reason_size, "more than %u feeds", FEEDS_MAX);
    // The entry is filled in place but belongs to the list only once count is raised at the end,
    // so a line refused halfway adds nothing.
    feed_line &line = list.lines[list.count];
    char why[256];
    if (!parse_udp_target(words[1], line.target, why, sizeof why))
        return fail(reason, reason_size, "%s", why);
    // The line's own third word wins over the interface given for the whole file; with neither, on
    // is null and the target stays as parsed.
    const char *on = count == 3 ? words[2] : interface;
    if (on && !set_udp_interface(line.target, on, why, sizeof why))
        return fail(reason, reason_size, "%s", why);
    std::snprintf(line.name, sizeof line.name, "%s", words[0]);
    // Built from the words, not the raw line, so other spacing or a changed comment in the file
    // does not make running() see a different feed. The default interface is part of it when it
    // applies.
    std::snprintf(line.where, sizeof line.where, "%s %s", words[1], on ? on : "");
    ++list.count;
    return true;
}

}  // namespace

bool feeds_read(const char *path, const char *interface, feed_list &list, char *why, std::size_t why_size)
{
    list.count = 0;
    std::FILE *file = std::fopen(path, "r");
    if (!file)
        return fail(why, why_size, "%s: %s", path, std::strerror(errno));
    // Room for 512 bytes, a newline and the NUL. fgets stores at most 513 characters, so 513
    // without a newline at the end means that the line is too long.
    char text[FEED_LINE_MAX + 2];
    char reason[400];
    bool good = true;
    for (unsigned number = 1; good && std::fgets(text, sizeof text, file); ++number) {
        std::size_t n = std::strlen(text);
        if (n == sizeof text - 1 && text[n - 1] != '\n') {
            good = fail(why, why_size, "%s: line %u: longer than %zu bytes", path, number, FEED_LINE_MAX);
            break;
        }
        char *words[3] = {};
        unsigned count = split(text, words);
        // A count of 0 is a blank or comment line: it is skipped but still numbered, so the line
        // in a message matches the file.
        if (count != 0 && !take_line(words, count, interface, list, reason, sizeof reason))
            good = fail(why, why_size, "%s: line %u: %s", path, number, reason);
    }
    // fgets returns null at the end of the file and on a read error alike; ferror tells them
    // apart. Tested only while good, so an earlier reason is not overwritten.
    if (good && std::ferror(file))
        good = fail(why, why_size, "%s: %s", path, std::strerror(errno));
    std::fclose(file);
    // A file with nothing but comments is an error, so a reload of an emptied file keeps the
    // running feeds instead of ending them all.
    if (good && list.count == 0)
        good = fail(why, why_size, "%s: no feed in it", path);
    return good;
}

namespace {

// A feed that runs: its line, its key, its state, its socket.
struct fleet_feed {
    feed_line line;
    std::uint32_t key;
    stream_state s;
    live_feed live;
};

// The feeds array owns the feeds, in the order of the file. The lives, states, joined and keys
// arrays are views that index_feeds rebuilds from it, and they must be rebuilt after each change
// of the set.
struct fleet {
    fleet_options o;
    fleet_report report;
    fleet_feed *feeds[FEEDS_MAX];
    live_feed *lives[FEEDS_MAX];
    stream_state *states[FEEDS_MAX];
    live_set set;
    unsigned count;
    stream_state *joined[FEEDS_MAX];  // the states in the order of their keys
    std::uint32_t keys[FEEDS_MAX];
    std::uint32_t next_key;           // the key of the next feed that joins
    int worst;  // of the feeds that left so far
};

fleet the_fleet;
feed_list next_list;  // the file as read again on SIGHUP

// Frees the state and the memory but does not close the socket: where live_open succeeded,
// live_close comes first.
void feed_free(fleet_feed *f)
{
    stream_state_free(f->s);
    std::free(f);
}

// A feed joins: its state (pool, listeners) and its socket. Nullptr and a
// reason when it cannot.
fleet_feed *feed_join(const feed_line &line, const fleet_options &o, char *why, std::size_t why_size)
{
    auto *f = static_cast<fleet_feed *>(std::calloc(1, sizeof(fleet_feed)));
    if (!f) {
        fail(why, why_size, "feed %s: %s", line.name, std::strerror(ENOMEM));
        return nullptr;
    }
    // The line is copied before feed_name is set, since feed_name points into the feed's own copy;
    // next_list is overwritten at the next reload.
    f->line = line;
    f->s.feed_name = f->line.name;
    if (!stream_state_init(f->s, o.events, PID_POOL_FEED) ||
        (o.every && !periods_init(f->s, o.every, o.json, o.events)) ||
        (o.metrics && (!metrics_init(f->s) || !recent_init(f->s)))) {
        fail(why, why_size, "feed %s: %s", line.name, std::strerror(ENOMEM));
        feed_free(f);
        return nullptr;
    }
    f->s.pid_period = o.pid_period;
    f->s.ignored = o.ignored;
    char reason[400];
    if (!live_open(f->live, f->s, line.target, o.receive_buffer, reason, sizeof reason)) {
        fail(why, why_size, "feed %s: %s", line.name, reason);
        feed_free(f);
        return nullptr;
    }
    // Taken last, so a feed that fails to join uses up no key.
    f->key = the_fleet.next_key++;
    return f;
}

// A feed leaves or the run ends: what its socket holds, its end, its
// report; the status it gives.
int feed_leave(fleet_feed *f, std::int64_t analyse_until_ns)
{
    // The order matters: the socket is drained and closed first, then the run is ended, then the
    // report is made from the finished state. The feed is freed last, as live_received_ts and the
    // message still read it.
    live_close(f->live, analyse_until_ns);
    run_end(f->s);
    int status = the_fleet.report(f->s);
    if (!live_received_ts(f->live)) {
        // Puts the report out before the message, so the two keep their order when both streams go
        // to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "tscheck: feed %s: no TS datagrams received\n", f->line.name);
        status = EXIT_NO_INPUT;
    }
    feed_free(f);
    return status;
}

// Feeds 1, 2 and 3 run; a reload drops 2 and puts a new one first in the file. feeds then has the
// keys 4, 1, 3, and joined and keys hold 1, 3, 4.
void index_feeds(fleet &t)
{
    fleet_feed *by_key[FEEDS_MAX];
    for (unsigned i = 0; i < t.count; ++i) {
        t.lives[i] = &t.feeds[i]->live;
        t.states[i] = &t.feeds[i]->s;
        by_key[i] = t.feeds[i];
    }
    t.set = live_set{t.lives, t.count};
    std::sort(by_key, by_key + t.count, [](const fleet_feed *a, const fleet_feed *b) { return a->key < b->key; });
    for (unsigned i = 0; i < t.count; ++i) {
        t.joined[i] = &by_key[i]->s;
        t.keys[i] = by_key[i]->key;
    }
}

int worse(int a, int b) { return a > b ? a : b; }

// The feed of the running set with this name and the same address, or -1.
int running(const fleet &t, const feed_line &line)
{
    // Both texts must match: a feed that keeps its name but changes address or interface is not
    // found, so it leaves and joins again with a new state and key.
    for (unsigned i = 0; i < t.count; ++i) {
        const feed_line &l = t.feeds[i]->line;
        if (std::strcmp(l.name, line.name) == 0 && std::strcmp(l.where, line.where) == 0)
            return int(i);
    }
    return -1;
}

}  // namespace

// All or nothing: when one feed cannot join, those that joined before it are closed and freed
// without a report, and count goes back to 0.
bool fleet_start(const fleet_options &o, fleet_report report, char *why, std::size_t why_size)
{
    fleet &t = the_fleet;
    t.o = o;
    t.report = report;
    t.count = 0;
    t.worst = 0;
    t.next_key = 1;
    if (!feeds_read(o.path, o.interface, next_list, why, why_size))
        return false;
    for (unsigned i = 0; i < next_list.count; ++i) {
        fleet_feed *f = feed_join(next_list.lines[i], o, why, why_size);
        if (!f) {
            for (unsigned k = 0; k < t.count; ++k) {
                live_close(t.feeds[k]->live, 0);
                feed_free(t.feeds[k]);
            }
            t.count = 0;
            return false;
        }
        t.feeds[t.count++] = f;
    }
    index_feeds(t);
    return true;
}

const live_set &fleet_live() { return the_fleet.set; }
stream_state *const *fleet_states() { return the_fleet.states; }
unsigned fleet_count() { return the_fleet.count; }
const char *fleet_where(unsigned i) { return the_fleet.feeds[i]->line.where; }

// The pointers lead into the_fleet's own arrays, which the next index_feeds rewrites, so the
// result should not be held across a reload.
fleet_keyed fleet_by_key()
{
    const fleet &t = the_fleet;
    return fleet_keyed{t.joined, t.keys, t.count, t.next_key};
}

void fleet_reload(void *)
{
    fleet &t = the_fleet;
    char why[600];
    if (!feeds_read(t.o.path, t.o.interface, next_list, why, sizeof why)) {
        std::fprintf(stderr, "tscheck: SIGHUP: %s: the %u feeds running go on\n", why, t.count);
        return;
    }
    // First those that leave, so that a new feed may take their port.
    bool stays[FEEDS_MAX] = {};
    // stays is indexed by running feed, kept by line of the new file; one match sets both.
    bool kept[FEEDS_MAX] = {};
    for (unsigned i = 0; i < next_list.count; ++i) {
        int k = running(t, next_list.lines[i]);
        if (k >= 0)
            stays[k] = kept[i] = true;
    }
    fleet_feed *old[FEEDS_MAX];
    unsigned old_count = t.count;
    // The pointers are copied because the loop below refills t.feeds from slot 0 while it still
    // looks up the old ones.
    std::memcpy(old, t.feeds, sizeof(fleet_feed *) * old_count);
    for (unsigned k = 0; k < old_count; ++k)
        if (!stays[k])
            t.worst = worse(t.worst, feed_leave(old[k], live_drain_deadline()));
    // The new set in the order of the file.
    t.count = 0;
    for (unsigned i = 0; i < next_list.count; ++i) {
        fleet_feed *f = nullptr;
        if (kept[i]) {
            // stays[k] is tested before the name, since a feed that left has already been freed
            // and old[k] must not be read.
            for (unsigned k = 0; k < old_count && !f; ++k)
                if (stays[k] && std::strcmp(old[k]->line.name, next_list.lines[i].name) == 0)
                    f = old[k];
        } else if (!(f = feed_join(next_list.lines[i], t.o, why, sizeof why))) {
            // Unlike at the start, a feed that cannot join does not stop the others; it only
            // raises the final status to at least EXIT_NO_INPUT.
            std::fprintf(stderr, "tscheck: SIGHUP: %s: left out\n", why);
            t.worst = worse(t.worst, EXIT_NO_INPUT);
            continue;
        }
        t.feeds[t.count++] = f;
    }
    index_feeds(t);
}

int fleet_finish()
{
    fleet &t = the_fleet;
    // Taken once before the loop, so the feeds share one deadline however long the earlier ones
    // take to finish.
    const std::int64_t analyse_until = live_drain_deadline();
    int status = t.worst;
    for (unsigned i = 0; i < t.count; ++i)
        status = worse(status, feed_leave(t.feeds[i], analyse_until));
    t.count = 0;
    // With count 0 this empties the views, so nothing reached through them points to a freed feed.
    index_feeds(t);
    return status;
}
