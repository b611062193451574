// The live tick fan-out of one worker over real loopback TCP connections:
// real client sessions on a context run by the test thread, with one
// fan-out, and a real tick bus whose frames are short marked texts, so that
// the byte stream each client reads shows every tick, once and in order,
// without a frame parser. Clients are raw sockets read with ::recv.
#include "server/tick_fanout.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/history_cache.h"
#include "core/reference_map.h"
#include "core/settings.h"
#include "core/tick_bus.h"
#include "server/client_session.h"
#include "server/frame.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough that a small socket buffer holds only a few dozen.
std::string frame_of(std::uint64_t t) {
  return "<" + std::to_string(t) + std::string(200, '.') + ">";
}

std::string frames(std::uint64_t from, std::uint64_t to) {
  std::string all;
  for (std::uint64_t t = from; t < to; ++t) all += frame_of(t);
  return all;
}

// What every client reads first: the two opening messages of an empty cache.
const std::string kOpening =
    text_frame(R"({"type":"history","data":{}})") + text_frame(R"({"type":"snapshot","data":{}})");

// One session of the worker and the client end of its connection.
struct Session {
  Session(asio::io_context& io, tcp::acceptor& acceptor, int buffer_bytes) : client(io) {
    tcp::socket server(io);
    if (buffer_bytes > 0) {
      client.open(tcp::v4());
      client.set_option(asio::socket_base::receive_buffer_size(buffer_bytes));
    }
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    if (buffer_bytes > 0) server.set_option(asio::socket_base::send_buffer_size(buffer_bytes));
    server_socket = std::move(server);
  }

  // Everything the client can read now.
  void read_all() {
    char chunk[65536];
    for (;;) {
      const ssize_t size = ::recv(client.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (size <= 0) return;
      received.append(chunk, static_cast<std::size_t>(size));
    }
  }

  // The server has closed its end: the session has ended.
  bool closed_by_server() {
    pollfd events{client.native_handle(), POLLRDHUP, 0};
    return ::poll(&events, 1, 0) == 1 && (events.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  tcp::socket client;
  std::optional<tcp::socket> server_socket;
  std::string received;
};

class TickFanoutTest : public ::testing::Test {
 protected:
  TickFanoutTest()
      : bus_(make_tick_bus(TICK_BUS_CAPACITY, [](const Tick& tick) { return frame_of(tick.t); })),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        fanout_(std::make_shared<TickFanout>(io_.get_executor())) {}

  // A session opened on the worker and live once its opening is written.
  Session& add(int buffer_bytes = 0) {
    sessions_.push_back(std::make_unique<Session>(io_, acceptor_, buffer_bytes));
    auto session =
        std::make_shared<ClientSession>(std::move(*sessions_.back()->server_socket), history_,
                                        references_, bus_.sender, fanout_, 30s);
    asio::co_spawn(io_, session->open(), asio::detached);
    io_.poll();
    return *sessions_.back();
  }

  void send(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t t = from; t < to; ++t) bus_.sender.send(Tick{"EURUSD", t, 1.0, 1.0, 0.0});
    io_.poll();
  }

  // Runs the context and reads every client until `done` holds (bounded).
  // Sends nothing: what a session catches up on, it does by itself.
  template <typename Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      io_.poll();
      for (auto& session : sessions_) session->read_all();
      io_.poll();
      if (done()) return true;
      io_.run_for(1ms);
    }
    return false;
  }

  asio::io_context io_{1};
  TickBusHandles bus_;
  tcp::acceptor acceptor_;
  HistoryCacheHandle history_ = std::make_shared<HistoryCache>();
  ReferenceMapHandle references_ = std::make_shared<ReferenceMap>(ReferencePrices{});
  std::shared_ptr<TickFanout> fanout_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

TEST_F(TickFanoutTest, AFullSocketCatchesUpInOrderWhileTheOthersGetEveryBatchAtOnce) {
  Session& quick = add();
  Session& stalled = add(4096);
  // The stalled client reads nothing while 1,000 ticks go out, a few at a
  // time; the quick one reads after every batch and is never behind.
  for (std::uint64_t t = 0; t < 1000; t += 10) {
    send(t, t + 10);
    quick.read_all();
    ASSERT_TRUE(quick.received == kOpening + frames(0, t + 10)) << "behind after tick " << t + 9;
  }
  // The two sockets' buffers hold a small part of it: what the client can
  // read now is short of the stream, so the session holds the rest.
  stalled.read_all();
  ASSERT_LT(stalled.received.size(), (kOpening + frames(0, 1000)).size());
  EXPECT_TRUE(
      run_until([&] { return stalled.received.size() >= (kOpening + frames(0, 1000)).size(); }));
  EXPECT_TRUE(stalled.received == kOpening + frames(0, 1000));
  EXPECT_FALSE(stalled.closed_by_server());
  // Caught up, it takes the batches again.
  send(1000, 1001);
  EXPECT_TRUE(run_until([&] { return stalled.received == kOpening + frames(0, 1001); }));
  EXPECT_TRUE(quick.received == kOpening + frames(0, 1001));
}

TEST_F(TickFanoutTest, ASessionWithMoreUnreadTicksThanTheBusHoldsEndsOnceItsWriteIsDone) {
  Session& quick = add();
  Session& stalled = add(4096);
  const std::uint64_t sent = TICK_BUS_CAPACITY + 1000;
  for (std::uint64_t t = 0; t < sent; t += 100) {
    send(t, std::min(t + 100, sent));
    quick.read_all();
  }
  // Its write still waits for the client, with most ticks unread.
  ASSERT_FALSE(stalled.closed_by_server());
  stalled.read_all();
  ASSERT_LT(stalled.received.size(), (kOpening + frames(0, sent - TICK_BUS_CAPACITY)).size());
  EXPECT_TRUE(run_until([&] { return stalled.closed_by_server(); }));
  const std::string all = kOpening + frames(0, sent);
  EXPECT_TRUE(run_until([&] { return quick.received.size() >= all.size(); }));
  EXPECT_TRUE(quick.received == all);
  EXPECT_FALSE(quick.closed_by_server());
  // What the ended one got is the start of the stream, whole frames in order.
  stalled.read_all();
  ASSERT_GT(stalled.received.size(), kOpening.size());
  EXPECT_TRUE(all.substr(0, stalled.received.size()) == stalled.received);
  EXPECT_EQ(stalled.received.back(), '>');
}

}  // namespace
}  // namespace ps
