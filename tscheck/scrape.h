// The top of tscheck, for --metrics: the scrape endpoint as a source on the
// loop that reads the input, so that a scrape never stalls the analysis
// and the analysis never blocks a scrape for longer than one batch of
// input. No threads.
#pragma once

#include "state.h"

// Opens the endpoint at "ADDRESS:PORT" and registers it on the loop, the
// figures of s (nullptr: of every feed of --feeds, feeds.h) rendered for
// each scrape as they stand then; false and a one-line reason.
bool scrape_open(const char *address_port, stream_state *s, char *why, std::size_t why_size);
bool scraping();

void scrape_close();
