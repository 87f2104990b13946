// Analysis layer: inter-arrival time, RTP sequence and jitter (RFC 3550)
// and the Media Delivery Index (RFC 4445) of the selected flow. See
// network.h.
//
// Breaks. A step between two datagrams' arrival times that the arrival
// clock takes as a break (back, or over ARRIVAL_STEP_MAX_NS; arrival.h) is
// not an inter-arrival time either: it gives no IAT sample and no jitter
// difference D, and the MDI interval in progress is dropped, partial, as at
// the end of the input; the next interval starts at the datagram after the
// step. So one record stamped decades off spoils no figure of the records
// around it.
//
// RTP restarts (RFC 3550 A.1). A datagram of another SSRC than the
// sequence's, or numbered more than RTP_MISORDER_MAX behind the highest
// (a jump of more than half the number space forward), may be the first of
// a sender that restarted. It is held on probation, neither received nor
// reordered yet, so that no count ever falls; when the next RTP datagram is
// of the same SSRC and numbered one on, the sender restarted: the sequence
// so far is closed (what it spanned stays expected), a new one starts at
// the held datagram, and restarts counts one. Otherwise the held datagram
// is a stray: reordered, and not received.
//
// DF. In an interval with media bytes M, MR = M per second, and at
// datagram i (arrival T_i ns from the interval's start, media bytes m_i,
// B_i bytes before it in the interval):
//     VB_pre_i  = B_i - MR * T_i,  VB_post_i = VB_pre_i + m_i,
//     DF = (max VB_post - min VB_pre) / MR.
// MR is known only at the interval's end, so the maximum over i of
// (B_i + m_i) - s * T_i is kept for any slope s >= 0: it is attained on the
// upper convex hull of the points (T_i, B_i + m_i), and the minimum of
// B_i - s * T_i on the lower hull of (T_i, B_i). T never decreases, so each
// hull is a monotone chain kept as a stack; the two are evaluated at the
// interval's end with s = MR, exactly, in 128-bit integers.
//
// Most intervals hold far fewer datagrams than a hull: the datagrams after
// an interval's first wait in a list of MDI_PENDING_POINTS, and go into the
// hulls, in order, only when the list is full, or at the interval's end if
// they might not fit. Otherwise the extremes are taken over the hulls and
// the list together: the values the hulls would have given, for a product
// a point instead of a push.
//
// A hull that would need more than MDI_HULL_POINTS points is put on a grid:
// from then on, for the rest of the interval, every point, those on the hull
// and those to come, has its T rounded down to a multiple of MDI_CELL_NS
// (g), and the hull is the exact hull of the rounded points. A chain keeps
// one point per x (of equal x only the highest, or lowest, can be extreme)
// and there are MDI_HULL_POINTS cells, so it fits. Why the DF stays within g:
// rounding T down by less than g raises c - s * T by less than s * g and
// never lowers it. A point popped off before the switch was, for every s,
// not beyond the extreme of the points kept, and rounding moves those only
// up. Points popped after it are compared exactly among rounded points. So
// each chain's extreme is the true one plus [0, s * g); the difference of
// the two is off by less than s * g, and with s = MR the DF by less than
// g (0.244 ms), in either direction. Only intervals that overflow are
// rounded: the next interval starts exact again.
#include "network.h"

#include "arrival.h"

#include <cmath>
#include <cstring>

