/*
 * Starts the session's feed on its bus, then awaits its end.
 */
#include "server/forward_ticks.h"

namespace ps {

boost::asio::awaitable<void> forward_ticks(ClientSession& session) {
  session.feed.start(session.bus);
  co_await session.feed.wait_finished();
}

}  // namespace ps
