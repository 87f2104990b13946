// On a terminal each report line appears as soon as its packet has come,
// not when a buffer fills: a live stream can be watched.
#include "run_program.h"
#include "ts_build.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// What arrives on the terminal within the timeout, up to the first newline.
std::string first_line(int terminal, int timeout_ms)
{
    std::string text;
    while (text.find('\n') == std::string::npos) {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        char buf[256];
        ssize_t n = read(terminal, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, std::size_t(n));
    }
    return text;
}

TEST(terminal, lines_appear_while_the_input_is_still_open)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (const std::string &program : {STAMPSCAN, HDRLIST, HDRLISTPOS}) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, terminal, 1);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(terminal);

        const bytes packet = pcr_packet({.base = 90000}) + "G";  // the next packet has begun
        ASSERT_EQ(write(input[1], packet.data(), packet.size()), ssize_t(packet.size()));
        std::string line = first_line(master, 5000);
        close(input[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);

        // The terminal turns "\n" into "\r\n".
        EXPECT_NE(line.find(program == STAMPSCAN ? "PCR:0x100 0x0015f90 0:00:01.000\r\n"
                                                 : "0100 0 -- ADAP  B7 10 00 00\r\n"),
                  std::string::npos)
            << program << ": " << line;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program;
    }
}

}  // namespace
