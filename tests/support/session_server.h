// An in-process server for tests of client sessions, shaped like the
// service: an acceptor on a loopback port, on a context of its own, hands
// the connections in turn to N workers (one io_context and one thread each,
// each with its own fan-out) and starts serve_connection_with_send_timeout
// there, with a real tick bus, history cache and reference map. It
// remembers each accepted socket, so that a test can read the server end's
// options and see when it is released; a session has ended once the server
// has let go of its socket.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async_rw_lock.h"
#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/settings.h"
#include "core/tick.h"
#include "core/tick_bus.h"
#include "server/session.h"
#include "server/tick_fanout.h"

namespace ps::test {

inline constexpr char kSessionCode[] = "SESSION_TEST_CODE_0123456789";  // 28 characters
// The target of an admitted client.
inline const std::string kSessionTarget = std::string("/?code=") + kSessionCode;

// A EURUSD tick at time `t`.
Tick live_tick(std::uint64_t t);

struct SessionServerOptions {
  std::chrono::milliseconds send_timeout = TICK_SEND_TIMEOUT;
  int workers = 2;               // single-thread workers, taken in turn
  int send_buffer_bytes = 0;     // SO_SNDBUF of accepted sockets when above 0
  int receive_buffer_bytes = 0;  // SO_RCVBUF of accepted sockets when above 0
  // Without the bus's idle receiver a send is refused once no session holds
  // a subscription: that is how a test sees a subscription dropped.
  bool drop_idle_receiver = false;
};

// The server's end of one admitted connection.
struct AcceptedSocket {
  int fd = -1;
  ino_t inode = 0;  // survives the number being reused after a close
};

class SessionServer {
 public:
  SessionServer();
  // Stops the contexts: sessions still running are dropped where they wait,
  // as when the service's runtime shuts down.
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // Listens on 127.0.0.1 and starts the threads. Once.
  void start(SessionServerOptions options = {});
  std::uint16_t port() const { return port_; }
  TickSender& bus() { return bus_.sender; }

  // The reference prices of the snapshot. REQUIRES: before start().
  void set_references(ReferencePrices prices);
  // Cache entries are set before or between sessions; a held write lock
  // keeps new sessions waiting for their history.
  void set_history(const std::string& symbol, Closes closes);
  AsyncRwLock::WriteGuard hold_history();
  // The cache's entries as a session copies them now.
  HistoryMap history_entries();

  // Keeps every worker busy for `duration`, as other sessions' work would;
  // returns once each has begun. REQUIRES: after start().
  void occupy_workers(std::chrono::milliseconds duration);
  // Queues `handler` on worker `index` like any other handler of its
  // sessions. REQUIRES: after start().
  void post_to_worker(std::size_t index, std::function<void()> handler);

  // The server end of the connection accepted `index`-th, once accepted.
  std::optional<AcceptedSocket> accepted(std::size_t index);
  // Whether this process still holds a descriptor of the socket.
  static bool is_open(const AcceptedSocket& socket);
  // Waits until the server end of connection `index` is released.
  bool released_within(std::size_t index, std::chrono::steady_clock::duration timeout);

  // The sessions whose socket the server has let go of, the refused ones
  // included.
  int sessions_ended();
  // Waits until `count` sessions have ended on the server's side.
  bool wait_for_sessions_ended(int count, std::chrono::steady_clock::duration timeout);

 private:
  boost::asio::awaitable<void> accept_loop(SessionServerOptions options);

  struct Worker {
    boost::asio::io_context context{1};
    std::shared_ptr<TickFanout> fanout;
  };

  // Destroyed last: the accept in flight on accepting_ holds a socket of a
  // worker's context, and the sessions hold handles of their own.
  std::vector<std::unique_ptr<Worker>> workers_;
  boost::asio::io_context accepting_{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  HistoryCacheHandle history_;
  ReferenceMapHandle references_;
  TickBusHandles bus_;
  std::mutex mutex_;
  std::vector<AcceptedSocket> accepted_;
};

}  // namespace ps::test
