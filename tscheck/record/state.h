// Record layer, at the bottom: the constants and the state types that every
// room of tscheck shares. What tscheck knows about a stream while it reads
// it: per-PID state from a pool (all 8192 PIDs for one stream, a fixed
// share for each feed of --feeds), the programs of the PAT and PMTs,
// the clocks that give stream time, and the counts of the ETSI TR 101 290
// checks. Everything here is sized up front; nothing grows with the input.
#pragma once

#include "arrival_types.h"
#include "network_types.h"
#include "packet.h"

#include <cstddef>
#include <cstdint>

constexpr unsigned PID_COUNT = 8192;
constexpr std::uint16_t PAT_PID = 0x0000;
constexpr std::uint16_t CAT_PID = 0x0001;
constexpr std::uint16_t NO_PCR_PID = 0x1FFF;  // PCR_PID of a program without PCR

// Time: ticks of the 27 MHz system clock, as the PCR counts them
// (packet.h), wrapping at PCR_WRAP.
constexpr std::int64_t TICKS_PER_MS = SYSTEM_CLOCK_FREQUENCY / 1000;
constexpr std::int64_t TICKS_PER_US = SYSTEM_CLOCK_FREQUENCY / 1'000'000;
constexpr std::int64_t PCR_INTERVAL_MAX = 100 * TICKS_PER_MS;   // beyond: discontinuous
constexpr std::int64_t PCR_REPETITION_MAX = 40 * TICKS_PER_MS;
constexpr std::int64_t PSI_REPETITION_MAX = 500 * TICKS_PER_MS;  // PAT and PMT
constexpr std::int64_t PTS_REPETITION_MAX = 700 * TICKS_PER_MS;
constexpr std::int64_t PID_PERIOD_DEFAULT = 5000 * TICKS_PER_MS;  // --pid-period
constexpr std::int64_t UNREFERENCED_MAX = 500 * TICKS_PER_MS;
constexpr std::int64_t SECTION_INTERVAL_MIN = 25 * TICKS_PER_MS;  // SI sections of one kind
constexpr double PCR_ACCURACY_MAX_NS = 500.0;

// The signed difference b - a of two clock values, taken modulo the wrap:
// a wrap is a small step forward, not a jump back.
constexpr std::int64_t clock_difference(std::int64_t b, std::int64_t a)
{
    std::int64_t d = (b - a) % PCR_WRAP;
    if (d < 0)
        d += PCR_WRAP;
    return d >= PCR_WRAP / 2 ? d - PCR_WRAP : d;
}

// What the input is: transport packets of one of four sizes, a capture,
// or the datagrams of a live feed.
enum input_format : std::uint8_t {
    FORMAT_TS188, FORMAT_TS192, FORMAT_TS204, FORMAT_TS208, FORMAT_PCAP, FORMAT_PCAPNG, FORMAT_UDP
};

// "ts188" ... "pcapng", "udp", as the reports and --format name them.
constexpr const char *format_name(input_format f)
{
    constexpr const char *NAMES[] = {"ts188", "ts192", "ts204", "ts208", "pcap", "pcapng", "udp"};
    return f <= FORMAT_UDP ? NAMES[f] : "ts188";
}

// The checks, in the order and under the names of ETSI TR 101 290.
enum check_id : std::uint8_t {
    TS_sync_loss,
    PAT_error,
    Continuity_count_error,
    PMT_error,
    PID_error,
    Transport_error,
    CRC_error,
    PCR_repetition_error,
    PCR_discontinuity_indicator_error,
    PCR_accuracy_error,
    PTS_error,
    CAT_error,
    NIT_actual_error,
    NIT_other_error,
    SI_repetition_error,
    Unreferenced_PID,
    SDT_actual_error,
    SDT_other_error,
    EIT_actual_error,
    EIT_other_error,
    EIT_PF_error,
    RST_error,
    TDT_error,
    CHECK_COUNT
};
static_assert(CHECK_COUNT <= 32, "a period's ongoing checks are one 32-bit mask");

