// Analysis layer, its entry: the ETSI TR 101 290 checks of priority 1 and 2
// and the per-PID figures. A source hands each packet to examine_packet and
// each run of skipped bytes to sync_loss; every offending occurrence goes
// down to the record layer as one event. Nothing here prints.
#pragma once

#include "state.h"

// One whole packet, sync byte included, at its offset in the input. True
// when periods of --every are due: the caller has their lines written, then
// calls packet_release (events.h), before the next packet.
bool examine_packet(stream_state &s, const unsigned char *packet, std::uint64_t offset);

// A run of length bytes that were not a sync byte, from offset on.
void sync_loss(stream_state &s, std::uint64_t offset, std::uint64_t length);

// At the end of the input: a PAT, PMT or PTS that stopped coming more than
// its repetition limit before the end of stream time counts once.
void end_of_stream(stream_state &s);
