// The handshake's read limits and deadline, over loopback, with the client
// paced read by read where the count of reads matters.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/handshake.h"
#include "support/loopback_peers.h"
#include "support/upgrade_request.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::kSampleAnswer;
using test::kTestEntryCode;
using test::kUpgradeHeaders;
using test::upgrade_request;
using test::with_code;

// Wraps upgrade_connection as the step the server runs on its one accepted socket, with the
// deadline defaulting to HANDSHAKE_TIMEOUT.
test::OneConnectionServer::Step handshake(
    std::chrono::steady_clock::duration timeout = HANDSHAKE_TIMEOUT) {
  return [timeout](tcp::socket& socket) {
    return upgrade_connection(socket, kTestEntryCode, timeout);
  };
}

// The last chunk holds the remainder and may be shorter than `size`.
std::vector<std::string> split(const std::string& bytes, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += size) chunks.push_back(bytes.substr(at, size));
  return chunks;
}

// A valid request of exactly `size` bytes, padded with one long header value.
std::string request_of_size(std::size_t size) {
  // Measures the request with an empty X-Pad value, then pads that value by the difference, giving
  // exactly `size` bytes; `size` must be at least this bare length or the unsigned subtraction
  // wraps.
  const std::size_t bare = upgrade_request(with_code("/?"), kUpgradeHeaders + "X-Pad: \r\n").size();
  return upgrade_request(with_code("/?"),
                         kUpgradeHeaders + "X-Pad: " + std::string(size - bare, 'p') + "\r\n");
}

// Sixty-four single-byte reads leave the server still waiting; the 65th makes it refuse, and the
// client sees the connection close with no answer.
TEST(HandshakeLimitsTest, OneBytePerReadFailsAtThe65thRead) {
  const std::vector<std::string> bytes = split(upgrade_request(with_code("/?")), 1);
  ASSERT_GT(bytes.size(), 65u);
  test::OneConnectionServer server(handshake());
  test::RawClient client(server.port());
  ASSERT_TRUE(test::send_read_by_read(server, client, bytes, 64));
  EXPECT_FALSE(server.finished());
  client.send(bytes[64]);
  EXPECT_EQ(server.outcome(), std::optional<bool>(false));
  EXPECT_EQ(client.receive_until_closed(), "");
}

// The largest head at the lowest allowed average: 65536 bytes in chunks of
// HANDSHAKE_MIN_AVERAGE_READ must come to exactly HANDSHAKE_MAX_READS reads, and the request is
// still admitted after the last one.
TEST(HandshakeLimitsTest, SixtyFourKibibytesIn512ReadsOf128BytesAreReadWhole) {
  const std::string bytes = request_of_size(HANDSHAKE_MAX_BYTES);
  ASSERT_EQ(bytes.size(), 65536u);
  const std::vector<std::string> chunks = split(bytes, HANDSHAKE_MIN_AVERAGE_READ);
  ASSERT_EQ(chunks.size(), HANDSHAKE_MAX_READS);
  test::OneConnectionServer server(handshake());
  test::RawClient client(server.port());
  ASSERT_TRUE(test::send_read_by_read(server, client, chunks, chunks.size() - 1));
  client.send(chunks.back());
  EXPECT_EQ(server.outcome(), std::optional<bool>(true));
  EXPECT_EQ(client.receive_until_closed(), kSampleAnswer);
}

TEST(HandshakeLimitsTest, OneByteOverSixtyFourKibibytesIsRefused) {
  // A request of exactly HANDSHAKE_MAX_BYTES is answered; one byte more is refused with nothing
  // sent back.
  for (const std::size_t size : {HANDSHAKE_MAX_BYTES, HANDSHAKE_MAX_BYTES + 1}) {
    test::OneConnectionServer server(handshake());
    test::RawClient client(server.port());
    client.send(request_of_size(size));
    const bool fits = size <= HANDSHAKE_MAX_BYTES;
    EXPECT_EQ(client.receive_until_closed(), fits ? kSampleAnswer : "") << size;
    EXPECT_EQ(server.outcome(), std::optional<bool>(fits)) << size;
  }
}

TEST(HandshakeLimitsTest, EndOfStreamBeforeTheRequestIsComplete) {
  test::OneConnectionServer server(handshake());
  {
    // The client leaves scope after a partial request line, so the server reads end of stream and
    // refuses.
    test::RawClient client(server.port());
    client.send("GET /?");
  }
  EXPECT_EQ(server.outcome(), std::optional<bool>(false));
}

TEST(HandshakeLimitsTest, DeadlineClosesASilentClient) {
  // With a 100 ms deadline, a client that sends nothing and one that stops inside the target are
  // both closed without an answer.
  for (const std::string_view sent : {std::string_view(""), std::string_view("GET /?AB")}) {
    test::OneConnectionServer server(handshake(100ms));
    test::RawClient client(server.port());
    if (!sent.empty()) client.send(sent);
    EXPECT_EQ(client.receive_until_closed(), "") << sent;
    EXPECT_EQ(server.outcome(), std::optional<bool>(false)) << sent;
  }
}

// Many handshakes at once on a pool of threads: each ends on its own, the
// admitted ones with the answer, the silent ones at their deadline.
TEST(HandshakeLimitsTest, ConcurrentHandshakesOnSeveralThreads) {
  // Long enough for every admitted request to be read on a loaded machine;
  // the silent half waits this long.
  constexpr auto kConcurrentDeadline = 3s;
  // Even-numbered clients send a full request; odd ones stay silent until the three-second
  // deadline closes them.
  constexpr int kClients = 48;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kClients; ++i) {
          // The shared_ptr captured by each coroutine keeps its socket alive after the loop moves
          // on, and each handshake runs on its own strand.
          auto socket =
              std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
          asio::co_spawn(
              asio::make_strand(io),
              [&, socket]() -> asio::awaitable<void> {
                const bool upgraded =
                    co_await upgrade_connection(*socket, kTestEntryCode, kConcurrentDeadline);
                (upgraded ? admitted : refused).fetch_add(1);
              },
              asio::detached);
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  // The accept loop ends after kClients sockets, so io.run returns on every thread once all
  // handshakes have ended.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::RawClient>(acceptor.local_endpoint().port()));
    if (i % 2 == 0) clients.back()->send(upgrade_request(with_code("/?")));
  }
  for (int i = 0; i < kClients; ++i) {
    // For the odd clients this waits out the full deadline.
    EXPECT_EQ(clients[i]->receive_until_closed(), i % 2 == 0 ? kSampleAnswer : "") << i;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), kClients / 2);
  EXPECT_EQ(refused.load(), kClients / 2);
}

}  // namespace
}  // namespace ps
