// Whole-program benchmark: runs each program on a large real stream and on
// random bytes, file on stdin and output to /dev/null, alternating with
// `cat` of the same file, and prints wall time, throughput, CPU time (user
// plus system) and its ratio to cat's, fastest against fastest. Then peak
// memory for a small, a large and a very large input (the large one written
// into the pipe again and again), and the run through a pipe from cat, by
// wall time. tscheck is measured four times: the text report, --json,
// --every 1 and --svg (the picture into WORK_DIR/bench.svg).
//
// Usage: tsbench BIN_DIR WORK_DIR STREAM.ts...
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int RUNS = 9;
constexpr std::uint64_t REAL_STREAM_BYTES = 200ull << 20;
constexpr std::uint64_t RANDOM_BYTES = 20ull << 20;
constexpr int HUGE_REPEATS = 25;  // the 200 MB stream 25 times: 5 GB, never on disk

using command = std::vector<std::string>;

struct measure {
    double wall_s;
    double cpu_s;  // user plus system
    long peak_kib;
};

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "tsbench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        die(argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

measure reap(pid_t pid)
{
    int status;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        die("wait4");
    double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return measure{0, cpu, ru.ru_maxrss};
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// PROGRAM < file > /dev/null
measure run_file(const command &program, const std::string &file)
{
    int in = open(file.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0)
        die(file);
    double t0 = now();
    pid_t pid = spawn(program, in, out);
    measure m = reap(pid);
    m.wall_s = now() - t0;
    close(in);
    close(out);
    return m;
}

// cat file | PROGRAM > /dev/null, by wall time; memory of PROGRAM.
measure run_pipe(const command &program, const std::string &file)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe");
    int in = open(file.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    double t0 = now();
    pid_t cat = spawn({"cat"}, in, p[1]);
    close(p[1]);
    pid_t pid = spawn(program, p[0], out);
    close(p[0]);
    measure m = reap(pid);
    reap(cat);
    m.wall_s = now() - t0;
    close(in);
    close(out);
    return m;
}

// Peak resident memory (VmHWM) of PROGRAM fed the file through a pipe,
// repeats times over, read once the last byte is written. wait4's figure
// would include this process: a posix_spawn child starts in its memory, and
// exec keeps the peak.
long peak_kib(const command &program, const std::string &file, int repeats = 1)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe");
    int out = open("/dev/null", O_WRONLY);
    pid_t pid = spawn(program, p[0], out);
    close(p[0]);
    for (int r = 0; r < repeats; ++r) {
        FILE *in = std::fopen(file.c_str(), "rb");
        if (!in)
            die(file);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
            for (std::size_t done = 0; done < n;) {
                ssize_t w = write(p[1], buf + done, n - done);
                if (w <= 0)
                    die("write");
                done += std::size_t(w);
            }
        std::fclose(in);
    }
    long kib = 0;
    std::string status = "/proc/" + std::to_string(pid) + "/status";
    if (FILE *f = std::fopen(status.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
                break;
        std::fclose(f);
    }
    close(p[1]);
    reap(pid);
    close(out);
    return kib;
}

std::uint64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        die(path);
    return std::uint64_t(st.st_size);
}

void make_real_stream(const std::string &path, const std::vector<std::string> &sources)
{
    std::string all;
    for (const std::string &s : sources) {
        FILE *f = std::fopen(s.c_str(), "rb");
        if (!f)
            die(s);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            all.append(buf, n);
        std::fclose(f);
    }
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        die(path);
    for (std::uint64_t written = 0; written < REAL_STREAM_BYTES; written += all.size())
        std::fwrite(all.data(), 1, all.size(), out);
    std::fclose(out);
}

void make_random_stream(const std::string &path)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        die(path);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;  // xorshift64: the same bytes every run
    for (std::uint64_t i = 0; i < RANDOM_BYTES; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::fwrite(&x, 1, 8, out);
    }
    std::fclose(out);
}

