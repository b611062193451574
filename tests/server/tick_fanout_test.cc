// The live tick fan-out of one executor over real loopback TCP connections:
// feeds on a context run by the test thread, a real tick bus whose frames
// are short marked texts, so that the byte stream each client reads shows
// every tick, once and in order, without a frame parser.
#include "server/tick_fanout.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/tick_bus.h"
#include "server/session_writer.h"
#include "server/tick_feed.h"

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

// One session's live side: its connection, writer and feed, and the client
// end, read by the test without blocking.
struct Session {
  Session(asio::io_context& io, tcp::acceptor& acceptor, int buffer_bytes)
      : server(io),
        client(io),
        writer(server, io.get_executor(), 30s),
        feed(writer, io.get_executor()) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    if (buffer_bytes > 0) {
      server.set_option(asio::socket_base::send_buffer_size(buffer_bytes));
      client.set_option(asio::socket_base::receive_buffer_size(buffer_bytes));
    }
    client.non_blocking(true);
  }

  // Everything the client can read now.
  void read_all() {
    char chunk[65536];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t size = client.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      received.append(chunk, size);
    }
  }

  tcp::socket server;
  tcp::socket client;
  SessionWriter writer;
  TickFeed feed;
  std::string received;
};

class TickFanoutTest : public ::testing::Test {
 protected:
  TickFanoutTest()
      : bus_(make_tick_bus(TICK_BUS_CAPACITY, [](const Tick& tick) { return frame_of(tick.t); })),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

  Session& add(int buffer_bytes = 0) {
    sessions_.push_back(std::make_unique<Session>(io_, acceptor_, buffer_bytes));
    sessions_.back()->feed.start(bus_.sender);
    return *sessions_.back();
  }

  void send(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t t = from; t < to; ++t) bus_.sender.send(Tick{"EURUSD", t, 1.0, 1.0, 0.0});
    io_.poll();
  }

  // Runs the context and reads every client until `done` holds (bounded).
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
  std::vector<std::unique_ptr<Session>> sessions_;
};

TEST_F(TickFanoutTest, FeedsOfOneExecutorShareOneFanOutPerBus) {
  auto other_bus = make_tick_bus(TICK_BUS_CAPACITY, nullptr);
  const auto here = TickFanout::of(io_.get_executor(), bus_.sender);
  auto strand = asio::make_strand(io_);
  struct Case {
    const char* what;
    std::shared_ptr<TickFanout> fanout;
    bool same;
  } cases[] = {
      {"same executor, same bus", TickFanout::of(io_.get_executor(), bus_.sender), true},
      {"a strand of the same context", TickFanout::of(strand, bus_.sender), false},
      {"another bus", TickFanout::of(io_.get_executor(), other_bus.sender), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fanout == here, c.same) << c.what;
}

TEST_F(TickFanoutTest, AFullSocketCatchesUpInOrderWhileTheOthersGetEveryBatchAtOnce) {
  Session& quick = add();
  Session& stalled = add(4096);
  io_.poll();
  // The stalled client reads nothing while 1,000 ticks go out, a few at a
  // time; the quick one reads after every batch and is never behind.
  for (std::uint64_t t = 0; t < 1000; t += 10) {
    send(t, t + 10);
    quick.read_all();
    ASSERT_TRUE(quick.received == frames(0, t + 10)) << "behind after tick " << t + 9;
  }
  ASSERT_LT(stalled.received.size(), frames(0, 1000).size());
  EXPECT_TRUE(run_until([&] { return stalled.received.size() >= frames(0, 1000).size(); }));
  EXPECT_TRUE(stalled.received == frames(0, 1000));
  EXPECT_FALSE(stalled.feed.ended());
  // Caught up, it takes the batches again.
  send(1000, 1001);
  EXPECT_TRUE(run_until([&] { return stalled.received == frames(0, 1001); }));
  EXPECT_TRUE(quick.received == frames(0, 1001));
}

TEST_F(TickFanoutTest, AFeedWithMoreUnreadTicksThanTheBusHoldsEndsOnceItsWriteIsDone) {
  Session& quick = add();
  Session& stalled = add(4096);
  io_.poll();
  const std::uint64_t sent = TICK_BUS_CAPACITY + 1000;
  for (std::uint64_t t = 0; t < sent; t += 100) {
    send(t, std::min(t + 100, sent));
    quick.read_all();
  }
  // Its write still waits for the client, with most ticks unread.
  ASSERT_FALSE(stalled.feed.ended());
  ASSERT_LT(stalled.received.size(), frames(0, sent - TICK_BUS_CAPACITY).size());
  EXPECT_TRUE(run_until([&] { return stalled.feed.ended(); }));
  const std::string all = frames(0, sent);
  EXPECT_TRUE(run_until([&] { return quick.received.size() >= all.size(); }));
  EXPECT_TRUE(quick.received == all);
  EXPECT_FALSE(quick.feed.ended());
  // What the ended one got is the start of the stream, whole frames in order.
  run_until([&] { return !stalled.received.empty() && stalled.received.back() == '>'; });
  EXPECT_TRUE(all.substr(0, stalled.received.size()) == stalled.received);
  EXPECT_EQ(stalled.received.back(), '>');
}

}  // namespace
}  // namespace ps
