// Preload library for the tests: gives a process a SIGUSR1 handler that
// does nothing and asks for no restart, so that each SIGUSR1 the test sends
// makes the read, write or poll it lands in fail with EINTR, as in a program
// that handles a signal of its own. The test starts the process with
// SIGUSR1 blocked; it is unblocked here, once the handler is in place. At
// exit the number of signals taken is written to the file named by
// TSPEEK_SIGNAL_LOG, to show that they came.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t signals_taken = 0;

void take_signal(int) { signals_taken = signals_taken + 1; }

__attribute__((constructor)) void install()
{
    struct sigaction action = {};
    action.sa_handler = take_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
}

__attribute__((destructor)) void report()
{
    const char *path = std::getenv("TSPEEK_SIGNAL_LOG");
    if (!path)
        return;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_BLOCK, &mask, nullptr);  // no EINTR for the report itself
    // Plain system calls: the program's stdio is not to be touched.
    char digits[24];
    int n = 0;
    long v = signals_taken;
    do
        digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    char text[24];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, std::size_t(n));
        (void)ignored;
        close(fd);
    }
}

}  // namespace
