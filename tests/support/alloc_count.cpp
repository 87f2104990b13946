// Preload library for the tests: counts the heap allocations a process
// makes and, at exit, writes the count to the file named by
// TSPEEK_ALLOC_LOG. Written with plain system calls so that reporting
// allocates nothing itself.
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {

unsigned long allocations = 0;

__attribute__((destructor)) void report()
{
    const char *path = std::getenv("TSPEEK_ALLOC_LOG");
    if (!path)
        return;
    char text[32];
    int n = 0;
    unsigned long v = allocations;
    char digits[24];
    do
        digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, std::size_t(n));
        (void)ignored;
        close(fd);
    }
}

}  // namespace

extern "C" {

void *malloc(std::size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

void *realloc(void *p, std::size_t size)
{
    ++allocations;
    return __libc_realloc(p, size);
}

void *memalign(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    ++allocations;
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;  // ENOMEM
}

}  // extern "C"