// What an event saw, kept as numbers; the words are formed only when the
// event is printed, so a stream of garbage costs no formatting.
enum detail_kind : std::uint8_t {
    DETAIL_SKIPPED_BYTES,     // a: bytes skipped
    DETAIL_INTERVAL,          // a: ticks between the two, b: the limit in ms
    DETAIL_TABLE_ID,          // a: table_id seen
    DETAIL_SCRAMBLED,         // a: transport_scrambling_control
    DETAIL_CC,                // a: expected, b: seen
    DETAIL_CC_NO_PAYLOAD,     // a: expected, b: seen
    DETAIL_CC_REPEAT,         // a: continuity_counter, b: copies so far
    DETAIL_TEI,
    DETAIL_CRC,               // a: CRC_32 in the section, b: CRC computed, c: table_id
    DETAIL_PCR_JUMP,          // a: ticks from the previous PCR
    DETAIL_PCR_ACCURACY,      // a: error in picoseconds
    DETAIL_SCRAMBLED_NO_CAT,  // a: transport_scrambling_control
    // The timing details; c, when not 0, names the SI section (section_key).
    DETAIL_ABSENT,            // a: ticks without one so far, b: the limit in ms
    DETAIL_EPOCH_START,       // a: ticks since the epoch began, b: the limit in ms
    DETAIL_TOO_SOON,          // a: ticks after the previous, b: the minimum in ms
    DETAIL_PF_MISSING,        // a: ticks without it while its sibling came, b: the limit in ms
    DETAIL_UNREFERENCED,      // a: ticks without a reference, b: the limit in ms
};

// An SI section as the timing details name it: table_id, section_number
// and table_id_extension in 32 bits; 0 names none (no SI table_id is 0).
constexpr std::uint32_t section_key(std::uint8_t table_id, std::uint16_t extension, std::uint8_t section_number)
{
    return std::uint32_t(table_id) | std::uint32_t(section_number) << 8 | std::uint32_t(extension) << 16;
}

struct event {
    std::uint64_t offset;  // of the packet, or of the first skipped byte
    std::int64_t a, b;
    std::int32_t c;
    std::uint16_t pid;     // NO_EVENT_PID for a sync loss
    check_id check;
    detail_kind detail;
    // In a capture or a live feed: the datagram that carried the packet.
    std::uint64_t frame;      // 1-based number of its frame, 0 when not known
    std::int64_t arrival_ns;  // since the first frame
};
constexpr std::uint16_t NO_EVENT_PID = 0xFFFF;

// The first events by offset; counts are kept apart and always complete.
struct event_list {
    event *entries;      // capacity entries, allocated once
    std::size_t capacity;
    std::size_t size;
};

// A clock: the PCRs of one PCR PID, turned into time for the packets between
// them. Occurrences that need a time wait here until the PCR after them.
struct pending_occurrence {
    // Little-endian, no padding: 11 bytes an occurrence, so that all clocks
    // full stay within the memory bound. First the bytes after the clock's
    // last PCR (32 bits: an occurrence waits within one PCR interval, which
    // never spans 4 GiB while it is continuous), then value (33 bits) |
    // pid << 33 | kinds << 46 in 7 bytes (kinds of up to 10 bits).
    unsigned char bytes[11];
};
constexpr std::size_t PENDING_MAX = 65536;
// Clocks go only to PIDs that give time: the first PID with a PCR, and the
// PCR_PID of each program; a PCR in damaged packets elsewhere takes none.
// Eight, so that all of them full of pending occurrences (704 KiB each) keep
// the peak memory under 16 MiB.
constexpr unsigned MAX_CLOCKS = 8;

// Kinds of occurrence, as bits: one occurrence may serve several consumers.
constexpr unsigned OCC_PAT = 1;       // a PAT section starts: repetition on stream time
constexpr unsigned OCC_PMT = 2;       // a PMT section starts on its PMT PID
constexpr unsigned OCC_PTS = 4;       // a PTS: repetition on stream time
constexpr unsigned OCC_PTS_PCR = 8;   // a PTS against its program clock
constexpr unsigned OCC_DTS_PCR = 16;  // a DTS against its program clock, for --svg only
constexpr unsigned OCC_SI = 32;       // a whole SI section: value is its section_key

