// Runs one of the built programs as a real process on given input bytes and
// hands back what it wrote and how it ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status = -1;       // exit status, or -1 when ended by a signal
    int term_signal = 0;   // the signal that ended it, or 0
    std::uint64_t bytes_written = 0;  // input bytes the program was given
    // The program's peak resident memory, read when the last input byte
    // had been written to its pipe (0 when it had ended by then).
    long peak_kib = 0;
};

// Fills buf with up to cap bytes of input; returns 0 at the end of input.
using byte_source = std::function<std::size_t(char *buf, std::size_t cap)>;
// The unit again and again, without end.
byte_source endless(const std::string &unit);

// Takes a piece of the program's standard output.
using byte_sink = std::function<void(const char *data, std::size_t size)>;

struct run_options {
    // Through a pipe, in pieces of at most this many bytes, each one taken
    // by the program before the next is written. 0: as fast as the pipe takes it.
    std::size_t chunk_size = 0;
    std::vector<std::size_t> chunk_sizes;  // instead: these piece sizes, in turn
    bool from_file = false;               // standard input is a regular file
    const char *stdin_path = nullptr;     // open standard input from this path
    const char *stdout_path = nullptr;    // open standard output to this path
    std::size_t close_stdout_after = 0;   // >0: stop reading after this many bytes
    byte_source source;                   // input instead of the string
    byte_sink sink;                       // output instead of run_result::out
    std::uint64_t input_limit = 0;        // >0: give up writing after this many bytes
    std::vector<std::string> environment; // NAME=VALUE added to the program's
    std::vector<std::string> arguments;   // command-line arguments after the program's name
    bool nonblocking_stdin = false;       // O_NONBLOCK on the program's input pipe
    bool nonblocking_stdout = false;      // O_NONBLOCK on the program's standard output
    unsigned piece_pause_us = 0;          // in pieces: a pause before each one, the first too
    unsigned read_pause_us = 0;           // a pause before each read of the output
    std::size_t read_size = 0;            // >0: the output read this many bytes at a time
    bool sigpipe_ignored = false;         // the program starts with SIGPIPE ignored
    // >0: sent to the program at every turn of the loop that feeds and reads
    // it. It starts with the signal blocked: a handler that the program gets
    // (tests/support/interrupt_handler.cpp, preloaded) unblocks it.
    int interrupt_signal = 0;
};

// A case's name as a test name: every character but letters and digits
// becomes '_'.
std::string test_name_of(const std::string &name);

// The bytes of a file; aborts the test program when it cannot be read.
std::string read_file(const std::string &path);

run_result run_program(const std::string &program, const std::string &input,
                       const run_options &options = {});

// tscheck run on the bytes with these arguments, which replace
// options.arguments; through a pipe unless the options say otherwise.
run_result tscheck(const std::string &input, std::vector<std::string> arguments, run_options options = {});
// The same with standard input a regular file of the bytes.
run_result tscheck_from_file(const std::string &input, std::vector<std::string> arguments);

// Paths of the built programs.
inline const std::string STAMPSCAN = TSPEEK_STAMPSCAN;
inline const std::string HDRLIST = TSPEEK_HDRLIST;
inline const std::string HDRLISTPOS = TSPEEK_HDRLISTPOS;
inline const std::string TSCHECK = TSPEEK_TSCHECK;

// tscheck in the background (a probe), standard input /dev/null, its
// output in files until it ends.
struct background_run {
    pid_t pid = -1;
    std::string out_path, err_path;
};
struct background_end {
    bool ended_by_itself = false;  // false: killed after the wait
    int status = -1;               // exit status, -1 when killed or by a signal
    std::string out, err;
};
background_run start_in_background(const std::vector<std::string> &arguments);
// Waits up to seconds for the run to end, then kills it; the files are read
// and removed.
background_end wait_for_end(background_run &r, int seconds);
