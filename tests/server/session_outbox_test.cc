// The session's outbox seen from its clients, on the in-process session
// server (single-thread workers with one fan-out each, as in the service):
// an answer to a client whose socket is full joins the frames held for it
// at the next frame boundary, ahead of later ticks; a client that leaves
// mid-stream costs the others of its worker nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/messages.h"
#include "support/masked_control.h"
#include "support/server_frame_header.h"
#include "support/session_server.h"
#include "support/tick_message.h"
#include "support/upgrade_request.h"
#include "support/ws_client.h"

namespace ps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::kSessionTarget;
using test::live_tick;
using test::SessionServer;
using test::WsClient;

constexpr int kPong = 0xA;
constexpr int kText = 0x1;

struct Frame {
  int opcode = 0;
  std::string payload;
};

// A client on a raw socket, so that it can hold back its reads: its
// receive buffer is set before it connects, it reads with ::recv, and it
// parses the server's frames itself (server frames are never masked).
class HeldClient {
 public:
  HeldClient(std::uint16_t port, int receive_buffer_bytes)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~HeldClient() { ::close(fd_); }
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads and parses until `done` holds, the connection ends, or `timeout`
  // passes; false in the last two cases. `done` is asked again at least
  // every 20 ms, so that one which publishes a tick until one arrives goes
  // on publishing while nothing comes.
  bool read_until(const std::function<bool()>& done, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (!connected_ || left <= 0ms) return false;
      pollfd events{fd_, POLLIN, 0};
      if (::poll(&events, 1, static_cast<int>(std::min(left, 20ms).count())) <= 0) continue;
      char chunk[65536];
      const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
      if (size <= 0) return false;
      stream_.append(chunk, static_cast<std::size_t>(size));
      parse();
    }
    return true;
  }

  // The answer to the opening request, then every whole frame so far.
  bool answered() const { return answer_end_ != std::string::npos; }
  const std::vector<Frame>& frames() const { return frames_; }
  // Bytes read beyond the last whole frame.
  std::size_t partial_bytes() const { return stream_.size() - parsed_; }

 private:
  void parse() {
    if (answer_end_ == std::string::npos) {
      answer_end_ = stream_.find("\r\n\r\n");
      if (answer_end_ == std::string::npos) return;
      parsed_ = answer_end_ + 4;
    }
    while (auto header = test::read_server_frame_header(
               reinterpret_cast<const unsigned char*>(stream_.data()) + parsed_,
               stream_.size() - parsed_)) {
      const std::size_t size = header->header_bytes + header->payload_bytes;
      if (stream_.size() - parsed_ < size) break;
      frames_.push_back({static_cast<unsigned char>(stream_[parsed_]) & 0x0F,
                         stream_.substr(parsed_ + header->header_bytes, header->payload_bytes)});
      parsed_ += size;
    }
  }

  int fd_;
  bool connected_ = false;
  std::string stream_;
  std::size_t answer_end_ = std::string::npos;
  std::size_t parsed_ = 0;
  std::vector<Frame> frames_;
};

class SessionOutboxTest : public ::testing::Test {
 protected:
  void publish(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) server_.bus().send(live_tick(next_time_++));
  }

  SessionServer server_;
  std::uint64_t next_time_ = 1;
};

