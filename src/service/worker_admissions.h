// The accepted sockets of one worker that wait for their connection tasks.
//
// The accept loop pushes each socket, registered with the worker already,
// and goes straight back to its queue; the worker starts the connection
// tasks ADMISSIONS_PER_TURN at a time, one turn per handler. Between two
// turns, whatever else the worker has queued runs, the fan-out's batch of
// ticks among it: in a reconnect storm the live sessions' ticks wait behind
// a few openings, not behind thousands, and the accept loop pays for a
// lock and a push per socket instead of a task frame and a wake-up.
//
// push() may be called from any thread; the turns run on the worker's
// executor. Sockets still waiting when the worker's context shuts down are
// closed with the last pending turn.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/tick_bus.h"
#include "server/tick_fanout.h"

namespace ps {

// Connection tasks a worker starts in one turn. Each opening sends about
// one "history" message, tens of microseconds of work, so a turn stays
// well under a millisecond.
inline constexpr std::size_t ADMISSIONS_PER_TURN = 16;

// One worker as the runtime made it. Its executor runs one handler at a
// time (one thread per context), so the sessions pinned to it need no
// strand, and its fan-out, made with it, writes to all of them in one loop.
struct Worker {
  boost::asio::any_io_executor executor;
  std::shared_ptr<TickFanout> fanout;
};
using Workers = std::vector<Worker>;

// The handles that every connection task gets a new copy of.
struct ConnectionHandles {
  HistoryCacheHandle history;
  ReferenceMapHandle references;
  TickSender bus;
  std::shared_ptr<const std::string> entry_code;
};

class WorkerAdmissions : public std::enable_shared_from_this<WorkerAdmissions> {
 public:
  WorkerAdmissions(Worker worker, ConnectionHandles handles);
  WorkerAdmissions(const WorkerAdmissions&) = delete;
  WorkerAdmissions& operator=(const WorkerAdmissions&) = delete;

  const Worker& worker() const { return worker_; }

  // REQUIRES: `socket` is registered with the worker's executor.
  void push(boost::asio::ip::tcp::socket socket);

 private:
  // On the worker: starts up to ADMISSIONS_PER_TURN tasks, and schedules
  // the next turn when sockets are left.
  void admit_turn();

  const Worker worker_;
  const ConnectionHandles handles_;
  std::mutex mutex_;
  std::deque<boost::asio::ip::tcp::socket> waiting_;  // guarded by mutex_
  bool turn_scheduled_ = false;                       // guarded by mutex_
  std::vector<boost::asio::ip::tcp::socket> turn_;    // the worker's own
};

}  // namespace ps
