// The faults that the tests put into the corpus, each with the one check it
// aims at and the count that check must then report. Shared by the fault
// test and by write_fault_streams, which writes them out for the JSON test.
#pragma once

#include "ts_faults.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct expected_count {
    const char *check;
    std::uint64_t count;
};

struct fault_case {
    const char *name;    // also the file name of the faulted stream
    const char *stream;  // under the source tree
    // Puts the fault in; returns what it changed (0: the fault did not land).
    std::function<std::size_t(bytes &)> apply;
    expected_count target;  // on the faulted stream; 0 on the clean one
    const char *detail;     // what the first event of the target says; "" with none
    // Other checks the fault moves, on a constant-rate stream where the PCR
    // estimate sees every byte added or lost; every check not named here
    // counts on the faulted stream what it counts on the clean one.
    std::vector<expected_count> also;
};

const std::vector<fault_case> &fault_cases();

// A file of the source tree.
bytes read_source_file(const std::string &source_dir, const std::string &path);
