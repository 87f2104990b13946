// What the tests share of talking to tscheck's endpoint on loopback.
#pragma once

#include <cstdint>
#include <string>

// Sends request to 127.0.0.1:port as it is written, then reads until the
// server closes or 5 s pass without a byte. Returns what came back, head
// and body; empty when nobody listens.
std::string http_exchange(std::uint16_t port, const std::string &request);
