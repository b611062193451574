// The fan-out of live ticks to the sessions of one worker. The runtime makes
// one per worker, where it makes the workers, and hands it with the
// worker's executor to the accept loop, which hands it to every session it
// starts there.
//
// While any session of the worker is live, the fan-out waits on the bus as
// one receiver, takes each batch once, with one reference per tick, and
// offers it to every live session in a plain loop: a tick costs one wake-up
// per worker, not one per session, and each up-to-date session one gather
// write. With no live session it holds no receiver, so it keeps no tick.
//
// REQUIRES: every call runs on the worker's executor, which runs one handler
// at a time, and every session of one fan-out receives from the same bus.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "core/tick_bus.h"

namespace ps {

class ClientSession;  // client_session.h

class TickFanout : public std::enable_shared_from_this<TickFanout> {
 public:
  explicit TickFanout(boost::asio::any_io_executor worker);
  TickFanout(const TickFanout&) = delete;
  TickFanout& operator=(const TickFanout&) = delete;

  // Offers the session every batch from now on; subscribes to the bus of
  // `bus` first when no session is live. REQUIRES: the session has not
  // joined.
  void join(ClientSession& session, const TickSender& bus);
  // REQUIRES: the session has joined. Safe while a batch is being offered.
  void leave(ClientSession& session);

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<TickFanout> keep_alive);
  // Drops the places of sessions that left while a batch was offered.
  void close_gaps();

  const boost::asio::any_io_executor executor_;
  TickReceiver receiver_;  // subscribed while a session is live
  std::vector<ClientSession*> sessions_;
  std::vector<PublishedTickPtr> batch_;  // the batch being offered
  bool running_ = false;                 // run() is spawned and not done
  bool offering_ = false;                // a batch is being offered
  bool gaps_ = false;                    // a session left meanwhile
};

}  // namespace ps