namespace {

__extension__ typedef __int128 wide;
__extension__ typedef unsigned __int128 product;

constexpr std::uint16_t SEQUENCE_HALF = 32768;
// Late by up to this many numbers is reordering, never a restart (RFC 3550
// A.1's MAX_MISORDER).
constexpr std::uint16_t RTP_MISORDER_MAX = 100;
constexpr double TIMESTAMP_HZ = 90000.0;
constexpr double NS_PER_S = 1e9;

void open_reset(mdi_interval &o, std::int64_t start_ns)
{
    o.start_ns = start_ns;
    o.datagrams = 0;
    o.media_bytes = 0;
    o.lost_ts_packets = 0;
    o.post.size = 0;
    o.post.cells = false;
    o.pre.size = 0;
    o.pre.cells = false;
    o.pending = 0;
}

// Whether b, the chain's last point, stays once p follows it: on the upper
// chain when it lies strictly above the line from a, the point before it,
// to p; on the lower chain strictly below. Along a chain x increases and c
// never falls (media bytes only add up), so every difference here is at
// least 0 and each product of a 32-bit x and a 64-bit c fits in 96 bits:
// compared unsigned, in one multiplication each, exactly as the signed
// area of the triangle a, b, p would be.
[[gnu::always_inline]] inline bool last_stays(const mdi_hull &h, bool upper, std::uint32_t px, std::uint64_t pc)
{
    const unsigned a = h.size - 2, b = h.size - 1;
    const product left = product(h.x[b] - h.x[a]) * (pc - h.c[a]);
    const product right = product(h.c[b] - h.c[a]) * (px - h.x[a]);
    return upper ? left < right : left > right;
}

// upper: the hull of maxima of c - s * x; else of minima. px is not below
// the last point's x. False when the chain is full and the point, which
// would extend it, was not pushed. Inlined, so that upper is a constant
// in each of the two chains a datagram adds to.
[[gnu::always_inline]] inline bool hull_push(mdi_hull &h, bool upper, std::uint32_t px, std::uint64_t pc)
{
    if (h.size > 0 && h.x[h.size - 1] == px) {
        const std::uint64_t top = h.c[h.size - 1];
        if (upper ? pc < top : pc > top)
            return true;  // of equal x, never the extreme
        h.size -= 1;
    }
    while (h.size >= 2 && !last_stays(h, upper, px, pc))
        h.size -= 1;
    if (h.size == MDI_HULL_POINTS)  // never on the grid: one point per cell
        return false;
    h.x[h.size] = px;
    h.c[h.size] = pc;
    h.size += 1;
    return true;
}

std::uint32_t on_grid(std::uint32_t x)
{
    return std::uint32_t(x / MDI_CELL_NS * MDI_CELL_NS);
}

// The chain is full and the point (x, c) would extend it: from now on the
// interval is on the grid. Rare, so out of the way of the common path.
[[gnu::noinline]] void hull_overflow(mdi_hull &h, bool upper, std::uint32_t x, std::uint64_t c)
{
    // Round every x onto the grid and rebuild in place (the chain being
    // rebuilt never passes the point being read).
    h.cells = true;
    const unsigned size = h.size;
    h.size = 0;
    for (unsigned i = 0; i < size; ++i)
        hull_push(h, upper, on_grid(h.x[i]), h.c[i]);
    hull_push(h, upper, on_grid(x), c);
}

void hull_add(mdi_hull &h, bool upper, std::uint32_t x, std::uint64_t c)
{
    if (h.cells)
        hull_push(h, upper, on_grid(x), c);
    else if (!hull_push(h, upper, x, c))
        hull_overflow(h, upper, x, c);
}

// The value of (x, c) against the media rate M per second, c * 1e9 - M * x:
// media bytes scaled by 1e9 so that it stays an integer.
wide against_rate(std::uint32_t x, std::uint64_t c, std::uint64_t media_bytes)
{
    return wide(c) * 1'000'000'000 - wide(media_bytes) * x;
}

// The pending datagrams into the hulls, in order, as if each had been added
// when it came.
void flush_pending(mdi_interval &o)
{
    for (unsigned i = 0; i < o.pending; ++i) {
        const std::uint64_t after = i + 1 < o.pending ? o.pending_b[i + 1] : o.media_bytes;
        hull_add(o.pre, false, o.pending_x[i], o.pending_b[i]);
        hull_add(o.post, true, o.pending_x[i], after);
    }
    o.pending = 0;
}

// The extreme over the hull and the pending datagrams of c * 1e9 - M * x.
// It is the extreme of the hull they would have made: the hull keeps the
// extreme of every point added to it, for every slope, as long as it can
// hold them all (or is on the grid already, when they count rounded), and
// the caller flushes them first when it cannot.
wide interval_extreme(const mdi_interval &o, bool upper)
{
    const mdi_hull &h = upper ? o.post : o.pre;
    wide best = 0;
    for (unsigned i = 0; i < h.size; ++i) {
        const wide v = against_rate(h.x[i], h.c[i], o.media_bytes);
        if (i == 0 || (upper ? v > best : v < best))
            best = v;
    }
    for (unsigned i = 0; i < o.pending; ++i) {
        const std::uint32_t x = h.cells ? on_grid(o.pending_x[i]) : o.pending_x[i];
        const std::uint64_t c = !upper ? o.pending_b[i] : i + 1 < o.pending ? o.pending_b[i + 1] : o.media_bytes;
        const wide v = against_rate(x, c, o.media_bytes);
        if (upper ? v > best : v < best)
            best = v;
    }
    return best;
}

// Whether the pending datagrams could overflow a hull not yet on the grid.
bool pending_may_overflow(const mdi_interval &o)
{
    return (!o.post.cells && o.post.size + o.pending > MDI_HULL_POINTS) ||
           (!o.pre.cells && o.pre.size + o.pending > MDI_HULL_POINTS);
}

// The interval in progress is whole.
void close_interval(network_state &n)
{
    mdi_figures &m = n.mdi;
    mdi_interval &o = n.open;
    m.intervals += 1;
    m.whole_interval = true;
    m.lost_ts_packets += o.lost_ts_packets;
    if (o.lost_ts_packets > m.mlr_max)
        m.mlr_max = o.lost_ts_packets;
    // Datagrams without TS packets give no media rate to divide by.
    if (o.media_bytes > 0) {
        if (pending_may_overflow(o))
            flush_pending(o);
        const wide span = interval_extreme(o, true) - interval_extreme(o, false);
        const double df = double(span) / (double(o.media_bytes) * 1e6);
        if (m.df_intervals == 0 || df < m.df_ms_min)
            m.df_ms_min = df;
        if (m.df_intervals == 0 || df > m.df_ms_max)
            m.df_ms_max = df;
        m.df_ms_sum += df;
        m.df_intervals += 1;
        m.last_df_ms = df;
    }
    open_reset(o, o.start_ns + MDI_INTERVAL_NS);
}

void start_sequence(rtp_seq_figures &r, std::uint16_t sequence_number, std::uint32_t ssrc)
{
    r.first = sequence_number;
    r.highest = sequence_number;
    r.ssrc = ssrc;
}

// The datagram held on probation is followed on by this one: the sender
// restarted, and the held one is the first of its new sequence.
bool restarted(rtp_seq_figures &r, std::uint16_t sequence_number, std::uint32_t ssrc)
{
    if (!r.probation)
        return false;
    r.probation = false;
    if (ssrc != r.probation_ssrc || sequence_number != std::uint16_t(r.probation_sequence + 1)) {
        r.reordered += 1;
        r.strays += 1;
        return false;
    }
    r.restarts += 1;
    r.expected_before += r.highest - r.first + 1;
    start_sequence(r, r.probation_sequence, ssrc);
    r.highest += 1;
    return true;
}

void rtp_datagram(network_state &n, std::int64_t t, bool broke, const rtp_in &h,
                  unsigned ts_packets)
{
    rtp_seq_figures &r = n.rtp_seq;
    r.datagrams += 1;
    if (!r.any) {
        r.any = true;
        start_sequence(r, h.sequence_number, h.ssrc);
    } else if (!restarted(r, h.sequence_number, h.ssrc)) {
        const std::uint16_t d = std::uint16_t(h.sequence_number - std::uint16_t(r.highest));
        const bool far_behind = d >= SEQUENCE_HALF && std::uint16_t(-d) > RTP_MISORDER_MAX;
        if (h.ssrc != r.ssrc || far_behind) {
            // Held: its D and timestamp wait for the next datagram to tell
            // what it is.
            r.probation = true;
            r.probation_sequence = h.sequence_number;
            r.probation_ssrc = h.ssrc;
            return;
        }
        if (d == 0) {
            r.duplicates += 1;
        } else if (d < SEQUENCE_HALF) {
            r.highest += d;
            // Every missing sequence number is a datagram like this one.
            n.open.lost_ts_packets += std::uint64_t(d - 1) * ts_packets;
        } else {
            r.reordered += 1;
        }
        if (!broke) {
            const double arrival = double(t - r.last_arrival_ns) * TIMESTAMP_HZ / NS_PER_S;
            const double sent = double(std::int32_t(h.timestamp - r.last_timestamp));
            const double diff = arrival - sent;
            r.jitter += (std::fabs(diff) - r.jitter) / 16.0;
            if (r.jitter > r.jitter_max)
                r.jitter_max = r.jitter;
        }
    }
    r.last_arrival_ns = t;
    r.last_timestamp = h.timestamp;
}

// A step of the flow's arrival time: sampled as an inter-arrival time, or,
// when the arrival clock takes it as a break, none (see above). True for a
// break.
bool arrival_step(network_state &n, std::int64_t arrival_ns)
{
    const std::int64_t step = arrival_ns - n.last_given_ns;
    if (step < 0 || step > ARRIVAL_STEP_MAX_NS) {
        open_reset(n.open, arrival_ns);
        return true;
    }
    iat_figures &a = n.iat;
    if (a.samples == 0 || step < a.min_ns)
        a.min_ns = step;
    if (a.samples == 0 || step > a.max_ns)
        a.max_ns = step;
    a.sum_ns += double(step);
    a.samples += 1;
    return false;
}

}  // namespace

