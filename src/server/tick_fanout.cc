#include "server/tick_fanout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/settings.h"
#include "server/client_session.h"

namespace ps {

namespace asio = boost::asio;

TickFanout::TickFanout(asio::any_io_executor worker) : executor_(std::move(worker)) {}

void TickFanout::join(ClientSession& session, const TickSender& bus) {
  session.fanout_place_ = sessions_.size();
  sessions_.push_back(&session);
  if (running_) return;
  receiver_ = bus.subscribe();
  // Spawned once a session has joined: the task may start right here.
  running_ = true;
  asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
}

void TickFanout::leave(ClientSession& session) {
  const std::size_t place = session.fanout_place_;
  session.fanout_place_ = ClientSession::kNotJoined;
  if (offering_) {
    // The loop that offers a batch walks this list: its place stays, empty.
    sessions_[place] = nullptr;
    gaps_ = true;
    return;
  }
  ClientSession* last = sessions_.back();
  sessions_[place] = last;
  last->fanout_place_ = place;
  sessions_.pop_back();
  // Nobody to offer ticks to: the wait ends, and with it the task.
  if (sessions_.empty()) receiver_.interrupt();
}

void TickFanout::close_gaps() {
  gaps_ = false;
  std::size_t kept = 0;
  for (ClientSession* session : sessions_) {
    if (session == nullptr) continue;
    session->fanout_place_ = kept;
    sessions_[kept++] = session;
  }
  sessions_.resize(kept);
}

// The parameter keeps the fan-out alive while the task runs.
asio::awaitable<void> TickFanout::run(std::shared_ptr<TickFanout>) {
  while (!sessions_.empty()) {
    const std::uint64_t first = receiver_.position();
    const ReceiveStatus status = co_await receiver_.receive(batch_, TICK_BUS_CAPACITY);
    if (status == ReceiveStatus::kClosed) {
      offering_ = true;
      for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (sessions_[i] != nullptr) sessions_[i]->end();
      }
      offering_ = false;
      close_gaps();
      break;
    }
    // A lag report moved the receiver on; a session that lagged too finds
    // out from its own subscription. An interrupted wait finds the list
    // empty, or a session that joined meanwhile.
    if (status != ReceiveStatus::kTicks) continue;
    offering_ = true;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      if (sessions_[i] != nullptr) sessions_[i]->offer(batch_, first);
    }
    offering_ = false;
    if (gaps_) close_gaps();
    batch_.clear();
  }
  batch_.clear();
  receiver_ = TickReceiver();
  running_ = false;
}

}  // namespace ps
