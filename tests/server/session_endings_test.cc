// How client sessions end, seen from the server's side of each connection:
// an acceptor in the test hands each connection to serve_connection on a
// strand of a multi-threaded io_context, with a real tick bus and cache, and
// remembers each accepted socket, so that a test can read that socket's
// options and see when its descriptor is released. A Beast client plays the
// browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/tick_bus.h"
#include "server/frame.h"
#include "server/messages.h"
#include "server/session.h"
#include "support/ws_client.h"

namespace ps {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::WsClient;
using test::WsClientOptions;

constexpr char kCode[] = "SESSION_TEST_CODE_0123456789";  // 28 characters
const std::string kTarget = std::string("/?code=") + kCode;
// Generous for a loaded machine; a session that waits for a tick that never
// comes would never be released at all.
constexpr auto kPromptly = 5s;

Tick live_tick(std::uint64_t t) { return Tick{"EURUSD", t, 1.1, 1.2, 0.5}; }

// The server's end of one admitted connection.
struct ServerSocket {
  int fd = -1;
  ino_t inode = 0;  // survives the number being reused after a close
};

class SessionEndingsTest : public ::testing::Test {
 protected:
  SessionEndingsTest()
      : references_(std::make_shared<ReferenceMap>(ReferencePrices{})),
        bus_(make_tick_bus(TICK_BUS_CAPACITY,
                           [](const Tick& tick) { return text_frame(tick_to_json(tick)); })) {
    // Without the idle receiver a send is refused once no session holds a
    // subscription: that is how a test sees the subscription dropped.
    bus_.idle_receiver = TickReceiver();
  }