void network_reset(network_state &n)
{
    n.datagrams = 0;
    n.ts_packets = 0;
    n.ts_per_datagram_min = 0;
    n.ts_per_datagram_max = 0;
    n.other_flows_listed = 0;
    n.other_flows_not_listed = 0;
    n.other_frames = 0;
    n.fragments = 0;
    n.truncated = 0;
    n.iat = iat_figures{};
    n.rtp_seq = rtp_seq_figures{};
    n.mdi = mdi_figures{};
    n.last_given_ns = 0;
    n.last_rtp = false;
    open_reset(n.open, 0);
}

void network_datagram(network_state &n, std::int64_t arrival_ns, bool rtp, const rtp_in &h,
                      unsigned ts_packets)
{
    bool broke = false;
    if (n.datagrams == 0) {
        open_reset(n.open, arrival_ns);
        n.ts_per_datagram_min = ts_packets;
        n.ts_per_datagram_max = ts_packets;
    } else {
        broke = arrival_step(n, arrival_ns);
        if (ts_packets < n.ts_per_datagram_min)
            n.ts_per_datagram_min = ts_packets;
        if (ts_packets > n.ts_per_datagram_max)
            n.ts_per_datagram_max = ts_packets;
    }
    n.last_given_ns = arrival_ns;
    n.datagrams += 1;
    n.ts_packets += ts_packets;

    // The interval this arrival ends. A step of at most
    // ARRIVAL_STEP_MAX_NS ends one at most: no interval goes empty.
    mdi_interval &o = n.open;
    if (arrival_ns - o.start_ns >= MDI_INTERVAL_NS)
        close_interval(n);

    if (rtp)
        rtp_datagram(n, arrival_ns, broke, h, ts_packets);
    n.last_rtp = rtp;

    const std::uint32_t x = std::uint32_t(arrival_ns - o.start_ns);
    const std::uint64_t bytes = std::uint64_t(ts_packets) * MDI_TS_PACKET_BYTES;
    if (o.post.size == 0) {
        // The interval's first datagram starts both hulls.
        hull_add(o.pre, false, x, o.media_bytes);
        hull_add(o.post, true, x, o.media_bytes + bytes);
    } else {
        // The others wait: most intervals end before the list is full, and
        // then never need their hulls built (see above).
        if (o.pending == MDI_PENDING_POINTS)
            flush_pending(o);
        o.pending_x[o.pending] = x;
        o.pending_b[o.pending] = o.media_bytes;
        o.pending += 1;
    }
    o.media_bytes += bytes;
    o.datagrams += 1;
}

