/*
 * Runs the service's session code in process. start() binds a loopback acceptor on port 0, creates
 * the workers, each an io_context with its own TickFanout, and runs the accept loop and each
 * worker on a thread of its own. The accept loop hands sockets to the workers in turn, records
 * each one's fd and inode under mutex_, and spawns the session on that worker. Helpers run
 * history-cache coroutines on a throwaway io_context, and a session counts as ended once its
 * socket's inode is gone from /proc/self/fd.
 */
#include "support/session_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <latch>
#include <memory>
#include <system_error>
#include <utility>

#include "server/frame.h"
#include "server/messages.h"
#include "server/session.h"

namespace ps::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Tick live_tick(std::uint64_t t) { return Tick{"EURUSD", t, 1.1, 1.2, 0.5}; }

SessionServer::SessionServer()
    : history_(std::make_shared<HistoryCache>()),
      references_(std::make_shared<ReferenceMap>(ReferencePrices{})),
      bus_(make_tick_bus(TICK_BUS_CAPACITY,
                         [](const Tick& tick) { return text_frame(tick_to_json(tick)); })) {}

SessionServer::~SessionServer() {
  // Stopping makes each run() return so the joins below can finish; handlers still queued are not
  // run.
  accepting_.stop();
  for (auto& worker : workers_) worker->context.stop();
  for (auto& thread : threads_) thread.join();
  // Then the accepting context goes, and the workers' contexts, with the
  // sessions and fan-outs, after it.
}

void SessionServer::start(SessionServerOptions options) {
  if (options.drop_idle_receiver) bus_.idle_receiver = TickReceiver();
  acceptor_.emplace(accepting_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  // std::max turns a workers value of 0 or below into one worker, which the accept loop's modulo
  // needs.
  for (int i = 0; i < std::max(1, options.workers); ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->fanout = std::make_shared<TickFanout>(workers_.back()->context.get_executor());
  }
  asio::co_spawn(accepting_, accept_loop(options), asio::detached);
  threads_.emplace_back([this] { accepting_.run(); });
  for (auto& worker : workers_) {
    threads_.emplace_back([context = &worker->context] {
      // Sessions come and go: the context runs until it is stopped.
      auto work = asio::make_work_guard(*context);
      context->run();
    });
  }
}

asio::awaitable<void> SessionServer::accept_loop(SessionServerOptions options) {
  auto code = std::make_shared<const std::string>(kSessionCode);
  // Turn cycles over the workers: with 2 workers, connections 0, 2 and 4 go to worker 0, and 1 and
  // 3 go to worker 1.
  for (std::size_t turn = 0;; turn = (turn + 1) % workers_.size()) {
    Worker& worker = *workers_[turn];
    auto [ec, socket] =
        co_await acceptor_->async_accept(worker.context, asio::as_tuple(asio::use_awaitable));
    // Any accept error ends the loop, so no further connection is taken.
    if (ec) co_return;
    if (options.send_buffer_bytes > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(options.send_buffer_bytes), ec);
    }
    if (options.receive_buffer_bytes > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes), ec);
    }
    // The inode is read while this loop still owns the socket, and it stays a valid key after the
    // fd number is reused.
    struct stat status {};
    ::fstat(socket.native_handle(), &status);
    {
      std::lock_guard lock(mutex_);
      accepted_.push_back({socket.native_handle(), status.st_ino});
    }
    asio::co_spawn(
        worker.context,
        serve_connection_with_send_timeout(std::move(socket), history_, references_, bus_.sender,
                                           worker.fanout, code, options.send_timeout),
        asio::detached);
  }
}

void SessionServer::set_references(ReferencePrices prices) {
  references_ = std::make_shared<ReferenceMap>(std::move(prices));
}

void SessionServer::set_history(const std::string& symbol, Closes closes) {
  // The write lock keeps sessions from reading the entry while it changes.
  auto guard = hold_history();
  history_->set_entry(symbol, std::move(closes));
}

AsyncRwLock::WriteGuard SessionServer::hold_history() {
  // A local io_context runs the lock coroutine to completion on this thread; get() then hands the
  // held guard to the caller or rethrows its exception.
  asio::io_context local;
  auto guard = asio::co_spawn(local, history_->lock().write(), asio::use_future);
  local.run();
  return guard.get();
}

void SessionServer::occupy_workers(std::chrono::milliseconds duration) {
  // The latch reaches zero once each worker has begun its sleep, so the call returns while all are
  // still busy.
  std::latch busy(static_cast<std::ptrdiff_t>(workers_.size()));
  for (auto& worker : workers_) {
    asio::post(worker->context, [&busy, duration] {
      busy.count_down();
      std::this_thread::sleep_for(duration);
    });
  }
  busy.wait();
}

void SessionServer::post_to_worker(std::size_t index, std::function<void()> handler) {
  asio::post(workers_.at(index)->context, std::move(handler));
}

HistoryMap SessionServer::history_entries() {
  asio::io_context local;
  auto entries = asio::co_spawn(local, history_->copy(), asio::use_future);
  local.run();
  return entries.get();
}

std::optional<AcceptedSocket> SessionServer::accepted(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= accepted_.size()) return std::nullopt;
  return accepted_[index];
}

bool SessionServer::is_open(const AcceptedSocket& socket) {
  const std::string wanted = "socket:[" + std::to_string(socket.inode) + "]";
  std::error_code ec;
  // Error codes keep a vanished entry or unreadable link from throwing; such entries just fail to
  // match.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string() == wanted) return true;
  }
  return false;
}

bool SessionServer::released_within(std::size_t index, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::optional<AcceptedSocket> socket = accepted(index);
  if (!socket) return false;
  while (is_open(*socket)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int SessionServer::sessions_ended() {
  std::vector<AcceptedSocket> sockets;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and scanned without it, so the accept loop is not held up by /proc
    // reads.
    sockets = accepted_;
  }
  int ended = 0;
  for (const AcceptedSocket& socket : sockets) ended += is_open(socket) ? 0 : 1;
  return ended;
}

bool SessionServer::wait_for_sessions_ended(int count, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (sessions_ended() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ps::test