  ~SessionEndingsTest() override {
    stop_ticks();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // `send_buffer_bytes`: SO_SNDBUF of accepted sockets when above 0.
  void start(int send_buffer_bytes = 0) {
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(send_buffer_bytes), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  asio::awaitable<void> accept_loop(int send_buffer_bytes) {
    auto code = std::make_shared<const std::string>(kCode);
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (send_buffer_bytes > 0) {
        socket.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes), ec);
      }
      struct stat status {};
      ::fstat(socket.native_handle(), &status);
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back({socket.native_handle(), status.st_ino});
      }
      asio::co_spawn(asio::make_strand(io_),
                     serve_connection(std::move(socket), history_, references_, bus_.sender, code),
                     asio::detached);
    }
  }

  std::optional<ServerSocket> accepted(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= accepted_.size()) return std::nullopt;
    return accepted_[index];
  }

  // Whether this process still holds a descriptor of the socket.
  static bool is_open(const ServerSocket& socket) {
    const std::string wanted = "socket:[" + std::to_string(socket.inode) + "]";
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path(), link_ec).string() == wanted) return true;
    }
    return false;
  }

  // Waits until the server's socket of connection `index` is released.
  bool released_within(std::size_t index, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::optional<ServerSocket> socket = accepted(index);
    if (!socket) return false;
    while (is_open(*socket)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Waits until the bus refuses a send: no receiver is left. The worker's
  // fan-out lets go of its receiver one handler after its last session left.
  bool sends_refused_within(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (bus_.sender.send(live_tick(1))) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void set_history(const std::string& symbol, Closes closes) {
    asio::io_context local;
    auto guard = asio::co_spawn(local, history_->lock().write(), asio::use_future);
    local.run();
    auto held = guard.get();
    history_->set_entry(symbol, std::move(closes));
  }

  void open(WsClient& client) {
    ASSERT_TRUE(client.connect(port_, kTarget));
    ASSERT_TRUE(client.next_message() && client.next_message()) << client.end_error().message();
  }

  // Publishes a tick every few hundred microseconds until stop_ticks().
  void start_ticks() {
    ticking_ = true;
    publisher_ = std::thread([this] {
      for (std::uint64_t t = 1; ticking_; ++t) {
        bus_.sender.send(live_tick(t));
        std::this_thread::sleep_for(200us);
      }
    });
  }

  void stop_ticks() {
    ticking_ = false;
    if (publisher_.joinable()) publisher_.join();
  }

  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  HistoryCacheHandle history_ = std::make_shared<HistoryCache>();
  ReferenceMapHandle references_;
  TickBusHandles bus_;
  std::mutex mutex_;
  std::vector<ServerSocket> accepted_;
  std::atomic<bool> ticking_{false};
  std::thread publisher_;
};

enum class Ending { kClose, kViolation, kFin, kReset };

struct EndingCase {
  const char* name;
  Ending ending;
  bool ticks_flowing;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class SessionEndingTableTest : public SessionEndingsTest,
                               public ::testing::WithParamInterface<EndingCase> {};

// However the client ends it, and whether or not ticks are being sent, the
// session lets go of its socket and its subscription at once: nothing waits
// for a tick to find the client gone.
TEST_P(SessionEndingTableTest, ReleasesTheSessionPromptly) {
  const EndingCase& c = GetParam();
  set_history("EURUSD", {1.0});
  start();
  WsClient client;
  open(client);
  if (c.ticks_flowing) {
    start_ticks();
    ASSERT_TRUE(client.next_message()) << "no tick arrived";
  }
  switch (c.ending) {
    case Ending::kClose:
      EXPECT_TRUE(client.close());
      break;
    case Ending::kViolation:
      // An unmasked text frame.
      static_cast<void>(client.send_raw(std::string("\x81\x02hi", 4)));
      break;
    case Ending::kFin:
      client.drop_connection(false);
      break;
    case Ending::kReset:
      client.drop_connection(true);
      break;
  }
  EXPECT_TRUE(released_within(0, kPromptly)) << "the server still holds the socket";
  stop_ticks();
  EXPECT_TRUE(sends_refused_within(kPromptly)) << "the subscription is still held";
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionEndingTableTest,
                         ::testing::Values(EndingCase{"CloseQuiet", Ending::kClose, false},
                                           EndingCase{"CloseWhileTicksFlow", Ending::kClose, true},
                                           EndingCase{"ViolationQuiet", Ending::kViolation, false},
                                           EndingCase{"ViolationWhileTicksFlow", Ending::kViolation,
                                                      true},
                                           EndingCase{"FinQuiet", Ending::kFin, false},
                                           EndingCase{"FinWhileTicksFlow", Ending::kFin, true},
                                           EndingCase{"ResetQuiet", Ending::kReset, false},
                                           EndingCase{"ResetWhileTicksFlow", Ending::kReset, true}),
                         [](const auto& info) { return std::string(info.param.name); });

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

TEST_F(SessionEndingsTest, AdmittedConnectionHasTcpKeepalive) {
  start();
  WsClient client;
  open(client);
  const std::optional<ServerSocket> socket = accepted(0);
  ASSERT_TRUE(socket);
  // The session holds the socket open while the client is connected.
  EXPECT_EQ(int_option(socket->fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(socket->fd, IPPROTO_TCP, TCP_KEEPIDLE), KEEPALIVE_IDLE.count());
  EXPECT_EQ(int_option(socket->fd, IPPROTO_TCP, TCP_KEEPINTVL), KEEPALIVE_INTERVAL.count());
  EXPECT_EQ(int_option(socket->fd, IPPROTO_TCP, TCP_KEEPCNT), KEEPALIVE_PROBES);
}

// A client that completes the handshake and then never reads: its opening
// messages cannot be written, and the send deadline ends its session, with
// no tick ever sent.
TEST_F(SessionEndingsTest, ClientThatNeverReadsLosesItsSessionAtTheSendDeadline) {
  // A history far larger than both sockets' buffers.
  Closes closes(RECENT_CLOSES_MAX, 1234.5678901);
  for (int i = 0; i < 100; ++i) set_history("SYMBOL" + std::to_string(i), closes);
  start(4096);
  WsClient client(WsClientOptions{.receive_buffer_bytes = 4096});
  const auto connected = Clock::now();
  ASSERT_TRUE(client.connect(port_, kTarget));
  // Not read from here on. The deadline is counted from the write's start,
  // which comes after the connect.
  ASSERT_TRUE(released_within(0, TICK_SEND_TIMEOUT + 30s)) << "the session kept its socket";
  const auto held = Clock::now() - connected;
  EXPECT_GE(held, TICK_SEND_TIMEOUT) << "ended before the deadline";
  EXPECT_FALSE(bus_.sender.send(live_tick(1))) << "a session that never opened subscribed";
}

}  // namespace
}  // namespace ps