void network_ts_lost(network_state &n, unsigned packets)
{
    if (n.datagrams == 0 || n.last_rtp)
        return;
    n.open.lost_ts_packets += packets;
}

std::uint64_t network_forget_flow(network_state &n, const ip_endpoint &flow)
{
    for (unsigned i = 0; i < n.other_flows_listed; ++i) {
        if (!same_endpoint(n.other_flows[i].flow, flow))
            continue;
        std::uint64_t datagrams = n.other_flows[i].datagrams;
        for (unsigned k = i + 1; k < n.other_flows_listed; ++k)
            n.other_flows[k - 1] = n.other_flows[k];
        --n.other_flows_listed;
        return datagrams;
    }
    return 0;
}

void network_other_flow(network_state &n, const ip_endpoint &flow)
{
    for (unsigned i = 0; i < n.other_flows_listed; ++i) {
        if (same_endpoint(n.other_flows[i].flow, flow)) {
            n.other_flows[i].datagrams += 1;
            return;
        }
    }
    if (n.other_flows_listed == OTHER_FLOWS_MAX) {
        n.other_flows_not_listed += 1;
        return;
    }
    other_flow &f = n.other_flows[n.other_flows_listed];
    f.flow = flow;
    f.datagrams = 1;
    n.other_flows_listed += 1;
}

void network_end(network_state &n)
{
    open_reset(n.open, n.open.start_ns);
}

std::uint64_t rtp_lost(const network_state &n)
{
    const rtp_seq_figures &r = n.rtp_seq;
    const std::uint64_t expected = r.expected_before + (r.highest - r.first + 1);
    const std::uint64_t received = r.datagrams - r.duplicates - r.strays - (r.probation ? 1 : 0);
    return r.any && expected > received ? expected - received : 0;
}

double rtp_jitter_ms_max(const network_state &n)
{
    return n.rtp_seq.jitter_max / 90.0;
}

ms_figures iat_ms(const network_state &n)
{
    const iat_figures &a = n.iat;
    if (a.samples == 0)
        return ms_figures{0, 0, 0};
    return ms_figures{double(a.min_ns) / 1e6, double(a.sum_ns) / double(a.samples) / 1e6,
                      double(a.max_ns) / 1e6};
}

ms_figures df_ms(const network_state &n)
{
    const mdi_figures &m = n.mdi;
    if (m.df_intervals == 0)
        return ms_figures{0, 0, 0};
    return ms_figures{m.df_ms_min, m.df_ms_sum / double(m.df_intervals), m.df_ms_max};
}
