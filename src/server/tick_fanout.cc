#include "server/tick_fanout.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <utility>

#include "core/settings.h"
#include "server/tick_feed.h"

namespace ps {

namespace asio = boost::asio;

namespace {

// The fan-outs that exist, by bus. An entry holds no executor of its own: a
// strand's handle must not outlive the context it belongs to, and a fan-out
// goes with the tasks of its context.
struct Known {
  const void* bus;
  std::weak_ptr<TickFanout> fanout;
};

std::mutex g_known_mutex;
std::vector<Known>& known() {
  static auto* entries = new std::vector<Known>();  // never destroyed: tasks may outlive main
  return *entries;
}

}  // namespace

std::shared_ptr<TickFanout> TickFanout::of(const asio::any_io_executor& executor,
                                           const TickSender& bus) {
  std::lock_guard<std::mutex> hold(g_known_mutex);
  std::vector<Known>& entries = known();
  std::erase_if(entries, [](const Known& entry) { return entry.fanout.expired(); });
  for (const Known& entry : entries) {
    if (entry.bus != bus.bus()) continue;
    if (auto fanout = entry.fanout.lock(); fanout && fanout->executor_ == executor) return fanout;
  }
  auto fanout = std::make_shared<TickFanout>(executor, bus.subscribe());
  entries.push_back(Known{bus.bus(), fanout});
  return fanout;
}

TickFanout::TickFanout(asio::any_io_executor executor, TickReceiver receiver)
    : executor_(std::move(executor)), receiver_(std::move(receiver)) {}

void TickFanout::join(TickFeed& feed) {
  feed.place_ = feeds_.size();
  feeds_.push_back(&feed);
  if (running_) return;
  // Spawned once a feed has joined: the task may start right here.
  running_ = true;
  asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
}

void TickFanout::leave(TickFeed& feed) {
  TickFeed* last = feeds_.back();
  feeds_[feed.place_] = last;
  last->place_ = feed.place_;
  feeds_.pop_back();
  // Nobody to offer ticks to: the wait ends, and with it the task.
  if (feeds_.empty()) receiver_.interrupt();
}

// The parameter keeps the fan-out alive while the task runs.
asio::awaitable<void> TickFanout::run(std::shared_ptr<TickFanout>) {
  while (!feeds_.empty()) {
    const std::uint64_t first = receiver_.position();
    const ReceiveStatus status = co_await receiver_.receive(batch_, TICK_BUS_CAPACITY);
    if (status == ReceiveStatus::kClosed) {
      for (TickFeed* feed : feeds_) feed->end();
      break;
    }
    if (status != ReceiveStatus::kTicks) continue;  // a feed that lagged too finds out itself
    // Ending a feed only wakes its task: no feed leaves inside this loop.
    for (TickFeed* feed : feeds_) feed->deliver(batch_, first);
    batch_.clear();
  }
  batch_.clear();
  running_ = false;
}

}  // namespace ps