TEST_F(SessionOutboxTest, APingToAHeldSessionIsAnsweredAfterTheHeldFramesAheadOfLaterTicks) {
  server_.set_history("EURUSD", {1.0});
  server_.start({.send_buffer_bytes = 4096});
  HeldClient client(server_.port(), 4096);
  ASSERT_TRUE(client.send(test::upgrade_request(kSessionTarget)));
  ASSERT_TRUE(client.read_until([&] { return client.frames().size() >= 2; }));
  // One tick at a time until the session is live.
  std::optional<std::uint64_t> first;
  ASSERT_TRUE(client.read_until(
      [&] {
        publish(1);
        if (client.frames().size() > 2) first = test::tick_time(client.frames()[2].payload);
        return first.has_value();
      },
      5s));
  // Far more than the two sockets' buffers hold, far fewer than the bus
  // does: unread, the session's write is held with most of them unsent.
  publish(2000);
  const std::uint64_t last_before_ping = next_time_ - 1;
  ASSERT_TRUE(client.send(test::masked_control(0x89, "held?")));
  // Time for the session to read the Ping while its write is held; the
  // ticks published from here on are later than the Ping.
  std::this_thread::sleep_for(200ms);
  publish(500);
  const std::uint64_t last = next_time_ - 1;
  // No tick is published from here on: the catch-up after the held frames
  // and the Pong happens by itself.
  ASSERT_TRUE(client.read_until([&] {
    return !client.frames().empty() && client.frames().back().opcode == kText &&
           test::tick_time(client.frames().back().payload) == last;
  })) << "the catch-up stopped";
  EXPECT_EQ(client.partial_bytes(), 0u);

  std::uint64_t expected = *first;
  std::optional<std::uint64_t> pong_after;  // the last tick before the Pong
  for (std::size_t i = 2; i < client.frames().size(); ++i) {
    const Frame& frame = client.frames()[i];
    if (frame.opcode == kPong) {
      ASSERT_FALSE(pong_after) << "a second Pong";
      EXPECT_EQ(frame.payload, "held?");
      pong_after = expected - 1;
      continue;
    }
    ASSERT_EQ(frame.opcode, kText);
    ASSERT_EQ(frame.payload, tick_to_json(live_tick(expected))) << "frame " << i;
    ++expected;
  }
  EXPECT_EQ(expected, last + 1);
  ASSERT_TRUE(pong_after) << "no Pong";
  // After the frames that were held for the client, ahead of the ticks
  // still waiting on the bus, and of every later one.
  EXPECT_GT(*pong_after, *first);
  EXPECT_LT(*pong_after, last_before_ping) << "the Pong waited for every earlier tick";
}

TEST_F(SessionOutboxTest, AClientThatClosesMidStreamCostsTheOthersOfItsWorkerNoTick) {
  server_.set_history("EURUSD", {1.0});
  server_.start({.workers = 2});
  constexpr std::size_t kClients = 6;  // three on each worker
  constexpr std::size_t kCloser = 2;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(clients.back()->connect(server_.port(), kSessionTarget));
    ASSERT_TRUE(clients.back()->next_message() && clients.back()->next_message());
  }
  // Every session is live once each client has had a tick.
  std::vector<std::uint64_t> firsts(kClients, 0);
  for (std::size_t i = 0; i < kClients; ++i) {
    const auto deadline = Clock::now() + 5s;
    while (firsts[i] == 0 && Clock::now() < deadline) {
      publish(1);
      if (auto message = clients[i]->next_message(5ms))
        firsts[i] = test::tick_time(*message).value_or(0);
    }
    ASSERT_NE(firsts[i], 0u) << "client " << i << " got no tick";
  }

  std::atomic<bool> flowing{true};
  std::thread publisher([&] {
    for (int i = 0; i < 2000 && flowing; ++i) {
      publish(1);
      std::this_thread::sleep_for(20us);
    }
  });
  bool closer_read = true;
  for (int read = 0; read < 100 && closer_read; ++read) {
    closer_read = clients[kCloser]->next_message().has_value();
  }
  flowing = closer_read;  // the publisher must be joined before any ASSERT returns
  EXPECT_TRUE(clients[kCloser]->close());
  EXPECT_TRUE(clients[kCloser]->got_close());
  publisher.join();
  ASSERT_TRUE(closer_read) << "the closing client got no 100 ticks";
  EXPECT_TRUE(server_.released_within(kCloser, 5s));

  for (std::size_t i = 0; i < kClients; ++i) {
    if (i == kCloser) continue;
    for (std::uint64_t t = firsts[i] + 1; t < next_time_; ++t) {
      auto message = clients[i]->next_message();
      ASSERT_TRUE(message) << "client " << i << ": tick " << t << " missing";
      ASSERT_EQ(*message, tick_to_json(live_tick(t))) << "client " << i;
    }
  }
}

}  // namespace
}  // namespace ps
