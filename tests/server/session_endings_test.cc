// How client sessions end, seen from the server's side of each connection,
// on the in-process session server (which remembers each accepted socket, so
// that a test can read its options and see when its descriptor is
// released), with a real tick bus and cache. A Beast client plays the
// browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "core/settings.h"
#include "core/tick_bus.h"
#include "support/session_server.h"
#include "support/socket_option.h"
#include "support/ws_client.h"

namespace ps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AcceptedSocket;
using test::kSessionTarget;
using test::live_tick;
using test::SessionServer;
using test::WsClient;
using test::WsClientOptions;

// Generous for a loaded machine; a session that waits for a tick that never
// comes would never be released at all.
constexpr auto kPromptly = 5s;

class SessionEndingsTest : public ::testing::Test {
 protected:
  ~SessionEndingsTest() override { stop_ticks(); }

  void start(int send_buffer_bytes = 0) {
    server_.start({.send_buffer_bytes = send_buffer_bytes, .drop_idle_receiver = true});
  }

  void open(WsClient& client) {
    ASSERT_TRUE(client.connect(server_.port(), kSessionTarget));
    ASSERT_TRUE(client.next_message() && client.next_message()) << client.end_error().message();
  }

  // Publishes a tick every few hundred microseconds until stop_ticks().
  void start_ticks() {
    ticking_ = true;
    publisher_ = std::thread([this] {
      for (std::uint64_t t = 1; ticking_; ++t) {
        server_.bus().send(live_tick(t));
        std::this_thread::sleep_for(200us);
      }
    });
  }

  void stop_ticks() {
    ticking_ = false;
    if (publisher_.joinable()) publisher_.join();
  }

  // Waits until the bus refuses a send: no receiver is left. The worker's
  // fan-out lets go of its receiver one handler after its last session left.
  bool sends_refused_within(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (server_.bus().send(live_tick(1))) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  SessionServer server_;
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
  server_.set_history("EURUSD", {1.0});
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
  EXPECT_TRUE(server_.released_within(0, kPromptly)) << "the server still holds the socket";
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

TEST_F(SessionEndingsTest, AdmittedConnectionHasTcpKeepalive) {
  start();
  WsClient client;
  open(client);
  const std::optional<AcceptedSocket> socket = server_.accepted(0);
  ASSERT_TRUE(socket);
  // The session holds the socket open while the client is connected.
  EXPECT_EQ(test::int_option(socket->fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(test::int_option(socket->fd, IPPROTO_TCP, TCP_KEEPIDLE), KEEPALIVE_IDLE.count());
  EXPECT_EQ(test::int_option(socket->fd, IPPROTO_TCP, TCP_KEEPINTVL), KEEPALIVE_INTERVAL.count());
  EXPECT_EQ(test::int_option(socket->fd, IPPROTO_TCP, TCP_KEEPCNT), KEEPALIVE_PROBES);
}

// A client that completes the handshake and then never reads: its opening
// messages cannot be written, and the send deadline ends its session, with
// no tick ever sent.
TEST_F(SessionEndingsTest, ClientThatNeverReadsLosesItsSessionAtTheSendDeadline) {
  // A history far larger than both sockets' buffers.
  Closes closes(RECENT_CLOSES_MAX, 1234.5678901);
  for (int i = 0; i < 100; ++i) server_.set_history("SYMBOL" + std::to_string(i), closes);
  start(4096);
  WsClient client(WsClientOptions{.receive_buffer_bytes = 4096});
  const auto connected = Clock::now();
  ASSERT_TRUE(client.connect(server_.port(), kSessionTarget));
  // Not read from here on. The deadline is counted from the write's start,
  // which comes after the connect.
  ASSERT_TRUE(server_.released_within(0, TICK_SEND_TIMEOUT + 30s)) << "the session kept its socket";
  const auto held = Clock::now() - connected;
  EXPECT_GE(held, TICK_SEND_TIMEOUT) << "ended before the deadline";
  EXPECT_FALSE(server_.bus().send(live_tick(1))) << "a session that never opened subscribed";
}

}  // namespace
}  // namespace ps
