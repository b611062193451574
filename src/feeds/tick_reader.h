// The live tick reader: polls the ring's write counter every TICK_POLL_MS
// and publishes each new slot as a Tick, with its percent change against the
// day's reference, on the tick bus. Never returns; reports nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/reference_map.h"
#include "core/settings.h"
#include "core/tick_bus.h"
#include "feeds/tick_ring.h"

namespace ps {

boost::asio::awaitable<void> run_tick_reader(
    TickRingHandle ring, ReferenceMapHandle references, TickSender bus,
    std::chrono::milliseconds poll_pause = std::chrono::milliseconds(TICK_POLL_MS));

// The 8 symbol bytes of a slot as UTF-8 (U+FFFD per maximal ill-formed
// subpart), with NULs trimmed at both ends only.
std::string decode_slot_symbol(const unsigned char* bytes /* 8 bytes */);

}  // namespace ps
