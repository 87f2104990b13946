// Packets of a stream as a list, read and changed through named fields, so
// that a test says what fault it makes: a PCR taken out, a PTS taken out,
// a packet dropped.
#pragma once

#include "run_program.h"
#include "ts_build.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string SOURCE_DIR = TSPEEK_SOURCE_DIR;
constexpr std::size_t PACKET = 188;
constexpr std::uint16_t VIDEO = 0x0100;  // H.264, the PCR PID of the sample
constexpr std::uint16_t AUDIO = 0x0101;  // AAC

inline std::vector<bytes> packets_of(const std::string &path)
{
    const std::string all = read_file(path);
    EXPECT_EQ(all.size() % PACKET, 0u) << path;
    std::vector<bytes> packets;
    for (std::size_t at = 0; at + PACKET <= all.size(); at += PACKET)
        packets.push_back(all.substr(at, PACKET));
    return packets;
}

inline std::vector<bytes> sample() { return packets_of(SOURCE_DIR + "/samples/sample.ts"); }

// Fields of a packet, read by name.
inline unsigned char at(const bytes &p, std::size_t i) { return static_cast<unsigned char>(p[i]); }
inline std::uint16_t pid_of(const bytes &p) { return std::uint16_t((at(p, 1) & 0x1F) << 8 | at(p, 2)); }
inline bool unit_start(const bytes &p) { return (at(p, 1) & 0x40) != 0; }
inline bool has_adaptation(const bytes &p) { return (at(p, 3) & 0x20) != 0; }
constexpr std::size_t FLAGS = 5;  // adaptation field flags, after its length
constexpr unsigned char PCR_FLAG = 0x10;
inline bool has_pcr(const bytes &p) { return has_adaptation(p) && at(p, 4) >= 7 && (at(p, FLAGS) & PCR_FLAG); }
inline std::int64_t pcr_of(const bytes &p)
{
    std::int64_t base = std::int64_t(at(p, 6)) << 25 | std::int64_t(at(p, 7)) << 17 |
                        std::int64_t(at(p, 8)) << 9 | std::int64_t(at(p, 9)) << 1 | at(p, 10) >> 7;
    return base * 300 + ((at(p, 10) & 1) << 8 | at(p, 11));
}
inline std::size_t payload_start(const bytes &p) { return has_adaptation(p) ? 5 + at(p, 4) : 4; }
inline bool pes_start(const bytes &p)
{
    std::size_t s = payload_start(p);
    return unit_start(p) && s + 9 < PACKET && at(p, s) == 0 && at(p, s + 1) == 0 && at(p, s + 2) == 1;
}
inline bool has_pts(const bytes &p) { return pes_start(p) && (at(p, payload_start(p) + 7) & 0x80); }

// The named faults.
inline void remove_pcr(bytes &p) { p[FLAGS] = char(at(p, FLAGS) & ~PCR_FLAG); }
inline void remove_pts(bytes &p)
{
    std::size_t flags = payload_start(p) + 7;  // PTS_DTS_flags in its top two bits
    p[flags] = char(at(p, flags) & 0x3F);
}

// Takes out the PCRs of pid from from_ms to to_ms after its first PCR,
// both ends excluded.
inline void remove_pcrs_between(std::vector<bytes> &packets, std::uint16_t pid, double from_ms,
                                double to_ms)
{
    std::int64_t first = -1;
    for (bytes &p : packets) {
        if (pid_of(p) != pid || !has_pcr(p))
            continue;
        std::int64_t t = pcr_of(p);
        first = first < 0 ? t : first;
        double ms = double(t - first) / 27000;
        if (ms > from_ms && ms < to_ms)
            remove_pcr(p);
    }
}

// Takes the PTS out of the first-th to the last-th PES start of pid that
// has one, counted from 1.
inline void remove_pts_of(std::vector<bytes> &packets, std::uint16_t pid, int first, int last)
{
    int n = 0;
    for (bytes &p : packets)
        if (pid_of(p) == pid && has_pts(p) && ++n >= first && n <= last)
            remove_pts(p);
}

// Drops the first packet of pid from its n-th on (counted from 1) that
// carries neither a PCR nor a unit start; returns where it was.
inline std::size_t drop_plain_packet(std::vector<bytes> &packets, std::uint16_t pid, int n)
{
    int seen = 0;
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (pid_of(packets[i]) == pid && ++seen >= n && !has_pcr(packets[i]) && !unit_start(packets[i])) {
            packets.erase(packets.begin() + std::ptrdiff_t(i));
            return i;
        }
    ADD_FAILURE() << "no packet to drop";
    return 0;
}

inline bytes joined(const std::vector<bytes> &packets)
{
    bytes all;
    for (const bytes &p : packets)
        all += p;
    return all;
}

// 40 PIDs from 0x0200 on with two PCRs each, 40 ms apart: more PCR PIDs
// than the picture draws.
inline std::vector<bytes> many_pcr_pids()
{
    std::vector<bytes> packets;
    for (int round = 0; round < 2; ++round)
        for (std::uint16_t pid = 0x200; pid < 0x200 + 40; ++pid) {
            packet_fields f;
            f.pid = pid;
            f.adaptation_field = true;
            f.payload = false;
            f.adaptation = adaptation_with_pcr(std::uint64_t(round) * 3600);
            packets.push_back(make_packet(f));
        }
    return packets;
}

}  // namespace
