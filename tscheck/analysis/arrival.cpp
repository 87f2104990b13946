// Analysis layer: PCR_FO, PCR_OJ and PCR_DR of ETSI TR 101 290 from the
// PCRs and the arrival times of their packets. See arrival.h.
#include "arrival.h"

#include "state.h"

namespace {

constexpr double NS_PER_S = 1e9;
constexpr double NS_PER_HOUR = 3600e9;

// How far b is ahead of a, modulo the wrap: in [0, PCR_WRAP), so a
// step back is a step of almost a whole wrap, and not continuous.
std::int64_t pcr_step(std::int64_t b, std::int64_t a)
{
    std::int64_t d = (b - a) % PCR_WRAP;
    return d < 0 ? d + PCR_WRAP : d;
}

void fit_add(arrival_fit &f, double t, double e, std::int64_t t_ns)
{
    f.n += 1;
    const double n = double(f.n);
    const double dt = t - f.mean_t;
    f.mean_t += dt / n;
    f.mean_e += (e - f.mean_e) / n;
    // One deviation from the old mean times one from the new: the exact
    // update of the co-moments, with no large sums that cancel.
    f.c_tt += dt * (t - f.mean_t);
    f.c_te += dt * (e - f.mean_e);
    f.span_ns = t_ns;
}

void start_run(pcr_arrival &a, std::int64_t arrival_ns)
{
    if (a.run.n > a.best.n)  // strictly: of equal runs the first stays
        a.best = a.run;
    a.run = arrival_fit{};
    a.run_first_ns = arrival_ns;
    a.run_pcr_ticks = 0;
}

bool fit_fo_ppm(const arrival_fit &f, std::int64_t span_min_ns, double &ppm)
{
    if (f.span_ns < span_min_ns || !(f.c_tt > 0))
        return false;
    ppm = f.c_te / f.c_tt * 1e6;
    return true;
}

const arrival_fit &longest_run(const pcr_arrival &a) { return a.run.n > a.best.n ? a.run : a.best; }

}  // namespace

void arrival_clock_init(arrival_clock &c, arrival_source source)
{
    c = arrival_clock{};
    c.source = source;
}

// A 27 MHz stamp that does not advance from one packet to the next is not
// a running arrival clock: one tick is 37 ns, less than a 192-byte packet
// takes at 40 Gbit/s, so equal stamps mean the writer did not stamp
// arrival (zeros, one constant). Such a step breaks like a jump. Stamps in
// ns are different: a pcap record or a datagram carries several packets
// under one stamp, so a step of 0 is normal there.
std::int64_t arrival_stamp(arrival_clock &c, std::int64_t raw)
{
    if (c.source == ARRIVAL_NONE)
        return 0;
    if (!c.started) {
        c.started = true;
        c.last_raw = raw;
        return c.time_ns;
    }
    c.steps += 1;
    if (c.source == ARRIVAL_M2TS) {
        const std::int64_t step = (raw - c.last_raw) & (ARRIVAL_M2TS_WRAP - 1);
        if (step == 0 || step > ARRIVAL_M2TS_STEP_MAX_TICKS) {
            c.breaks += 1;
        } else {
            // From the sum of ticks, not step by step: a step is rarely a
            // whole number of ns, and truncating each would lose up to
            // 1 ns per packet, ppm over a day.
            c.time_ticks += step;
            c.time_ns = c.time_ticks * 1000 / TICKS_PER_US;
        }
    } else {
        // Unsigned, so that stamps far from each other do not overflow.
        const std::int64_t step = std::int64_t(std::uint64_t(raw) - std::uint64_t(c.last_raw));
        if (step < 0 || step > ARRIVAL_STEP_MAX_NS)
            c.breaks += 1;
        else
            c.time_ns += step;
    }
    c.last_raw = raw;
    return c.time_ns;
}

bool arrival_unusable(const arrival_clock &c) { return c.steps > 0 && c.breaks == c.steps; }

void pcr_arrival_reset(pcr_arrival &a) { a = pcr_arrival{}; }

