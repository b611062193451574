// The last phase of a client session: every tick published on the bus after
// the "snapshot" message goes to the client as its own text frame, in the
// order published. The writing is done by the session's feed, which the
// fan-out of the session's executor offers every batch of ticks; the phase
// itself only waits for the feed to end. Runs in the session's task, on its
// executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/client_session.h"

namespace ps {

// Subscribes at once, then returns once the session must end: it has lagged,
// the bus is closed, a send failed, or the client ended the session. The
// feed is left in `session` for the exit path to release.
boost::asio::awaitable<void> forward_ticks(ClientSession& session);

}  // namespace ps
