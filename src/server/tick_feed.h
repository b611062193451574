// The live tick side of one client session: its subscription to the bus,
// its place in the fan-out of its executor, and the catching up of a
// session whose socket was full.
//
// The fan-out offers each batch it took from the bus to every feed of its
// executor; a feed that is up to date and whose writer is free writes the
// frames it has not had at once (SessionWriter::write_ticks_now). A feed
// whose socket took only part goes on by itself once that write is done,
// with the ticks it missed meanwhile taken from the bus, and rejoins the
// batches when it has caught up. More than the bus's capacity of unread
// ticks, a failed write, or the bus closing ends the feed.
//
// REQUIRES: every call runs on `executor`, the session's own, on which the
// session's writer runs too (an executor that runs one handler at a time).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/tick_bus.h"
#include "server/session_writer.h"

namespace ps {

class TickFanout;  // tick_fanout.h

class TickFeed {
 public:
  TickFeed(SessionWriter& writer, boost::asio::any_io_executor executor);
  TickFeed(const TickFeed&) = delete;
  TickFeed& operator=(const TickFeed&) = delete;
  ~TickFeed();

  // Subscribes to the bus of `bus` (every tick sent from now on) and joins
  // the fan-out of this feed's executor. At most once.
  void start(const TickSender& bus);
  // Returns once the feed has ended and no write of it is in flight.
  boost::asio::awaitable<void> wait_finished();
  // Leaves the fan-out and drops the subscription (the session is ending).
  void release();

  // Ends the feed: it writes nothing more. Wakes wait_finished.
  void end();
  bool ended() const { return ended_; }

  // For the fan-out: the batch of ticks numbered `first` on, taken from the
  // bus once for every feed of the executor.
  void deliver(const std::vector<PublishedTickPtr>& batch, std::uint64_t first);

 private:
  friend class TickFanout;
  // Writes the unread ticks from the bus until none is left, the socket is
  // full (then drain() goes on) or the feed ends.
  void catch_up();
  // After a write was held: applies the result of write_ticks_now.
  bool on_write(SessionWriter::TickWrite result);
  boost::asio::awaitable<void> drain();

  SessionWriter& writer_;
  boost::asio::any_io_executor executor_;
  TickReceiver subscription_;
  std::shared_ptr<TickFanout> fanout_;
  std::size_t place_ = 0;  // in the fan-out's list, while joined
  // Never expires; cancelled to wake wait_finished.
  boost::asio::steady_timer finished_;
  bool ended_ = false;
  bool draining_ = false;  // drain() runs
};

}  // namespace ps
