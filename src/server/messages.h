// The wire form of every message the service sends: compact JSON written by
// hand, byte-exact (member order, escapes, number forms). None of the writers
// can fail. Each appends to `out`, which grows as needed; a number needs no
// storage beyond a 24-character scratch area. Pure functions: any thread.
//
// Symbols are objects' keys in the envelopes; their order follows the maps'
// iteration order, which is not defined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/tick.h"

namespace ps {

void write_json_string(std::string_view text, std::string& out);
// Shortest round-trip form; "null" for NaN and infinities; 0.0 and -0.0.
void write_json_number(double value, std::string& out);
void write_json_unsigned(std::uint64_t value, std::string& out);

// {"s":...,"t":...,"b":...,"a":...,"p":...}
std::string tick_to_json(const Tick& tick);
void append_tick_json(const Tick& tick, std::string& out);

using SnapshotMap = std::unordered_map<std::string, Tick>;

// {"type":"history","data":{symbol:[closes...],...}}; a null list is
// written as an empty one.
std::string history_envelope_to_json(const HistoryMap& history);
// {"type":"snapshot","data":{symbol:tick,...}}
std::string snapshot_envelope_to_json(const SnapshotMap& snapshot);

// The snapshot of a history state: for each symbol with at least one close,
// a tick of time 0 whose bid and ask are the last close and whose percent
// change is that close's against `references`. REQUIRES: the caller holds
// the read lock of `references`.
SnapshotMap snapshot_of(const HistoryMap& history, const ReferenceMap& references);

}  // namespace ps
