// The fan-out of live ticks to the sessions of one executor (one worker
// thread of the service). It waits on the bus as one receiver, takes each
// batch once, with one reference per tick, and offers it to every feed that
// joined, in a plain loop: a tick costs one wake-up per worker, not one per
// session, and each up-to-date session one gather write.
//
// A fan-out exists while a feed of its executor and bus has joined; the
// first feed makes it and the last one to leave ends it.
//
// Thread-safe: `of` may be called from any thread. Everything else, and
// every feed of a fan-out, runs on the fan-out's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/tick_bus.h"

namespace ps {

class TickFeed;  // tick_feed.h

class TickFanout : public std::enable_shared_from_this<TickFanout> {
 public:
  // The fan-out of `executor` for the bus of `bus`, made when there is
  // none yet.
  static std::shared_ptr<TickFanout> of(const boost::asio::any_io_executor& executor,
                                        const TickSender& bus);

  TickFanout(boost::asio::any_io_executor executor, TickReceiver receiver);
  TickFanout(const TickFanout&) = delete;
  TickFanout& operator=(const TickFanout&) = delete;

  // REQUIRES: on the fan-out's executor; the feed is subscribed to its bus
  // and has not joined.
  void join(TickFeed& feed);
  // REQUIRES: on the fan-out's executor; the feed has joined.
  void leave(TickFeed& feed);

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<TickFanout> keep_alive);

  const boost::asio::any_io_executor executor_;
  TickReceiver receiver_;
  std::vector<TickFeed*> feeds_;
  std::vector<PublishedTickPtr> batch_;  // the batch being offered
  bool running_ = false;                 // run() is spawned and not done
};

}  // namespace ps
