// Analysis layer: see figures.h.
#include "figures.h"

#include "arrival.h"
#include "network.h"
#include "periods.h"

// Overwrites s.figures from the running sums, pairing figures that may not exist yet with a flag
// to test before the value is read.
void settle_figures(stream_state &s)
{
    derived_figures &d = s.figures;
    const network_state &n = s.network;
    d.arrival_usable = s.arrival.source != ARRIVAL_NONE && !arrival_unusable(s.arrival);
    d.iat_known = n.iat.samples != 0;
    d.iat = iat_ms(n);
    d.rtp_lost = rtp_lost(n);
    d.rtp_jitter_ms_max = rtp_jitter_ms_max(n);
    // Whole intervals without TS packets count in mdi.intervals but give no DF; df is then all
    // zeros, not a measured 0 ms.
    d.df_known = n.mdi.df_intervals != 0;
    d.df = df_ms(n);
    for (unsigned c = 0; c < MAX_CLOCKS; ++c) {
        d.fo_known[c] = pcr_fo_ppm(s.pcr_arrivals[c], d.fo_ppm[c]);
        d.oj_known[c] = pcr_oj_ms(s.pcr_arrivals[c], d.oj_min_ms[c], d.oj_max_ms[c]);
    }
    d.dr_known = periods_drift(s, d.dr_ppm_per_hour);
}
