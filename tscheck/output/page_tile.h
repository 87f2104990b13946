// Output layer, for the pages: what a tile says of a stream, and how tiles
// rank. The "last period" is the last closed period of --every when one
// has closed, else the last PAGE_RECENT_SECONDS of the stream.
#pragma once

#include "page.h"
#include "page_html.h"
#include "state.h"

enum tile_status : std::uint8_t {
    TILE_SILENT,  // a live stream without datagrams for FEED_UP_NS or more
    TILE_FAULTS,  // events in the last period, or an absence ongoing now
    TILE_OK,
};

struct tile_facts {
    tile_status status;
    std::uint64_t counts[CHECK_COUNT];  // in the last period
    std::uint64_t by_priority[3];       // the same by priority, the --ignore'd checks left out
    std::uint32_t ongoing;              // checks with an absence open now, bit c for check c
    unsigned ongoing_counted;           // of them, those not ignored
    bool bitrate_known;
    double bitrate_bps;                 // TS bytes of the last period over its length
    bool whole_run;                     // the last period is the run so far
    char period[48];                    // "last 60 s", "period to 21:30:02 UTC (10 s)"
};

void tile_facts_of(const stream_state &s, std::int64_t realtime_now_ns, tile_facts &f);

// Worst first: silent (among them by name), then more priority 1 events in
// the last period, then 2, then 3, then more absences ongoing; ties by name.
// < 0 when a goes first.
int tile_order(const tile_facts &a, const char *a_name, const tile_facts &b, const char *b_name);

// "SILENT", "FAULTS", "OK".
const char *tile_status_word(tile_status status);

// A tile: a link to the feed's page (link) or, on that page, its head.
void write_tile(page_out &o, const page_feed &feed, const tile_facts &f, bool link);

// The style of every page, inline.
void write_page_style(page_out &o);
