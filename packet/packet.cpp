#include "packet.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

// Dots mark every tenth skipped byte of a run, starting with the first.
constexpr unsigned SKIPPED_BYTES_PER_DOT = 10;

// stdio's own buffers. glibc sizes a buffer it allocates by st_blksize (4 KiB
// for files and pipes) whatever setvbuf asks, so they are handed over here:
// static, never on the heap.
constexpr std::size_t STREAM_BUFFER_SIZE = 128 * 1024;
char stdin_buffer[STREAM_BUFFER_SIZE];
char stdout_buffer[STREAM_BUFFER_SIZE];

// A non-blocking descriptor with no data or no room yet. The mode belongs
// to the open pipe or socket, which other processes share, so it is left as
// it is and the descriptor waited on.
constexpr bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The stop (stop_init): the timer, which fires every STOP_TICK_MS from
// stop_start on, so that a read or write that began just after one SIGALRM
// is still cut short by the next; and the ticks until the output deadline.
timer_t stop_timer;
long deadline_ticks = 0;  // 0: no stop set up
volatile std::sig_atomic_t stop_started = 0;
volatile std::sig_atomic_t stop_ticks = 0;
volatile std::sig_atomic_t deadline_passed = 0;

void stop_tick(int)
{
    stop_ticks = stop_ticks + 1;
    if (stop_ticks >= deadline_ticks)
        deadline_passed = 1;
}

// A call cut short by a signal is made again, unless the deadline passed:
// then it fails with ETIME.
bool retry_interrupted()
{
    if (errno != EINTR)
        return false;
    if (deadline_passed) {
        errno = ETIME;
        return false;
    }
    return true;
}

// Waits until fd is ready for events. False, with errno set, only when poll
// itself fails (or the output deadline passed); a descriptor in error
// counts as ready, so that the next read or write reports the error.
bool wait_until_ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0)
        if (!retry_interrupted())
            return false;
    return true;
}

// The errno of the read or write that failed for real, kept for finish():
// errno itself may have been set since by an EAGAIN that was waited out.
int read_errno = 0;
int write_errno = 0;

// The write function of standard output. On a failed write glibc drops the
// buffered bytes, so EAGAIN and EINTR must never reach stdio: this waits,
// retries and completes partial writes until all of data is out or a write
// fails for real. The short count then tells stdio of the error.
ssize_t write_stdout(void *, const char *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = deadline_passed ? (errno = ETIME, -1) : write(STDOUT_FILENO, data + done, size - done);
        if (n >= 0) {
            done += std::size_t(n);
        } else if (!retry_interrupted() && !(would_block(errno) && wait_until_ready(STDOUT_FILENO, POLLOUT))) {
            write_errno = errno;
            return ssize_t(done);
        }
    }
    return ssize_t(size);
}

// Standard output through write_stdout, in place of the stdio stream of
// file descriptor 1. Any other stream, such as a memory stream that a test
// harness put there, is kept as it is; so is stdout when no new stream can
// be made.
FILE *waiting_stdout()
{
    if (fileno_unlocked(stdout) != STDOUT_FILENO)
        return stdout;
    FILE *waiting = fopencookie(nullptr, "w", {nullptr, write_stdout, nullptr, nullptr});
    return waiting ? waiting : stdout;
}

// After getc or fread came back short on standard input: true when the
// cause was EINTR, or EAGAIN and the input is ready now; the error flag is
// then cleared and the read can be made again, as stdio loses no byte on a
// failed read. False at the end of the input and on a real read error.
// (Standard input keeps stdio's file stream: a cookie stream would serve
// each small fread by a byte loop.)
bool input_resumed()
{
    if (!ferror_unlocked(stdin))
        return false;
    if (errno != EINTR && !(would_block(errno) && wait_until_ready(STDIN_FILENO, POLLIN))) {
        read_errno = errno;
        return false;
    }
    clearerr_unlocked(stdin);
    return true;
}

// The errno kept for a failed stream, or errno when none was kept (a
// stream that is not on a descriptor).
int error_of(int kept) { return kept != 0 ? kept : errno; }

}  // namespace

void setup_streams()
{
    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    // On a terminal, someone is watching a live stream: every line at once.
    int mode = isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
    stdout = waiting_stdout();
    std::setvbuf(stdout, stdout_buffer, mode, sizeof stdout_buffer);
}

hunt_result hunt_sync_from(int c)
{
    std::uint64_t skipped = 0;
    unsigned until_dot = 0;  // skipped bytes left before the next dot
    for (; c != SYNC_BYTE; c = getc_unlocked(stdin)) {
        if (c == EOF) {
            if (!input_resumed())
                break;
            continue;
        }
        if (until_dot == 0) {
            putc_unlocked('.', stdout);
            if (output_failed())
                break;
            until_dot = SKIPPED_BYTES_PER_DOT;
        }
        --until_dot;
        ++skipped;
    }
    if (skipped != 0)
        putc_unlocked('\n', stdout);
    return hunt_result{c == SYNC_BYTE, skipped};
}

std::size_t read_block_rest(unsigned char *dest, std::size_t n, std::size_t got)
{
    while (got < n && input_resumed())
        got += fread_unlocked(dest + got, 1, n - got, stdin);
    return got;
}

int finish(const char *program, int status)
{
    if (ferror_unlocked(stdin)) {
        int error = error_of(read_errno);
        std::fflush(stdout);
        std::fprintf(stderr, "%s: read error: %s\n", program, std::strerror(error));
        return EXIT_IO_ERROR;
    }
    if (ferror_unlocked(stdout) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error_of(write_errno)));
        return EXIT_IO_ERROR;
    }
    return status;
}

bool stop_init(long output_ms)
{
    struct sigaction action = {};
    action.sa_handler = stop_tick;
    sigemptyset(&action.sa_mask);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    // Without SA_RESTART: the read or write that waits returns at once.
    if (sigaction(SIGALRM, &action, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &event, &stop_timer) != 0)
        return false;
    deadline_ticks = output_ms / STOP_TICK_MS > 0 ? output_ms / STOP_TICK_MS : 1;
    return true;
}

void stop_start()
{
    if (deadline_ticks == 0 || stop_started)
        return;
    stop_started = 1;
    itimerspec every = {};
    every.it_value.tv_nsec = every.it_interval.tv_nsec = STOP_TICK_MS * 1000000;
    timer_settime(stop_timer, 0, &every, nullptr);
}

bool input_stopped() { return stop_started != 0; }

bool output_deadline_passed() { return deadline_passed != 0; }

long read_some(unsigned char *dest, std::size_t n)
{
    for (;;) {
        if (stop_started)
            return 0;
        ssize_t got = read(STDIN_FILENO, dest, n);
        if (got >= 0)
            return long(got);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // Not now: the descriptor is non-blocking and shared, so it is
        // left as it is and waited on.
        pollfd ready = {STDIN_FILENO, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}
