// Output layer: tscheck --metrics, the figures of the stream so far as a
// Prometheus scrape target exposes them: a counter per check, the input and
// network counters, counters and the info of each PID, the PCR interval
// histogram, and the gauges of the last closed period of --every.
#pragma once

#include "exposition.h"
#include "state.h"

#include <cstddef>

constexpr std::size_t METRICS_OVERFLOW = ~std::size_t(0);

// The exposition, into buf; METRICS_OVERFLOW when it does not fit.
std::size_t write_metrics(const stream_state &s, exposition_format format, char *buf, std::size_t capacity);
