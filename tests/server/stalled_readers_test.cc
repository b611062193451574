// Clients with a small receive buffer, on the in-process session server with
// a short send timeout: one that never reads while ticks are written loses
// its session within the timeout, although every write went into the
// kernel's buffers; one that reads slowly but steadily, with pauses shorter
// than the timeout, keeps its session and gets every tick in order.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/session.h"
#include "support/session_server.h"
#include "support/socket_option.h"
#include "support/tick_message.h"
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

constexpr auto kSendTimeout = 1000ms;
// For a loaded machine: the kernel's probes of a closed window back off.
constexpr auto kMargin = 5s;
constexpr int kSmallReceiveBuffer = 4096;

TEST(StalledReadersTest, AdmittedConnectionGivesUpUnacknowledgedDataAtTheSendTimeout) {
  SessionServer server;
  server.start();
  WsClient client;
  ASSERT_TRUE(client.connect(server.port(), kSessionTarget));
  ASSERT_TRUE(client.next_message() && client.next_message());
  const std::optional<AcceptedSocket> socket = server.accepted(0);
  ASSERT_TRUE(socket);
  EXPECT_EQ(test::int_option(socket->fd, IPPROTO_TCP, TCP_USER_TIMEOUT),
            std::chrono::milliseconds(TICK_SEND_TIMEOUT).count());
}

// Fewer ticks than the bus holds, and far fewer bytes than the kernel takes
// from the session for a peer that never reads: neither the lag rule nor
// the session's own send deadline can see these clients.
TEST(StalledReadersTest, ClientsThatNeverReadLoseTheirSessionsWithinTheSendTimeout) {
  constexpr int kClients = 10;
  constexpr std::uint64_t kTicks = 2000;
  SessionServer server;
  server.start({.send_timeout = kSendTimeout, .drop_idle_receiver = true});
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(
        std::make_unique<WsClient>(WsClientOptions{.receive_buffer_bytes = kSmallReceiveBuffer}));
    // Nothing is read after the handshake.
    ASSERT_TRUE(clients.back()->connect(server.port(), kSessionTarget)) << i;
  }
  // Over two seconds, so that every session has subscribed long before the
  // last ones.
  for (std::uint64_t t = 1; t <= kTicks; ++t) {
    server.bus().send(live_tick(t));
    std::this_thread::sleep_for(1ms);
  }
  const auto written = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    const std::optional<AcceptedSocket> socket = server.accepted(static_cast<std::size_t>(i));
    ASSERT_TRUE(socket) << i;
    const auto left = kSendTimeout + kMargin - (Clock::now() - written);
    EXPECT_TRUE(server.released_within(static_cast<std::size_t>(i), left))
        << "session " << i << " still holds its socket";
  }
  EXPECT_TRUE(server.wait_for_sessions_ended(kClients, kMargin));
  // No subscription is left: the bus refuses a send.
  const auto refused_by = Clock::now() + kMargin;
  while (server.bus().send(live_tick(kTicks + 1)) && Clock::now() < refused_by) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(server.bus().send(live_tick(kTicks + 1))) << "a subscription is still held";
}

// Ticks fill the small window within each pause, so the connection spends
// most of the test with its window closed; each read opens it again.
TEST(StalledReadersTest, ClientThatReadsSlowlyButSteadilyKeepsItsSessionAndEveryTick) {
  constexpr auto kPause = 300ms;
  constexpr auto kReading = 3 * kSendTimeout;
  SessionServer server;
  server.start({.send_timeout = kSendTimeout});
  WsClient client(WsClientOptions{.receive_buffer_bytes = kSmallReceiveBuffer});
  ASSERT_TRUE(client.connect(server.port(), kSessionTarget));
  ASSERT_TRUE(client.next_message() && client.next_message());

  std::atomic<std::uint64_t> published{0};  // ticks 1 to this one
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (std::uint64_t t = 1; publishing; ++t) {
      server.bus().send(live_tick(t));
      published = t;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Consecutive from the first tick received: a tick published before the
  // session had subscribed is not due.
  std::optional<std::uint64_t> first, next;
  std::uint64_t out_of_order = 0;
  auto take = [&](const std::string& message) {
    const std::optional<std::uint64_t> t = test::tick_time(message);
    if (!next) first = next = t.value_or(0);
    if (t != next) ++out_of_order;
    ++*next;
  };
  auto take_queued = [&] {
    while (client.queued_messages() > 0) take(*client.next_message(0ms));
  };
  for (const auto until = Clock::now() + kReading; Clock::now() < until;) {
    std::this_thread::sleep_for(kPause);
    client.run_for(10ms);
    take_queued();
  }
  publishing = false;
  publisher.join();
  const std::uint64_t last = published.load();
  while (!next || *next <= last) {
    const std::optional<std::string> message = client.next_message(2s);
    ASSERT_TRUE(message) << "tick " << next.value_or(0) << " of " << last << " missing";
    take(*message);
  }
  EXPECT_EQ(out_of_order, 0u);
  // The session had subscribed before the publisher's first ticks; lenient
  // for a loaded machine.
  EXPECT_LE(*first, 100u);
  EXPECT_FALSE(client.ended()) << client.end_error().message();
  const std::optional<AcceptedSocket> socket = server.accepted(0);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(SessionServer::is_open(*socket)) << "the server let go of a reading client";
}

}  // namespace
}  // namespace ps
