// Analysis layer: see figures.h.
#include "figures.h"

#include "arrival.h"
#include "network.h"

#include <ctime>

void settle_figures(stream_state &s)
{
    derived_figures &d = s.figures;
    const network_state &n = s.network;
    d.arrival_usable = s.arrival.source != ARRIVAL_NONE && !arrival_unusable(s.arrival);
    d.iat_known = n.iat.samples != 0;
    d.iat = iat_ms(n);
    d.rtp_lost = rtp_lost(n);
    d.rtp_jitter_ms_max = rtp_jitter_ms_max(n);
    d.df_known = n.mdi.df_intervals != 0;
    d.df = df_ms(n);
    for (unsigned c = 0; c < MAX_CLOCKS; ++c) {
        d.fo_known[c] = pcr_fo_ppm(s.pcr_arrivals[c], d.fo_ppm[c]);
        d.oj_known[c] = pcr_oj_ms(s.pcr_arrivals[c], d.oj_min_ms[c], d.oj_max_ms[c]);
    }
    d.dr_known = s.periods.enabled && pcr_dr_ppm_per_hour(s.drift, d.dr_ppm_per_hour);
}

void settle_period_figures(stream_state &s)
{
    derived_figures &d = s.figures;
    d.arrival_usable = s.arrival.source != ARRIVAL_NONE && !arrival_unusable(s.arrival);
    d.period_fo_known = s.period_arrival_started && period_fo_ppm(s.period_arrivals, d.period_fo_ppm);
}

void period_figures_closed(stream_state &s)
{
    closed_period &c = s.last_period;
    c.known = true;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    c.end_wall_ns = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    c.df_known = s.network.mdi.period_df_known;
    c.df_ms_max = s.network.mdi.period_df_ms_max;
    s.network.mdi.period_df_known = false;
    c.fo_known = s.figures.period_fo_known;
    c.fo_ppm = s.figures.period_fo_ppm;
    c.pid_count = s.period_pts_count;
    for (unsigned i = 0; i < s.period_pts_count; ++i) {
        c.pids[i] = s.period_pts[i].pid;
        c.pts_pcr_min_ms[i] = s.period_pts[i].ticks.min / double(TICKS_PER_MS);
        c.pts_pcr_max_ms[i] = s.period_pts[i].ticks.max / double(TICKS_PER_MS);
    }
    s.period_pts_count = 0;
    s.period_drops_from = s.receive_drops;
    if (!s.period_arrival_started)
        return;
    arrival_drift_add(s.drift, s.period_arrivals);
    period_arrival_start(s.period_arrivals, s.packet_arrival_ns, s.periods.length);
    // The PCR that closed the period opens the next one too: each period's
    // fit spans it from end to end, not a PCR interval short of it.
    if (s.reference_clock >= 0 && s.packet_arrival_known) {
        const clock_state &c = s.clocks[s.reference_clock];
        const pid_state &p = s.pids[c.pcr_pid];
        if (c.have_pcr && p.pcr_count && p.pcr_offset[1] == c.last_offset)
            period_arrival_add(s.period_arrivals, p.pcr[1], p.pcr_discontinuity[1], s.packet_arrival_ns,
                               s.arrival.breaks);
    }
}
