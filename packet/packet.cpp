#include "packet.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Dots mark every tenth skipped byte of a run, starting with the first.
constexpr unsigned SKIPPED_BYTES_PER_DOT = 10;

hunt_result hunt_sync()
{
    std::uint64_t skipped = 0;
    unsigned until_dot = 0;  // skipped bytes left before the next dot
    bool found = false;
    for (;;) {
        int c = std::getchar();
        if (c == EOF)
            break;
        if (c == SYNC_BYTE) {
            found = true;
            break;
        }
        if (until_dot == 0) {
            std::putchar('.');
            if (output_failed())
                break;
            until_dot = SKIPPED_BYTES_PER_DOT;
        }
        --until_dot;
        ++skipped;
    }
    if (skipped != 0)
        std::putchar('\n');
    return hunt_result{found, skipped};
}

std::size_t read_block(unsigned char *dest, std::size_t n)
{
    return std::fread(dest, 1, n, stdin);
}

bool output_failed()
{
    return std::ferror(stdout) != 0;
}

int finish(const char *program, int status)
{
    if (std::ferror(stdin)) {
        int read_errno = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: read error: %s\n", program, std::strerror(read_errno));
        return EXIT_IO_ERROR;
    }
    if (std::ferror(stdout) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(errno));
        return EXIT_IO_ERROR;
    }
    return status;
}
