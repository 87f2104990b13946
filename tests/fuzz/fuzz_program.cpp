// libFuzzer target: one program's whole input path, from standard input to
// standard output, on the fuzzer's bytes. The program's main is compiled in
// under another name (PROGRAM_MAIN) and run with stdin, stdout and stderr
// swapped for memory streams.
//
// Checked on every input, besides what the sanitizers catch: exit status 0
// or 1, nothing on standard error, no more report lines than the packets
// and skipped runs allow, and, for hdrlistpos, a sync byte at every
// position it prints.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

int PROGRAM_MAIN();

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Lines of output that one sync byte can cause: a program's lines per
// packet, plus the line of dots of the run before it.
constexpr std::size_t LINES_PER_PACKET = PROGRAM_LINES_PER_PACKET + 1;

void check_positions(const std::uint8_t *data, std::size_t size, std::string_view out)
{
    while (!out.empty()) {
        std::size_t end = out.find('\n');
        if (end == std::string_view::npos)
            fail("output does not end in a newline");
        std::string_view line = out.substr(0, end);
        out.remove_prefix(end + 1);
        if (line.empty() || line[0] == '.')
            continue;
        std::uint64_t position = 0;
        std::size_t i = 0;
        for (; i < line.size() && line[i] != ' '; ++i)
            position = position * 16 + std::uint64_t(line[i] <= '9' ? line[i] - '0' : line[i] - 'A' + 10);
        if (i < 12 || position >= size || data[position] != 0x47)
            fail("hdrlistpos printed a position that holds no sync byte");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static char empty[1];
    FILE *in = size ? fmemopen(const_cast<std::uint8_t *>(data), size, "r") : fmemopen(empty, 1, "r");
    if (!in)
        fail("fmemopen");
    if (size == 0)
        std::fgetc(in);  // an empty stream: at its end from the start
    // Fixed memory streams: the program hands stdout a buffer of its own,
    // which a growing memstream does not allow. The output of any input
    // within -max_len fits.
    static char out_text[16 << 20], err_text[4096];
    FILE *out = fmemopen(out_text, sizeof out_text, "w");
    FILE *err = fmemopen(err_text, sizeof err_text, "w");
    if (!out || !err)
        fail("fmemopen");

    FILE *saved_in = stdin, *saved_out = stdout, *saved_err = stderr;
    stdin = in;
    stdout = out;
    stderr = err;
    int status = PROGRAM_MAIN();
    stdin = saved_in;
    stdout = saved_out;
    stderr = saved_err;
    std::fflush(out);
    std::fflush(err);
    std::size_t out_size = std::size_t(std::ftell(out)), err_size = std::size_t(std::ftell(err));
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);

    if (status != 0 && status != 1)
        fail("exit status other than 0 or 1");
    if (err_size != 0)
        fail("something on standard error");
    std::size_t sync_bytes = 0, lines = 0;
    for (std::size_t i = 0; i < size; ++i)
        sync_bytes += data[i] == 0x47;
    for (std::size_t i = 0; i < out_size; ++i)
        lines += out_text[i] == '\n';
    if (lines > LINES_PER_PACKET * sync_bytes + 1)
        fail("more lines than packets and skipped runs allow");
    if (PROGRAM_CHECK_POSITIONS)
        check_positions(data, size, std::string_view(out_text, out_size));
    return 0;
}