bool pcr_arrival_add(pcr_arrival &a, std::int64_t pcr, bool discontinuity_indicator,
                     std::int64_t arrival_ns, std::uint64_t arrival_breaks, double *residual_ms)
{
    std::int64_t step = 0;
    bool continuous = a.have_last && !discontinuity_indicator &&
                      arrival_breaks == a.last_breaks && arrival_ns >= a.last_arrival_ns;
    if (continuous) {
        step = pcr_step(pcr, a.last_pcr);
        continuous = step <= PCR_INTERVAL_MAX;  // beyond: not continuous
    }
    if (continuous)
        a.run_pcr_ticks += step;
    else
        start_run(a, arrival_ns);

    // e in units of 1/27 ns is a difference of integers, exact for runs of
    // up to 10 years; only then is it made a double.
    const std::int64_t t_ns = arrival_ns - a.run_first_ns;
    const double t = double(t_ns) / NS_PER_S;
    const double e = double(a.run_pcr_ticks * 1000 - t_ns * TICKS_PER_US) / (double(TICKS_PER_US) * NS_PER_S);

    arrival_fit &f = a.run;
    const bool has_residual = t_ns >= ARRIVAL_FIT_MIN_NS && f.n >= 2 && f.c_tt > 0;
    if (has_residual) {
        const double r = e - (f.mean_e + f.c_te / f.c_tt * (t - f.mean_t));
        if (a.oj_count == 0 || r < a.oj_min_s)
            a.oj_min_s = r;
        if (a.oj_count == 0 || r > a.oj_max_s)
            a.oj_max_s = r;
        a.oj_count += 1;
        if (residual_ms)
            *residual_ms = r * 1e3;
    }
    fit_add(f, t, e, t_ns);

    a.have_last = true;
    a.last_pcr = pcr;
    a.last_arrival_ns = arrival_ns;
    a.last_breaks = arrival_breaks;
    return has_residual;
}

bool pcr_fo_ppm(const pcr_arrival &a, double &ppm) { return fit_fo_ppm(longest_run(a), ARRIVAL_FIT_MIN_NS, ppm); }

bool pcr_oj_ms(const pcr_arrival &a, double &min_ms, double &max_ms)
{
    if (a.oj_count == 0)
        return false;
    min_ms = a.oj_min_s * 1e3;
    max_ms = a.oj_max_s * 1e3;
    return true;
}

void period_arrival_start(period_arrival &p, std::int64_t start_ns, std::int64_t length_ticks)
{
    pcr_arrival_reset(p.figures);
    p.start_ns = start_ns;
    // A period of PCR time spans a little less arrival time when the
    // encoder's clock runs fast (10 s at +20 ppm: 9.9998 s), so the fit
    // asks for 90 % of the period, and never for more than a whole
    // stream's fit does.
    const std::int64_t ninety_percent_ns = length_ticks / TICKS_PER_US * 1000 / 10 * 9;
    p.fit_min_ns = ninety_percent_ns < ARRIVAL_FIT_MIN_NS ? ninety_percent_ns : ARRIVAL_FIT_MIN_NS;
}

void period_arrival_add(period_arrival &p, std::int64_t pcr, bool discontinuity_indicator,
                        std::int64_t arrival_ns, std::uint64_t arrival_breaks)
{
    pcr_arrival_add(p.figures, pcr, discontinuity_indicator, arrival_ns, arrival_breaks);
}

bool period_fo_ppm(const period_arrival &p, double &ppm)
{
    return fit_fo_ppm(longest_run(p.figures), p.fit_min_ns, ppm);
}

void arrival_drift_reset(arrival_drift &d) { d = arrival_drift{}; }

void arrival_drift_add(arrival_drift &d, const period_arrival &p)
{
    double fo = 0;
    if (!period_fo_ppm(p, fo))
        return;
    if (d.periods == 0) {
        d.first_fo_ppm = fo;
        d.first_start_ns = p.start_ns;
    }
    d.last_fo_ppm = fo;
    d.last_start_ns = p.start_ns;
    d.periods += 1;
}

bool pcr_dr_ppm_per_hour(const arrival_drift &d, double &ppm_per_hour)
{
    if (d.periods < 2 || d.last_start_ns <= d.first_start_ns)
        return false;
    const double hours = double(d.last_start_ns - d.first_start_ns) / NS_PER_HOUR;
    ppm_per_hour = (d.last_fo_ppm - d.first_fo_ppm) / hours;
    return true;
}
