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

}  // namespace

void setup_streams()
{
    std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
    // On a terminal, someone is watching a live stream: every line at once.
    int mode = isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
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

long read_some(unsigned char *dest, std::size_t n)
{
    for (;;) {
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
