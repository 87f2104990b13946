/*
 * Runs a program as a child process, feeds its standard input, collects its output and reports how
 * it ended. The foreground path sets up the descriptors, spawns the child and then serves its
 * pipes from a single poll loop, so that neither side blocks the other for good; the child is
 * reaped after the pipes are closed. The background path forks with output going to temporary
 * files, and a later wait reads those files, deletes them and reaps the child, so it is to be
 * called once per start. Setup failures in the foreground path abort the test process.
 */
#include "run_program.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace {

// Prints the text for the current errno, so call it straight after the failing call. It does not
// return, which is why callers carry no error path.
void die(const char *what)
{
    std::perror(what);
    std::abort();
}

// Returns a descriptor at offset 0 of a file that has no name any more: after the unlink, the data
// lives until the last descriptor to it is closed, so there is nothing to clean up.
int temp_file_with(const std::string &data)
{
    char name[] = "/tmp/tspeek-input-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        die("mkstemp");
    unlink(name);
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            die("write");
        done += std::size_t(n);
    }
    // The child shares this file offset through dup2; without the rewind it would start at the end
    // and read nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Close-on-exec keeps the child from inheriting the original descriptors. If it held a copy of its
// own input's write end, it would never see end of input.
void make_pipe(int &read_end, int &write_end)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe2");
    read_end = p[0];
    write_end = p[1];
}

