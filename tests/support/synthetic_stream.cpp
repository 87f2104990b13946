/*
 * Makes a small transport stream step by step in memory and hands it out as bytes. new_generator
 * sets up a generator, whose fill copies from a queue and calls make_tick for the next 40 ms step
 * once the queue is used up. make_tick sends its packets through emit, where the caller's edit
 * hook may change or drop them. synthetic_stream drains a generator into one string;
 * synthetic_source wraps one in a callable that keeps its place between calls.
 */
#include "synthetic_stream.h"

#include <memory>

namespace {

constexpr std::uint64_t TICKS_27MHZ_PER_SECOND = 27000000;
constexpr double PTS_AHEAD = 0.5;  // seconds the PTS runs ahead of the PCR

char byte(unsigned v) { return static_cast<char>(v & 0xFF); }

// CRC_32 of MPEG-2 sections, bit by bit: kept apart from the program's own
// table-driven one, so that a fault in either shows.
std::uint32_t crc32(const bytes &data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (char ch : data) {
        crc ^= std::uint32_t(static_cast<unsigned char>(ch)) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// A section with a long header and its CRC_32.
bytes long_section(std::uint8_t table_id, std::uint16_t id, const bytes &body)
{
    // section_length counts what follows it: five more header bytes, the body and the CRC_32. The
    // PAT's body of 4 bytes gives 13, so the whole section takes 16.
    std::size_t length = 5 + body.size() + 4;
    bytes s{byte(table_id), byte(0xB0 | (length >> 8)), byte(length), byte(id >> 8), byte(id),
            byte(0xC1),  // version 0, current_next_indicator 1
            0, 0};       // section_number, last_section_number
    s += body;
    std::uint32_t crc = crc32(s);
    return s + bytes{byte(crc >> 24), byte(crc >> 16), byte(crc >> 8), byte(crc)};
}

bytes pid_field(unsigned reserved_high, std::uint16_t pid)
{
    return bytes{byte(reserved_high | (pid >> 8)), byte(pid)};
}

bytes pat_section()
{
    bytes program{0, 1};
    program += pid_field(0xE0, SYNTHETIC_PMT_PID);
    return long_section(0x00, 1, program);
}

bytes pmt_section()
{
    bytes body = pid_field(0xE0, SYNTHETIC_VIDEO_PID) + bytes{byte(0xF0), 0};  // PCR_PID, no descriptors
    body += byte(0x1B) + pid_field(0xE0, SYNTHETIC_VIDEO_PID) + bytes{byte(0xF0), 0};
    body += byte(0x0F) + pid_field(0xE0, SYNTHETIC_AUDIO_PID) + bytes{byte(0xF0), 0};
    return long_section(0x02, 1, body);
}

// The section must fit in one packet behind the pointer_field, 183 bytes at most, as make_packet
// cuts off the rest.
bytes section_packet(std::uint16_t pid, const bytes &section, std::uint8_t cc)
{
    packet_fields f;
    f.pid = pid;
    f.payload_unit_start_indicator = true;
    f.continuity_counter = cc;
    f.payload_bytes = bytes(1, '\0') + section;  // pointer_field 0
    return make_packet(f);
}

struct generator {
    synthetic_options o;
    std::uint64_t ticks;
    std::uint64_t tick = 0;
    std::uint8_t cc_pat = 0, cc_pmt = 0, cc_video = 0, cc_audio = 0;
    bytes pat = pat_section(), pmt = pmt_section();
    bytes queue;  // packets made and not yet handed out
    std::size_t queue_done = 0;

    // p.packet refers to this function's own copy, so what edit changes there is what gets queued.
    // The continuity counter has already moved on when a packet is left out.
    void emit(std::uint16_t pid, bytes packet, double time)
    {
        synthetic_packet p{tick, time, pid, packet};
        if (!o.edit || o.edit(p))
            queue += packet;
    }

    // The packets of one 40 ms step.
    void make_tick()
    {
        double time = double(tick) * SYNTHETIC_PCR_PERIOD;
        // Worked out from tick each time, so rounding errors do not add up. With first_pcr 10,
        // tick 0 gives PCR 270000000, base 900000, PTS 945000 and DTS 941400.
        std::uint64_t pcr = std::uint64_t((o.first_pcr + time) * TICKS_27MHZ_PER_SECOND + 0.5);
        std::uint64_t pts = (pcr / 300 + std::uint64_t(PTS_AHEAD * 90000)) % (std::uint64_t(1) << 33);
        packet_fields v;
        v.pid = SYNTHETIC_VIDEO_PID;
        v.payload_unit_start_indicator = true;
        v.adaptation_field = true;
        v.adaptation = adaptation_with_pcr((pcr / 300) % (std::uint64_t(1) << 33), pcr % 300);
        v.adaptation_field_length = 7;
        pes_fields stamps;
        stamps.pts = pts;
        // 2^33 is added before 3600 comes off, because pts is unsigned and may lie just past its
        // wrap.
        stamps.dts = (pts + (std::uint64_t(1) << 33) - 3600) % (std::uint64_t(1) << 33);
        v.payload_bytes = pes_header(stamps);
        v.continuity_counter = cc_video++;
        // The PCR first in every step, then at most one other packet: a
        // constant rate, so the PCR accuracy estimate is exact.
        emit(SYNTHETIC_VIDEO_PID, make_packet(v), time);
        // In each ten steps the second packet is PAT at 0, PMT at 1, audio at 2 and 7, and null
        // otherwise.
        if (tick % SYNTHETIC_TICKS_PER_PSI == 0) {
            emit(0x0000, section_packet(0x0000, pat, cc_pat++), time);
        } else if (tick % SYNTHETIC_TICKS_PER_PSI == 1) {
            emit(SYNTHETIC_PMT_PID, section_packet(SYNTHETIC_PMT_PID, pmt, cc_pmt++), time);
        } else if (tick % SYNTHETIC_TICKS_PER_AUDIO == 2) {
            packet_fields a;
            a.pid = SYNTHETIC_AUDIO_PID;
            a.payload_unit_start_indicator = true;
            pes_fields audio;
            audio.stream_id = 0xC0;
            audio.pts = pts;
            a.payload_bytes = pes_header(audio);
            a.continuity_counter = cc_audio++;
            emit(SYNTHETIC_AUDIO_PID, make_packet(a), time);
        } else {
            packet_fields null_packet;
            null_packet.pid = 0x1FFF;
            emit(0x1FFF, make_packet(null_packet), time);
        }
        cc_pat &= 0x0F;
        cc_pmt &= 0x0F;
        cc_video &= 0x0F;
        cc_audio &= 0x0F;
        ++tick;
    }

    // Returns 0 at the end of the stream. A call may stop inside a packet, and queue_done lets the
    // next one resume there. If edit dropped a whole step, the loop goes on to the next.
    std::size_t fill(char *buf, std::size_t cap)
    {
        std::size_t n = 0;
        while (n < cap) {
            if (queue_done == queue.size()) {
                if (tick > ticks)
                    break;
                queue.clear();
                queue_done = 0;
                make_tick();
                continue;
            }
            std::size_t k = std::min(cap - n, queue.size() - queue_done);
            queue.copy(buf + n, k, queue_done);
            queue_done += k;
            n += k;
        }
        return n;
    }
};

// Steps run from 0 to ticks inclusive: one second gives ticks 25, so 26 steps and, with nothing
// left out, 52 packets.
std::shared_ptr<generator> new_generator(const synthetic_options &o)
{
    auto g = std::make_shared<generator>();
    g->o = o;
    // One PCR more than the seconds ask, so that the last interval closes.
    g->ticks = std::uint64_t(o.seconds / SYNTHETIC_PCR_PERIOD + 0.5);
    return g;
}

}  // namespace

bytes synthetic_stream(const synthetic_options &o)
{
    auto g = new_generator(o);
    bytes all;
    char buf[65536];
    for (std::size_t n; (n = g->fill(buf, sizeof buf)) != 0;)
        all.append(buf, n);
    return all;
}

byte_source synthetic_source(const synthetic_options &o)
{
    auto g = new_generator(o);
    // Copies of this lambda share one generator, so they go on from one common position.
    return [g](char *buf, std::size_t cap) { return g->fill(buf, cap); };
}
