#include "server/forward_ticks.h"

#include <vector>

namespace ps {

boost::asio::awaitable<void> forward_ticks(ClientSession& session) {
  TickReceiver& subscription = session.subscription.emplace(session.bus.subscribe());
  // Shares the bus's frames: nothing is copied or written per tick here.
  std::vector<PublishedTickPtr> batch;
  for (;;) {
    const ReceiveStatus status = co_await subscription.receive(batch, TICKS_PER_WRITE);
    if (status != ReceiveStatus::kTicks) co_return;  // lagged, or the bus is closed
    const auto failed = co_await session.writer.write_ticks(batch);
    batch.clear();
    if (failed) co_return;
  }
}

}  // namespace ps