struct clock_state {
    std::uint16_t pcr_pid;
    bool have_pcr;
    bool overflowed;           // more than PENDING_MAX waited in this interval
    std::int64_t last_pcr;     // 27 MHz value of the last PCR
    std::uint64_t last_offset;
    std::int64_t stream_time;  // stream time at the last PCR, ticks, never wrapped
    std::uint32_t epoch;
    std::int64_t epoch_start;  // stream time at the first PCR of the epoch
    std::uint64_t epoch_start_offset;  // of that PCR's packet
    pending_occurrence *pending;  // PENDING_MAX entries, allocated once
    std::size_t pending_count;
};

// The time of a packet, when it has one.
struct instant {
    bool timed;
    std::uint32_t epoch;
    std::int64_t stream_time;  // ticks since the stream's first PCR, epochs end to end
    std::int64_t epoch_start;  // stream time at the start of the epoch
    std::int64_t clock;        // the program clock's own value, modulo the wrap
};

// The last occurrence of something repeated (PAT, a PMT, a PID's PTS).
// gap: the absence after it was counted and lasts (is ongoing) until the
// next occurrence, which counts nothing more.
struct repetition {
    bool timed;
    bool gap;
    std::uint32_t epoch;
    std::int64_t stream_time;
    std::uint64_t offset;
};

// min / sum / max of a figure over its samples.
struct spread {
    std::uint64_t count;
    double min, sum, max;
};

inline void spread_add(spread &f, double v)
{
    if (f.count == 0 || v < f.min)
        f.min = v;
    if (f.count == 0 || v > f.max)
        f.max = v;
    f.sum += v;
    ++f.count;
}

constexpr std::uint8_t ROLE_PMT = 1;       // listed in the PAT as a program_map_PID
constexpr std::uint8_t ROLE_SECTIONS = 2;  // carries sections that tscheck reads
constexpr std::uint8_t ROLE_PCR = 4;       // PCR_PID of a program in a PMT

// What refers to a PID now: an elementary PID of a current PMT, or its
// PCR_PID or an ECM PID there, or an EMM PID of the CAT.
constexpr std::uint8_t REFERENCE_ES = 1;
constexpr std::uint8_t REFERENCE_OTHER = 2;

// An episode of Unreferenced_PID: packets of a PID that nothing refers to,
// waiting for its start time (the next PCR), then open.
enum unreferenced_episode : std::uint8_t { EPISODE_NONE, EPISODE_TIMING, EPISODE_OPEN };

struct pid_state {
    std::uint64_t packets, tei, scrambled, cc_errors;

    // Continuity: the last continuity_counter, and copies of it seen.
    bool cc_known;
    std::uint8_t last_cc;
    std::uint8_t copies;

    // PCR: the last two PCRs, for the checks and the accuracy estimate.
    std::uint64_t pcr_count;
    std::int64_t pcr[2];          // [1] the last, [0] the one before
    std::uint64_t pcr_offset[2];  // of their packets in the input, for events
    std::uint64_t pcr_position[2];  // in the 188-byte stream of the packets, for rates
    bool pcr_discontinuity[2];
    spread pcr_interval;          // ticks
    spread bitrate;               // bit/s
    double accuracy_ns_max;
    bool accuracy_known;

    // PES.
    std::uint64_t pes_count, pts_count, dts_count;
    spread pts_pcr;               // ticks
    repetition last_pts;

    // From the PAT and PMTs.
    std::uint8_t role;
    bool stream_type_known;
    std::uint8_t stream_type;
    std::int16_t program;         // index into programs, -1 when in no PMT
    std::int16_t section_slot;    // -1 when no section is read on this PID
    std::int8_t clock;            // clock of the PCRs of this PID, -1 when none
    repetition last_pmt;

