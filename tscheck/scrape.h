// The top of tscheck, for --metrics: the scrape endpoint served from the
// same poll loop that reads the input, so that a scrape never stalls the
// analysis and the analysis never blocks a scrape for longer than one
// batch of input. No threads.
#pragma once

#include "state.h"

#include <poll.h>

// Opens the endpoint at "ADDRESS:PORT"; false and a one-line reason.
bool scrape_open(const char *address_port, char *why, std::size_t why_size);
bool scraping();

// The endpoint's descriptors, for a poll beside the input's; returns how
// many were put in fds (at most SCRAPE_POLLFDS_MAX).
unsigned scrape_pollfds(pollfd *fds, unsigned capacity);
constexpr unsigned SCRAPE_POLLFDS_MAX = 129;

// How long a poll may wait for the endpoint's sake (-1: as long as it likes).
int scrape_timeout_ms();

// After that poll: accepts, reads and answers, the figures rendered as
// they stand now.
void scrape_serve(stream_state &s, const pollfd *fds, unsigned count);

// Waits up to timeout_ms (-1: without end) for fd to have input, serving
// scrapes meanwhile; true when it has input (or an error or hang-up).
bool wait_for_input(stream_state &s, int fd, int timeout_ms);

void scrape_close();
