// Waiting for a new session's subscription to the live ticks, against the
// service process: after "history" and "snapshot" the session subscribes,
// but a client cannot see when. Ticks written through the ring until one
// arrives show it, as publishing until one is received does in-process.
//
// One test thread drives the writer and the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "support/ring_writer.h"
#include "support/ws_client.h"

namespace ps::test {

// Writes one tick of `symbol` at a time, timed `first_time` and on, until
// `client` receives one; then takes the ticks written after it, so that the
// next message is the next tick written. False when none arrives within
// `timeout` or a later one is missing.
bool write_until_subscribed(RingWriter& ring, WsClient& client, std::string_view symbol,
                            std::uint64_t first_time,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ps::test