// The peak resident memory of a running process (VmHWM). What wait4
// reports is no use here: the child of posix_spawn starts out in this
// process's memory and the kernel carries that peak over through exec.
long peak_memory_kib(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    long kib = 0;
    char line[256];
    // Stays 0 when no line matches, as for a process that has already exited and has no memory
    // figures left.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

void pause_for(unsigned microseconds)
{
    // Splits the time because tv_nsec must stay below one second: 1500000 becomes 1 s and
    // 500000000 ns.
    timespec t{time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

void pause_briefly() { pause_for(50); }

void set_nonblocking(int fd)
{
    // The flag belongs to the open file description, so the child sees it too on the copy it gets
    // by dup2.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        die("fcntl");
}

}  // namespace

std::string test_name_of(const std::string &name)
{
    std::string n;
    // The cast is needed because isalnum is undefined for negative char values. "a/b-1" becomes
    // "a_b_1".
    for (char ch : name)
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

std::string read_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        die(path.c_str());
    std::string data;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;)
        data.append(buf, n);
    std::fclose(f);
    return data;
}

// Fills the buffer with whole units only, so each call starts at a unit boundary: a 188-byte unit
// in 65536 bytes gives 348 copies, 65424 bytes. The unit must not be empty, or the loop would not
// advance; one larger than the buffer gives 0, which run_program takes as the end.
byte_source endless(const std::string &unit)
{
    return [unit](char *buf, std::size_t cap) {
        std::size_t n = 0;
        while (n + unit.size() <= cap) {
            unit.copy(buf + n, unit.size());
            n += unit.size();
        }
        return n;
    };
}

run_result run_program(const std::string &program, const std::string &input,
                       const run_options &options)
{
    std::signal(SIGPIPE, SIG_IGN);  // a program that stops early must not kill the test
    run_result result;

    int in_read = -1, in_write = -1;
    if (options.stdin_path) {
        in_read = open(options.stdin_path, O_RDONLY | O_CLOEXEC);
        if (in_read < 0)
            die(options.stdin_path);
    } else if (options.from_file) {
        in_read = temp_file_with(input);
    } else {
        make_pipe(in_read, in_write);
        if (options.nonblocking_stdin)
            set_nonblocking(in_read);
    }
    int out_read = -1, out_write = -1;
    if (options.stdout_path) {
        out_write = open(options.stdout_path, O_WRONLY | O_CLOEXEC);
        if (out_write < 0)
            die(options.stdout_path);
    } else {
        make_pipe(out_read, out_write);
    }
    if (options.nonblocking_stdout)
        set_nonblocking(out_write);
    int e[2];
    make_pipe(e[0], e[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies on 0, 1 and 2 without close-on-exec, so these survive the exec while
    // the originals close.
    posix_spawn_file_actions_adddup2(&actions, in_read, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write, 1);
    posix_spawn_file_actions_adddup2(&actions, e[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // SIGPIPE is ignored here; the program gets the default action back
    // unless it is to start with it ignored.
    if (!options.sigpipe_ignored)
        sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short spawn_flags = POSIX_SPAWN_SETSIGDEF;
    if (options.interrupt_signal) {
        // Blocked until the program has its handler: the default action
        // would end it.
        sigset_t mask;
        // With a null set this only reads the current mask, so the child keeps this thread's mask
        // plus the one added signal.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigaddset(&mask, options.interrupt_signal);
        posix_spawnattr_setsigmask(&attr, &mask);
        spawn_flags |= POSIX_SPAWN_SETSIGMASK;
    }
    posix_spawnattr_setflags(&attr, spawn_flags);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : options.arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    for (const std::string &e : options.environment)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.data()) != 0)
        die(program.c_str());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    // The parent's copies must go: a read end reports end of file only once every write end is
    // closed, and the loop below waits for that.
    close(out_write);
    close(e[1]);
    // A chunked writer keeps the read end to see when the program has taken
    // each piece; otherwise the program alone holds it.
    int watch_fd = -1;
    const bool piecewise = options.chunk_size > 0 || !options.chunk_sizes.empty();
    std::size_t pieces = 0;
    if (in_write >= 0 && piecewise)
        watch_fd = in_read;
    else
        close(in_read);
    // A blocking write of more than the pipe holds could stop here while the child waits for its
    // output to be read, and both would hang.
    if (in_write >= 0)
        fcntl(in_write, F_SETFL, O_NONBLOCK);

    std::size_t input_done = 0;
    std::string pending;  // bytes taken from options.source, not yet written
    std::size_t pending_done = 0;
    bool source_ended = false;
    std::size_t out_seen = 0;
    char buf[65536];

    // Offers the bytes not yet written; size 0 means the input is over. The source is asked again
    // only when its last block is fully written, so a partial write loses nothing.
    auto next_piece = [&](const char *&data, std::size_t &size) {
        if (!options.source) {
            data = input.data() + input_done;
            size = input.size() - input_done;
            return;
        }
        if (pending_done == pending.size() && !source_ended) {
            pending.resize(sizeof buf);
            std::size_t n = options.source(pending.data(), pending.size());
            pending.resize(n);
            pending_done = 0;
            if (n == 0)
                source_ended = true;
        }
        data = pending.data() + pending_done;
        size = pending.size() - pending_done;
    };
    auto consumed = [&](std::size_t n) {
        if (options.source)
            pending_done += n;
        else
            input_done += n;
        result.bytes_written += n;
    };

    while (in_write >= 0 || out_read >= 0 || e[0] >= 0) {
        // Sent on each pass; while the signal is blocked in the child, repeats merge into one
        // pending signal. The child is not reaped until after the loop, so the pid cannot have
        // been reused.
        if (options.interrupt_signal)
            kill(pid, options.interrupt_signal);
        pollfd fds[3];
        int nfds = 0;
        int in_index = -1, out_index = -1, err_index = -1;
        bool waiting_for_drain = false;
        if (in_write >= 0 && watch_fd >= 0) {
            // The next piece waits until the pipe is empty, so that pieces do not run together in
            // one read by the child.
            int queued = 0;
            ioctl(watch_fd, FIONREAD, &queued);
            waiting_for_drain = queued > 0;
            if (waiting_for_drain && e[0] < 0) {  // the program has ended unread
                close(in_write);
                in_write = -1;
                waiting_for_drain = false;
            }
        }
        if (in_write >= 0 && !waiting_for_drain) {
            in_index = nfds;
            fds[nfds++] = pollfd{in_write, POLLOUT, 0};
        }
        if (out_read >= 0) {
            out_index = nfds;
            fds[nfds++] = pollfd{out_read, POLLIN, 0};
        }
        if (e[0] >= 0) {
            err_index = nfds;
            fds[nfds++] = pollfd{e[0], POLLIN, 0};
        }
        // While draining, poll only looks and the short pause below sets the pace, as there is no
        // event for an emptied pipe.
        int ready = poll(fds, nfds, waiting_for_drain ? 0 : 1000);
        if (ready < 0 && errno != EINTR)
            die("poll");
        if (waiting_for_drain && ready <= 0)
            pause_briefly();

        if (in_index >= 0 && fds[in_index].revents) {
            const char *data;
            std::size_t size;
            next_piece(data, size);
            // Checked before a write, so the total may pass the limit: with a limit of 100 and
            // pieces of 64, writing stops at 128.
            bool limit_reached = options.input_limit && result.bytes_written >= options.input_limit;
            if (size == 0 || limit_reached) {
                // Must come before the close: at end of input the program may exit, and its memory
                // figures go with it.
                result.peak_kib = peak_memory_kib(pid);
                close(in_write);
                in_write = -1;
            } else {
                if (options.chunk_size && size > options.chunk_size)
                    size = options.chunk_size;
                // The sizes are used in rotation: {1, 187} gives 1, 187, 1 and so on. The counter
                // moves on with each attempt, even if the write then takes less.
                if (!options.chunk_sizes.empty())
                    size = std::min(size, options.chunk_sizes[pieces++ % options.chunk_sizes.size()]);
                if (piecewise && options.piece_pause_us)
                    pause_for(options.piece_pause_us);
                // May take only part of the piece; the rest is offered again next time. EAGAIN and
                // EINTR likewise just lead to another pass.
                ssize_t n = write(in_write, data, size);
                if (n > 0) {
                    consumed(std::size_t(n));
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    close(in_write);  // the program closed its input: it has ended
                    in_write = -1;
                }
            }
            if (in_write < 0 && watch_fd >= 0) {
                close(watch_fd);
                watch_fd = -1;
            }
        }
        if (out_index >= 0 && fds[out_index].revents) {
            if (options.read_pause_us)
                pause_for(options.read_pause_us);
            std::size_t want = options.read_size ? std::min(options.read_size, sizeof buf) : sizeof buf;
            ssize_t n = read(out_read, buf, want);
            if (n > 0) {
                if (options.sink)
                    options.sink(buf, std::size_t(n));
                else
                    result.out.append(buf, std::size_t(n));
                out_seen += std::size_t(n);
            }
            // Closing early makes the program's later writes fail with EPIPE or raise SIGPIPE, as
            // its signal setting decides. A close_stdout_after of 0 means reading to the end.
            if (n == 0 || (n < 0 && errno != EINTR) ||
                (options.close_stdout_after && out_seen >= options.close_stdout_after)) {
                close(out_read);
                out_read = -1;
            }
        }
        if (err_index >= 0 && fds[err_index].revents) {
            ssize_t n = read(e[0], buf, sizeof buf);
            if (n > 0) {
                result.err.append(buf, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(e[0]);
                e[0] = -1;
            }
        }
    }
    // Still open when the loop closed the input because the program ended with bytes unread.
    if (watch_fd >= 0)
        close(watch_fd);

    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid)
        die("waitpid");
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.term_signal = WTERMSIG(wstatus);
    return result;
}

// The arguments given here replace any already in options, which is a private copy.
run_result tscheck(const std::string &input, std::vector<std::string> arguments, run_options options)
{
    options.arguments = std::move(arguments);
    return run_program(TSCHECK, input, options);
}

run_result tscheck_from_file(const std::string &input, std::vector<std::string> arguments)
{
    run_options options;
    options.from_file = true;
    return tscheck(input, std::move(arguments), options);
}

background_run start_in_background(const std::vector<std::string> &arguments)
{
    background_run r;
    char out_template[] = "/tmp/tscheck-bg-out-XXXXXX";
    char err_template[] = "/tmp/tscheck-bg-err-XXXXXX";
    int out = mkstemp(out_template);
    int err = mkstemp(err_template);
    r.out_path = out_template;
    r.err_path = err_template;
    // execv wants writable strings, so argv points into this copy, which must stay unchanged until
    // the exec. It is built before the fork to keep the child's work down to plain system calls.
    std::vector<std::string> copy = arguments;
    std::string program = TSCHECK;
    std::vector<char *> argv{program.data()};
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails; 127 is the shell's code for a command not found. _exit
        // avoids flushing stdio buffers copied from the parent.
        _exit(127);
    }
    close(out);
    close(err);
    return r;
}

// Polls every 10 ms, so 3 seconds make 300 steps, then kills the child. Either way it is reaped
// before its files are read, so its own output is complete. A death by signal, the kill included,
// gives status -1.
background_end wait_for_end(background_run &r, int seconds)
{
    background_end e;
    int status = 0;
    const int steps = seconds * 100;
    for (int i = 0; i < steps; ++i) {
        if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
            e.ended_by_itself = true;
            break;
        }
        struct timespec tick = {0, 10'000'000};
        nanosleep(&tick, nullptr);
    }
    if (!e.ended_by_itself) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, &status, 0);
    }
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = read_file(r.out_path);
    e.err = read_file(r.err_path);
    unlink(r.out_path.c_str());
    unlink(r.err_path.c_str());
    return e;
}
