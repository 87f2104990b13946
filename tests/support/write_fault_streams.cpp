// Writes each stream of the fault table to OUT_DIR/NAME.ts, for tests that
// read the faulted streams from files.
// Usage: write_fault_streams SOURCE_DIR OUT_DIR
#include "fault_table.h"

#include <cstdio>
#include <fstream>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: write_fault_streams SOURCE_DIR OUT_DIR\n", stderr);
        return 2;
    }
    for (const fault_case &c : fault_cases()) {
        bytes stream = read_source_file(argv[1], c.stream);
        if (stream.empty() || c.apply(stream) == 0) {
            std::fprintf(stderr, "write_fault_streams: %s: the fault did not land\n", c.name);
            return 1;
        }
        std::string path = std::string(argv[2]) + "/" + c.name + ".ts";
        std::ofstream out(path, std::ios::binary);
        out << stream;
        if (!out.flush()) {
            std::fprintf(stderr, "write_fault_streams: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
