// A clean stream with all the SI of ETSI EN 300 468 that the checks of
// priority 3 look at (NIT, SDT, BAT, EIT present/following and schedule,
// TDT, TOT, RST, a CAT with an EMM PID), sent in the null packets of the
// synthetic stream by a plan of sections, and the faults of the checks of
// priority 3 and of 1.6 PID_error put into it by changing the plan.
#pragma once

#include "fault_table.h"
#include "synthetic_stream.h"

#include <cstdint>
#include <functional>
#include <vector>

// Sections of one table sent together in one packet, every period seconds.
struct si_send {
    std::uint16_t pid;
    std::uint8_t table_id;
    std::uint16_t extension;
    std::vector<std::uint8_t> sections;  // their section_numbers, back to back
    double period, first;                // seconds
    bool plain = false;                  // not a section: a packet of PES payload of pid
};

struct si_stream_options {
    double seconds = 40;
    std::vector<si_send> extra;  // sent besides the clean plan
    // How many copies of the first section go out in the packet of a send
    // due at t (0 leaves the send out, 2 sends it twice 0 ms apart).
    std::function<int(const si_send &, double t)> copies;
    // Sees the packets of the synthetic stream: false leaves one out.
    std::function<bool(synthetic_packet &)> edit;
    // Changes the clean plan before the stream is made.
    std::function<void(std::vector<si_send> &)> change_plan;
};

bytes si_stream(const si_stream_options &o);

struct si_fault_case {
    const char *name;
    si_stream_options options;
    expected_count target;
    const char *detail;
    std::vector<expected_count> also;
};

const std::vector<si_fault_case> &si_fault_cases();