    // PID_error and Unreferenced_PID. seen: the reference clock's last PCR
    // before the PID's last packet (or its first reference in a PMT), to
    // within a PCR interval, which costs one store a packet.
    std::uint8_t references, references_before;
    bool tracked;                 // in stream_state::tracked, for the absence scan
    bool table_crc_known;         // the CRC_32 of the last PAT, CAT or PMT read on it
    std::uint32_t table_crc;
    unreferenced_episode episode;
    repetition seen;
    repetition unreferenced;      // since when nothing refers to it, in an open episode
};

// The pool of a feed of --feeds: most feeds carry under 100 PIDs.
constexpr unsigned PID_POOL_FEED = 512;
constexpr std::uint16_t PID_SLOT_NONE = 0xFFFF;

// The per-PID state: slot gives each PID its entry of pool, taken when the
// PID is first met (pid_entry) and read with pid_of. A pool of PID_COUNT
// entries holds every PID in its own place from the start; a smaller one
// is handed out in order, and PIDs past its end share the one entry after
// it, which is not checked per PID: only their count (beyond) and their
// packets (that entry's) are kept.
struct pid_pool {
    pid_state *pool;   // capacity + 1 entries, allocated once
    unsigned capacity;
    unsigned used;     // entries handed out
    unsigned beyond;   // PIDs that came after the pool was full
    std::uint16_t slot[PID_COUNT];

    // As an array of all the PIDs, as pid_of and pid_entry below; a range
    // over the entries handed out (in PID order in a full pool).
    const pid_state &operator[](unsigned pid) const;
    pid_state &operator[](unsigned pid);
    pid_state *begin() const { return pool; }
    pid_state *end() const { return pool + used; }
};

constexpr unsigned MAX_PROGRAMS = 256;
constexpr unsigned MAX_STREAMS = 64;

struct elementary_stream {
    std::uint16_t pid;
    std::uint8_t stream_type;
};

constexpr unsigned MAX_CA_PIDS = 8;  // ECM PIDs of a PMT's CA_descriptors kept

struct program {
    std::uint16_t program_number;
    std::uint16_t pmt_pid;
    std::uint8_t pat_version;  // version_number of the last PAT that listed it
    bool pmt_known;
    std::uint16_t pcr_pid;
    unsigned stream_count;
    elementary_stream streams[MAX_STREAMS];
    unsigned ca_pid_count;
    std::uint16_t ca_pids[MAX_CA_PIDS];
};

// The timing of one SI section (table_id, table_id_extension,
// section_number) on its PID, for the repetition of priority 3.
constexpr unsigned SI_TIMINGS_MAX = 4096;
constexpr unsigned SI_TIMING_SLOTS = 8192;  // the hash of their keys, half full at most
constexpr unsigned MAX_EMM_PIDS = 32;

struct si_timing {
    std::uint32_t key;     // section_key
    std::uint16_t pid;
    bool seen;             // it came (not only expected: its EIT p/f sibling came)
    repetition last;       // gap: the check of its table (NIT, SDT, EIT other)
    bool repetition_gap;   // SI_repetition_error counted and lasting
    bool pf_gap;           // EIT_PF_error counted and lasting
};

// What SI must come from the start of an epoch, and the lists the checks
// of priority 3 keep (allocated once, with the state).
struct si_checks {
    repetition nit_actual, sdt_actual, eit_pf_actual[2], tdt;
    unsigned timing_count;
    std::uint64_t timings_not_kept;  // sections with no room left
    std::uint16_t slots[SI_TIMING_SLOTS];  // index + 1 into timings, 0 for none
    si_timing timings[SI_TIMINGS_MAX];     // last: read only up to timing_count
};

// A section being put together from the payloads of its packets. The
// buffers of the PIDs that carry tables from the start (the first slots,
// analysis/setup.cpp) hold a section whole, up to SECTION_MAX bytes; the
// others, of PMT PIDs, hold SECTION_HELD_MAX bytes, any PAT, CAT or PMT
// (section_length at most 1021), and of a longer section its first bytes
// and its CRC_32 worked out as the rest comes: 1 MiB less memory for 512.
constexpr std::size_t SECTION_MAX = 4096;  // 3 header bytes + section_length up to 4093
constexpr std::size_t SECTION_HELD_MAX = 1024;
constexpr unsigned MAX_SECTION_PIDS = 512;

