// Output layer: tscheck --metrics, the figures of the stream so far as a
// Prometheus scrape target exposes them: a counter per check, the input and
// network counters, counters and the info of each PID, the PCR interval
// histogram, and the gauges of the last closed period of --every.
#pragma once

#include "exposition.h"
#include "state.h"

#include <cstddef>

constexpr std::size_t METRICS_OVERFLOW = ~std::size_t(0);

// The per-PID series list the first so many PIDs that carried packets, in
// PID order; the PIDs past them are summed into one series of pid="other".
// A PID only ever moves into "other" (as PIDs below it come), never out,
// so the counters of "other" never fall; and the body stays below
// METRICS_BODY_MAX whatever the input, 8192 PIDs of random bytes included.
constexpr unsigned METRICS_PIDS_LISTED = 512;

// The largest body write_metrics writes, in either format, with every
// figure at its widest (tested in tests/exposition_test.cpp).
constexpr std::size_t METRICS_BODY_MAX = 256 * 1024;

// The exposition, into buf; METRICS_OVERFLOW when it does not fit.
std::size_t write_metrics(const stream_state &s, exposition_format format, char *buf, std::size_t capacity);

// The exposition as a body in parts (exposition.h) from cursor on, for the
// endpoint: one stream is one part, the whole of write_metrics, so a buffer
// of METRICS_BODY_MAX always takes it. Returns the bytes written, or
// METRICS_OVERFLOW with the cursor left where it was.
std::size_t write_metrics_parts(const stream_state &s, exposition_format format, metrics_cursor &cursor,
                                char *buf, std::size_t capacity);

// The feeds of --feeds in one exposition: the same families, each sample
// labelled feed="NAME" first, and tscheck_feed_up of each feed (1 when
// datagrams came in the last 10 s).
std::size_t write_metrics_feeds(const stream_state *const *states, unsigned count, exposition_format format,
                                char *buf, std::size_t capacity);

// Past every feed's key.
constexpr std::uint32_t METRICS_KEY_END = ~std::uint32_t(0);

// The same body in parts from cursor on, for the endpoint: part is a
// family, each part a family's samples of one feed (its HELP and TYPE with
// the first feed's), so a fleet of any size goes out in pieces of
// METRICS_BODY_MAX and its bytes are those of write_metrics_feeds. Each feed
// has a key, rising along states, from 1 to below METRICS_KEY_END, that
// stays its own while the body is written; cursor.item is 0 at a family's
// start, else the key its next feed is at or past. So when the feeds change
// between two pieces (a reload of --feeds), a family in progress goes on
// at the feeds not written yet: none twice, none that stayed skipped.
// Returns the bytes written, or METRICS_OVERFLOW with the cursor left where
// it was.
std::size_t write_metrics_feeds_parts(const stream_state *const *states, const std::uint32_t *keys, unsigned count,
                                      exposition_format format, metrics_cursor &cursor, char *buf,
                                      std::size_t capacity);
