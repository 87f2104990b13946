#include "print_pts.h"

#include <cstdio>

void print_pts(std::uint64_t value, int newline)
{
    std::printf("%#09lx", (unsigned long)value);
    std::printf(" %lu:%02d:%02d.%03d", (unsigned long)(value / TICKS_PER_HOUR),
                (int)(value / TICKS_PER_MINUTE % 60), (int)(value / TICKS_PER_SECOND % 60),
                (int)(value / TICKS_PER_MILLISECOND % 1000));
    if (newline)
        std::putchar('\n');
}
