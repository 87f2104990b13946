#include "packet.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Waits until fd is ready for events. False, with errno set, only when poll
// itself fails; a descriptor in error counts as ready, so that the next read
// or write reports the error.
bool wait_until_ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

// The read and write functions of the standard streams. stdio alone would
// take EAGAIN and EINTR for errors, and on a failed write it drops the
// buffered bytes, so these wait and retry until the call succeeds or fails
// for real. errno is left as it was unless they fail: finish() reports the
// errno of the failure, not of a wait since.
ssize_t read_stdin(void *, char *buffer, std::size_t size)
{
    int saved_errno = errno;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, size);
        if (n >= 0) {
            errno = saved_errno;
            return n;
        }
        if (errno == EINTR || (would_block(errno) && wait_until_ready(STDIN_FILENO, POLLIN)))
            continue;
        return -1;
    }
}

// Writes all of data, over partial writes. A short count tells stdio of
// an error.
ssize_t write_stdout(void *, const char *data, std::size_t size)
{
    int saved_errno = errno;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, data + done, size - done);
        if (n >= 0)
            done += std::size_t(n);
        else if (errno != EINTR && !(would_block(errno) && wait_until_ready(STDOUT_FILENO, POLLOUT)))
            return ssize_t(done);
    }
    errno = saved_errno;
    return ssize_t(size);
}

// The stream on fd through the functions above, in place of stream, the
// stdio stream of fd. Any other stream, such as a memory stream that a test
// harness put there, is kept as it is; so is stream when no new one can be
// made.
FILE *waiting_stream(FILE *stream, int fd, const char *mode, cookie_io_functions_t functions)
{
    if (fileno_unlocked(stream) != fd)
        return stream;
    FILE *waiting = fopencookie(nullptr, mode, functions);
    return waiting ? waiting : stream;
}

}  // namespace

void setup_streams()
{
    stdin = waiting_stream(stdin, STDIN_FILENO, "r", {read_stdin, nullptr, nullptr, nullptr});
    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    // On a terminal, someone is watching a live stream: every line at once.
    int mode = isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
    stdout = waiting_stream(stdout, STDOUT_FILENO, "w", {nullptr, write_stdout, nullptr, nullptr});
    std::setvbuf(stdout, stdout_buffer, mode, sizeof stdout_buffer);
}

hunt_result hunt_sync_from(int c)
{
    std::uint64_t skipped = 0;
    unsigned until_dot = 0;  // skipped bytes left before the next dot
    for (; c != SYNC_BYTE && c != EOF; c = getc_unlocked(stdin)) {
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

int finish(const char *program, int status)
{
    if (ferror_unlocked(stdin)) {
        int read_errno = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: read error: %s\n", program, std::strerror(read_errno));
        return EXIT_IO_ERROR;
    }
    if (ferror_unlocked(stdout) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno));
        return EXIT_IO_ERROR;
    }
    return status;
}
