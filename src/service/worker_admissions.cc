#include "service/worker_admissions.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "server/session.h"

namespace ps {
namespace asio = boost::asio;
using asio::ip::tcp;

WorkerAdmissions::WorkerAdmissions(Worker worker, ConnectionHandles handles)
    : worker_(std::move(worker)), handles_(std::move(handles)) {}

void WorkerAdmissions::push(tcp::socket socket) {
  bool schedule = false;
  {
    std::lock_guard held(mutex_);
    waiting_.push_back(std::move(socket));
    schedule = !turn_scheduled_;
    turn_scheduled_ = true;
  }
  // One post per run of sockets, not per socket.
  if (schedule) asio::post(worker_.executor, [self = shared_from_this()] { self->admit_turn(); });
}

void WorkerAdmissions::admit_turn() {
  bool more = false;
  {
    std::lock_guard held(mutex_);
    const std::size_t count = std::min(waiting_.size(), ADMISSIONS_PER_TURN);
    for (std::size_t i = 0; i < count; ++i) {
      turn_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    more = !waiting_.empty();
    turn_scheduled_ = more;
  }
  for (tcp::socket& socket : turn_) {
    asio::co_spawn(worker_.executor,
                   serve_connection(std::move(socket), handles_.history, handles_.references,
                                    handles_.bus, worker_.fanout, handles_.entry_code),
                   asio::detached);
  }
  turn_.clear();
  // The tasks ran up to their first wait inside co_spawn; the next turn
  // comes behind whatever was queued meanwhile, the fan-out's batch among it.
  if (more) asio::post(worker_.executor, [self = shared_from_this()] { self->admit_turn(); });
}

}  // namespace ps
