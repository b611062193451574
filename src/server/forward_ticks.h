// The last phase of a client session: every tick published on the bus after
// the "snapshot" message goes to the client as its own text frame, in the
// order published. Runs in the session's task, on its strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "server/client_session.h"

namespace ps {

// Most waiting ticks taken from the bus for one gather write; the system
// writes at most this many buffers in one call anyway.
inline constexpr std::size_t TICKS_PER_WRITE = 64;

// Subscribes at once, then forwards ticks until the session must end: it has
// lagged, the bus is closed, or a send failed. The subscription is left in
// `session` for the exit path to release.
boost::asio::awaitable<void> forward_ticks(ClientSession& session);

}  // namespace ps