struct section_buffer {
    bool active;
    std::uint16_t have;        // bytes of the section so far
    std::uint16_t capacity;    // bytes data holds
    std::uint64_t start_offset;
    // Past capacity: the CRC_32 of the bytes before the section's own
    // CRC_32, and that CRC_32 as it came (its last 4 bytes).
    std::uint32_t crc;
    unsigned char tail[4];
    unsigned char *data;       // capacity bytes, allocated once
};

// Where the datagrams of a capture or live feed begin in the sequence of
// their TS packets, so that an event can name the frame and arrival time of
// its packet. Events are settled at most a PCR interval late, so the marks
// of the latest datagrams are enough: 8192 datagrams of 7 packets are
// 85 ms at 1 Gbit/s, two PCR intervals of 40 ms.
constexpr std::size_t DATAGRAM_MARKS = 8192;

struct datagram_mark {
    std::uint64_t offset;  // of the datagram's first TS packet
    std::uint64_t frame;
    std::int64_t arrival_ns;
};

// Figures that the analysis works out from running sums when asked, for
// the outputs to read (figures.h).
struct derived_figures {
    bool arrival_usable;       // arrival times known, and not every step broke
    bool iat_known;
    ms_figures iat;            // inter-arrival time of the flow's datagrams
    std::uint64_t rtp_lost;
    double rtp_jitter_ms_max;
    bool df_known;
    ms_figures df;             // MDI delay factor
    bool fo_known[MAX_CLOCKS], oj_known[MAX_CLOCKS];
    double fo_ppm[MAX_CLOCKS], oj_min_ms[MAX_CLOCKS], oj_max_ms[MAX_CLOCKS];
    bool dr_known;             // with --every: the drift over its periods
    double dr_ppm_per_hour;
};

// The listeners: each owns its state, is set up only when its option is
// given (nullptr otherwise) and hears only what the analysis publishes
// (publish.h).
struct period_state;   // --every, periods.cpp
struct plot_state;     // --svg, plot.h
struct metrics_state;  // --metrics, metrics_figures.h
struct recent_state;   // --metrics: the last hour, for the pages, recent.h
// The service information of EN 300 468 decoded from the sections,
// allocated once: it belongs to the analysis, not to a listener.
struct si_state;       // si.h

struct stream_state {
    input_format format;
    std::uint64_t bytes, packets, skipped_bytes;
    bool ended_inside_packet;

    pid_pool pids;

    program programs[MAX_PROGRAMS];
    unsigned program_count;
    int first_program;        // first program listed in the PAT, -1 until known
    int pat_version;          // version_number of the last good PAT, -1 before one
    bool cat_seen;
    repetition last_pat;
    unsigned emm_pid_count;
    std::uint16_t emm_pids[MAX_EMM_PIDS];  // of the CAT's CA_descriptors

    // The absence scan at each PCR of the reference clock: the PIDs with a
    // PTS, a reference or an unreferenced episode, and where it stands.
    std::int64_t pid_period;    // --pid-period, ticks
    std::uint32_t ignored;      // --ignore: checks left out of the exit status, bit c for check c
    repetition reference_now;   // the reference clock's last PCR
    // No absence can pass its limit before scan_due (stream time) in
    // scan_epoch: the scan at a PCR before it has nothing to do. Whatever
    // may come due sooner lowers it (absence_due).
    std::uint32_t scan_epoch;
    std::int64_t scan_due;
    unsigned tracked_count;
    std::uint16_t tracked[PID_COUNT];
    si_checks *si_timing;       // allocated once

    section_buffer *sections;  // MAX_SECTION_PIDS buffers, allocated once
    unsigned section_pid_count;

    clock_state clocks[MAX_CLOCKS];
    unsigned clock_count;
    int reference_clock;        // -1 until a PCR arrives
    int first_pcr_clock;        // clock of the first PID that carried a PCR
    unsigned pcr_pid_count;     // PIDs that carried a PCR
    std::uint32_t epoch_count;  // epochs handed out so far
    std::uint64_t reference_breaks;  // discontinuous intervals of the reference clock
    bool any_time;
    std::int64_t duration;      // ticks, summed over epochs
    std::int64_t stream_time_high;  // the latest stream time of any clock