struct best {
    measure fastest{1e9, 1e9, 0};
    void add(const measure &m)
    {
        fastest.wall_s = std::min(fastest.wall_s, m.wall_s);
        fastest.cpu_s = std::min(fastest.cpu_s, m.cpu_s);
        fastest.peak_kib = std::max(fastest.peak_kib, m.peak_kib);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: tsbench BIN_DIR WORK_DIR STREAM.ts...\n");
        return 2;
    }
    std::string bin = argv[1], work = argv[2];
    std::vector<std::string> sources(argv + 3, argv + argc);
    const std::string real = work + "/bench-real.ts", random = work + "/bench-random.bin",
                      small = work + "/bench-1mb.ts";
    if (access(real.c_str(), R_OK) != 0)
        make_real_stream(real, sources);
    if (access(random.c_str(), R_OK) != 0)
        make_random_stream(random);
    if (access(small.c_str(), R_OK) != 0) {
        std::string cmd = "head -c 1048576 '" + real + "' > '" + small + "'";
        if (std::system(cmd.c_str()) != 0)
            die("head");
    }
    const std::string tscheck = bin + "/tscheck/tscheck";
    const std::vector<std::pair<std::string, command>> programs = {
        {"stampscan", {bin + "/stampscan/stampscan"}},
        {"hdrlist", {bin + "/listers/hdrlist"}},
        {"hdrlistpos", {bin + "/listers/hdrlistpos"}},
        {"tscheck", {tscheck}},
        {"tscheck --json", {tscheck, "--json"}},
        {"tscheck --every 1", {tscheck, "--every", "1"}},
        {"tscheck --svg", {tscheck, "--svg", work + "/bench.svg"}}};
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"real", real}, {"random", random}};

    std::printf("file on stdin, output to /dev/null; fastest of %d alternating runs\n", RUNS);
    std::printf("%-18s %-7s %9s %9s %10s %9s %9s %10s\n", "program", "input", "MB", "wall ms",
                "MB/s", "cpu ms", "cat cpu", "cpu ratio");
    for (const auto &[input_name, file] : inputs) {
        double mb = double(file_size(file)) / 1e6;
        for (const auto &[name, path] : programs) {
            best prog, cat;
            for (int i = 0; i < RUNS; ++i) {
                cat.add(run_file({"cat"}, file));
                prog.add(run_file(path, file));
            }
            std::printf("%-18s %-7s %9.1f %9.1f %10.1f %9.1f %9.1f %10.2f\n", name.c_str(),
                        input_name.c_str(), mb, prog.fastest.wall_s * 1e3, mb / prog.fastest.wall_s,
                        prog.fastest.cpu_s * 1e3, cat.fastest.cpu_s * 1e3,
                        prog.fastest.cpu_s / std::max(cat.fastest.cpu_s, 1e-4));
        }
    }

    std::printf("\npeak resident memory (VmHWM) against input size, KiB; 5 GB is the 200 MB\n"
                "stream %d times over into the pipe\n", HUGE_REPEATS);
    auto peaks = [&](const std::string &name, const command &path) {
        std::printf("%-18s 1 MB: %ld   200 MB: %ld   5 GB: %ld\n", name.c_str(), peak_kib(path, small),
                    peak_kib(path, real), peak_kib(path, real, HUGE_REPEATS));
    };
    for (const auto &[name, path] : programs)
        peaks(name, path);
    peaks("cat", {"cat"});

    std::printf("\ncat FILE | PROGRAM > /dev/null against cat FILE | cat > /dev/null; wall time\n");
    std::printf("%-18s %9s %9s %10s\n", "program", "wall ms", "cat ms", "ratio");
    for (const auto &[name, path] : programs) {
        best prog, cat;
        for (int i = 0; i < RUNS; ++i) {
            cat.add(run_pipe({"cat"}, real));
            prog.add(run_pipe(path, real));
        }
        std::printf("%-18s %9.1f %9.1f %10.2f\n", name.c_str(), prog.fastest.wall_s * 1e3,
                    cat.fastest.wall_s * 1e3, prog.fastest.wall_s / cat.fastest.wall_s);
    }
    return 0;
}
