#include "server/forward_ticks.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <vector>

namespace ps {

namespace {
constexpr std::uint64_t BATCHES_BEFORE_YIELD = 16;
}  // namespace

boost::asio::awaitable<void> forward_ticks(ClientSession& session) {
  session.subscription = session.bus.subscribe();
  TickReceiver& subscription = session.subscription;
  // Shares the bus's frames: nothing is copied or written per tick here.
  std::vector<PublishedTickPtr> batch;
  std::uint64_t batches = 0;
  while (!session.ended) {
    // Writes mostly complete without suspending, so a session that always
    // finds ticks waiting lets other tasks run now and then.
    if (++batches % BATCHES_BEFORE_YIELD == 0) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    const ReceiveStatus status = co_await subscription.receive(batch, TICKS_PER_WRITE);
    if (status != ReceiveStatus::kTicks) co_return;  // lagged, or the bus is closed
    const auto failed = co_await session.writer.write_ticks(batch);
    batch.clear();
    if (failed) co_return;
  }
}

}  // namespace ps