    std::uint64_t counts[CHECK_COUNT];
    std::uint64_t first_offset[CHECK_COUNT];
    event_list events;

    period_state *periods;
    plot_state *plot;
    metrics_state *metrics;
    recent_state *recent;
    si_state *si;
    bool packet_end_heard;  // a listener waits for the end of the packet being examined

    // Captures and live feeds: the network figures of the stream's flow,
    // and the marks of its latest datagrams.
    bool networked;
    ip_endpoint flow;         // the flow that is the stream, once selected
    // A live feed (--udp): what the kernel dropped before tscheck read it,
    // the receive buffer it gave, and when the last datagram came.
    bool live;
    std::uint64_t receive_drops;
    std::int64_t receive_buffer;
    std::int64_t last_datagram_ns;    // CLOCK_REALTIME, 0 before any
    // For the pages, CLOCK_REALTIME: the first datagram after a silence of
    // FEED_UP_NS or more (0 before any), and when the socket opened.
    std::int64_t up_since_ns, listening_since_ns;
    network_state network;
    datagram_mark marks[DATAGRAM_MARKS];
    std::size_t mark_count;   // marks kept, up to DATAGRAM_MARKS
    std::size_t mark_next;    // where the next mark goes

    // Arrival times: of captured datagrams, received ones, or the stamps of
    // 192-byte packets; the PCRs of each clock against them.
    arrival_clock arrival;
    bool packet_arrival_known;  // the packet being examined has an arrival time
    std::int64_t packet_arrival_ns;
    pcr_arrival pcr_arrivals[MAX_CLOCKS];

    derived_figures figures;

    // The name of a feed of --feeds, for its lines and report; nullptr for
    // a single stream.
    const char *feed_name;
};

// A live stream is up while its datagrams come less than this apart
// (tscheck_feed_up, the pages); silent after.
constexpr std::int64_t FEED_UP_NS = 10'000'000'000;

inline bool feed_is_up(const stream_state &s, std::int64_t realtime_now_ns)
{
    return s.last_datagram_ns != 0 && realtime_now_ns - s.last_datagram_ns < FEED_UP_NS;
}

// The state of a PID as recorded: that of a PID never met (no packets, in
// no program, no sections, no clock) for one not in the pool.
constexpr pid_state pid_never_met()
{
    pid_state p{};
    p.program = -1;
    p.section_slot = -1;
    p.clock = -1;
    return p;
}
inline constexpr pid_state PID_NEVER_MET = pid_never_met();

inline const pid_state &pid_pool::operator[](unsigned pid) const
{
    return slot[pid] < capacity ? pool[slot[pid]] : PID_NEVER_MET;
}

// The state of a PID, to be written: a PID met for the first time takes
// the next entry of the pool, or the shared one beyond it when it is full.
inline pid_state &pid_pool::operator[](unsigned pid)
{
    if (slot[pid] == PID_SLOT_NONE) [[unlikely]] {
        if (used < capacity) {
            slot[pid] = std::uint16_t(used++);
        } else {
            slot[pid] = std::uint16_t(capacity);
            ++beyond;
        }
    }
    return pool[slot[pid]];
}

inline const pid_state &pid_of(const stream_state &s, unsigned pid) { return s.pids[pid]; }
inline pid_state &pid_entry(stream_state &s, unsigned pid) { return s.pids[pid]; }

// The entry of the PIDs beyond the pool: its packets are theirs.
inline const pid_state &pids_beyond_entry(const stream_state &s) { return s.pids.pool[s.pids.capacity]; }

// Whether p is the entry shared by the PIDs beyond the pool.
inline bool pid_beyond(const stream_state &s, const pid_state &p) { return &p == s.pids.pool + s.pids.capacity; }

// Something repeated now needs a look at stream time due (its last
// occurrence plus its limit) at the latest.
inline void absence_due(stream_state &s, std::int64_t due)
{
    if (due < s.scan_due)
        s.scan_due = due;
}
