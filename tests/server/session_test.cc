// Client sessions over real loopback sockets, on the in-process session
// server (connections handed in turn to single-thread workers, each with its
// own fan-out, with a real tick bus and real caches); a Beast client plays
// the browser.
#include "server/session.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/tick_bus.h"
#include "server/client_input.h"
#include "server/frame.h"
#include "server/messages.h"
#include "support/loopback_peers.h"
#include "support/masked_control.h"
#include "support/server_frame_header.h"
#include "support/session_server.h"
#include "support/upgrade_request.h"
#include "support/ws_client.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::kSessionTarget;
using test::live_tick;
using test::SessionServer;
using test::SessionServerOptions;
using test::WsClient;
using test::WsClientOptions;

std::uint64_t time_of(const std::string& message) {
  rapidjson::Document doc;
  doc.Parse(message.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("t")) return 0;
  return doc["t"].GetUint64();
}

class SessionTest : public ::testing::Test {
 protected:
  void start(SessionServerOptions options = {}) { server_.start(options); }
  void set_history(const std::string& symbol, Closes closes) {
    server_.set_history(symbol, std::move(closes));
  }

  // Connects and takes the two opening messages.
  void open(WsClient& client, std::string* history = nullptr, std::string* snapshot = nullptr) {
    ASSERT_TRUE(client.connect(server_.port(), kSessionTarget));
    auto first = client.next_message();
    auto second = client.next_message();
    ASSERT_TRUE(first && second) << client.end_error().message();
    if (history) *history = *first;
    if (snapshot) *snapshot = *second;
  }

  // Publishes one tick at a time until the client gets one (the session has
  // subscribed by then); returns the time of the first tick received.
  std::uint64_t publish_until_received(WsClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      server_.bus().send(live_tick(next_time_++));
      if (auto message = client.next_message(5ms)) return time_of(*message);
    }
    ADD_FAILURE() << "no tick arrived";
    return 0;
  }

  // Reads ticks until the last one published, checking that they come in
  // publication order, each once, starting at `first`.
  void expect_every_tick_from(WsClient& client, std::uint64_t first) {
    for (std::uint64_t t = first + 1; t < next_time_; ++t) {
      auto message = client.next_message();
      ASSERT_TRUE(message) << "tick " << t << " missing";
      ASSERT_EQ(*message, tick_to_json(live_tick(t)));
    }
  }

  bool wait_for_sessions_ended(int count) { return server_.wait_for_sessions_ended(count, 30s); }

  void publish(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) server_.bus().send(live_tick(next_time_++));
  }

  SessionServer server_;
  std::uint64_t next_time_ = 1;
};

TEST_F(SessionTest, HistoryThenSnapshotThenEveryLaterTickInOrder) {
  set_history("EURUSD", {1.0, 1.03125});
  set_history("XAUUSD", {2000.5});
  start();
  WsClient client;
  std::string history, snapshot;
  open(client, &history, &snapshot);

  rapidjson::Document doc;
  doc.Parse(history.c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["type"].GetString(), "history");
  EXPECT_EQ(doc["data"].MemberCount(), 2u);
  EXPECT_EQ(doc["data"]["EURUSD"].Size(), 2u);
  EXPECT_NE(history.find(R"("EURUSD":[1.0,1.03125])"), std::string::npos);
  EXPECT_NE(history.find(R"("XAUUSD":[2000.5])"), std::string::npos);
  doc.Parse(snapshot.c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["type"].GetString(), "snapshot");
  EXPECT_EQ(doc["data"].MemberCount(), 2u);

  const std::uint64_t first = publish_until_received(client);
  publish(2000);
  expect_every_tick_from(client, first);
}

TEST_F(SessionTest, EmptyCacheGivesEmptyMessages) {
  start();
  WsClient client;
  std::string history, snapshot;
  open(client, &history, &snapshot);
  EXPECT_EQ(history, R"({"type":"history","data":{}})");
  EXPECT_EQ(snapshot, R"({"type":"snapshot","data":{}})");
}

TEST_F(SessionTest, SnapshotEntriesFromTheLastClose) {
  server_.set_references(
      ReferencePrices{{"EURUSD", 1.0}, {"GBPUSD", 1.25}, {"USDJPY", 0.0}, {"XAGUSD", -5.0}});
  set_history("EURUSD", {1.0, 1.03125});
  set_history("GBPUSD", {});
  set_history("USDJPY", {151.5});
  set_history("XAGUSD", {30.25});
  set_history("NVDA", {120.0});  // no reference at all
  start();
  WsClient client;
  std::string history, snapshot;
  open(client, &history, &snapshot);

  EXPECT_NE(history.find(R"("GBPUSD":[])"), std::string::npos) << history;
  EXPECT_EQ(snapshot.find("GBPUSD"), std::string::npos) << snapshot;
  const char* entries[] = {
      R"("EURUSD":{"s":"EURUSD","t":0,"b":1.03125,"a":1.03125,"p":3.13})",
      R"("USDJPY":{"s":"USDJPY","t":0,"b":151.5,"a":151.5,"p":0.0})",
      R"("XAGUSD":{"s":"XAGUSD","t":0,"b":30.25,"a":30.25,"p":0.0})",
      R"("NVDA":{"s":"NVDA","t":0,"b":120.0,"a":120.0,"p":0.0})",
  };
  for (const char* entry : entries) {
    EXPECT_NE(snapshot.find(entry), std::string::npos) << entry << " in " << snapshot;
  }
  rapidjson::Document doc;
  doc.Parse(snapshot.c_str());
  EXPECT_EQ(doc["data"].MemberCount(), 4u);
}

// The snapshot is made once per state of the history cache and shared: its
// bytes are those of one made afresh for the session's copy, and a refresh
// gives the next session a snapshot of the new state.
TEST_F(SessionTest, SnapshotIsTheOneMadeAfreshForTheCopiedHistory) {
  const ReferencePrices prices{{"EURUSD", 1.0}, {"XAUUSD", 2000.0}};
  server_.set_references(prices);
  set_history("EURUSD", {1.0, 1.03125});
  set_history("XAUUSD", {2000.5});
  set_history("GBPUSD", {});
  start();
  const ReferenceMap references(prices);
  auto afresh = [&] {
    return snapshot_envelope_to_json(snapshot_of(server_.history_entries(), references));
  };
  const std::string before = afresh();
  WsClient first, second;
  std::string first_snapshot, second_snapshot;
  open(first, nullptr, &first_snapshot);
  open(second, nullptr, &second_snapshot);
  EXPECT_EQ(first_snapshot, before);
  EXPECT_EQ(second_snapshot, before);

  set_history("EURUSD", {1.0, 1.0625});
  const std::string after = afresh();
  ASSERT_NE(after, before);
  WsClient third;
  std::string third_snapshot;
  open(third, nullptr, &third_snapshot);
  EXPECT_EQ(third_snapshot, after);
  EXPECT_NE(third_snapshot.find(R"("EURUSD":{"s":"EURUSD","t":0,"b":1.0625,"a":1.0625,"p":6.25})"),
            std::string::npos)
      << third_snapshot;
}

TEST_F(SessionTest, TicksPublishedBeforeTheSubscriptionAreNotDelivered) {
  set_history("EURUSD", {1.0});
  start();
  // The session waits for the history copy behind this write lock, so the
  // ticks published meanwhile come before its subscription.
  auto guard = server_.hold_history();
  WsClient client;
  ASSERT_TRUE(client.connect(server_.port(), kSessionTarget));
  publish(100);
  EXPECT_FALSE(client.next_message(50ms));
  guard.release();
  ASSERT_TRUE(client.next_message());
  ASSERT_TRUE(client.next_message());
  const std::uint64_t first = publish_until_received(client);
  EXPECT_GT(first, 100u);
  publish(100);
  expect_every_tick_from(client, first);
}

TEST_F(SessionTest, ManyClientsEachGetEveryTick) {
  set_history("EURUSD", {1.0});
  start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    open(*clients.back());
  }
  std::vector<std::uint64_t> firsts;
  for (auto& client : clients) firsts.push_back(publish_until_received(*client));
  publish(500);
  for (std::size_t i = 0; i < clients.size(); ++i) expect_every_tick_from(*clients[i], firsts[i]);
}

TEST_F(SessionTest, ClientThatStopsReadingIsDroppedOnceItLags) {
  start({.send_buffer_bytes = 4096});
  WsClient client(WsClientOptions{.receive_buffer_bytes = 4096});
  open(client);
  const std::uint64_t first = publish_until_received(client);
  // Unread, fewer than the bus holds: the session holds on and delivers
  // every one once the client reads.
  publish(TICK_BUS_CAPACITY - 1);
  expect_every_tick_from(client, first);
  ASSERT_FALSE(client.ended()) << client.end_error().message();
  // Not read: the socket buffers hold a few hundred ticks, so the session's
  // write stalls and more than the bus's capacity pile up behind it.
  const std::uint64_t resumed = next_time_ - 1;
  publish(10000);
  std::uint64_t expected = resumed + 1;
  while (auto message = client.next_message()) {
    ASSERT_EQ(*message, tick_to_json(live_tick(expected)));
    ++expected;
  }
  EXPECT_TRUE(client.ended());
  EXPECT_FALSE(client.got_close()) << "a lagging session sends no Close";
  EXPECT_LT(expected, next_time_ - TICK_BUS_CAPACITY);
}

TEST_F(SessionTest, LiveSendPastTheDeadlineEndsTheSession) {
  constexpr auto kDeadline = 1000ms;
  start({.send_timeout = kDeadline, .send_buffer_bytes = 4096});
  WsClient client(WsClientOptions{.receive_buffer_bytes = 4096});
  open(client);
  const std::uint64_t first = publish_until_received(client);
  // Fewer than the bus holds, so only the deadline can end the session. Its
  // first refused write comes after this moment.
  const auto held_from = std::chrono::steady_clock::now();
  publish(3000);
  const std::optional<test::AcceptedSocket> socket = server_.accepted(0);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(SessionServer::is_open(*socket)) << "ended before its deadline";
  // Unread until the session has ended on its own.
  ASSERT_TRUE(wait_for_sessions_ended(1)) << "the session outlived its send deadline";
  EXPECT_GE(std::chrono::steady_clock::now() - held_from, kDeadline) << "ended before its deadline";
  std::uint64_t expected = first + 1;
  while (auto message = client.next_message()) {
    ASSERT_EQ(*message, tick_to_json(live_tick(expected)));
    ++expected;
  }
  EXPECT_TRUE(client.ended());
  EXPECT_FALSE(client.got_close());
  EXPECT_LT(expected, next_time_);
}

TEST_F(SessionTest, PingIsAnsweredWithItsPayloadBetweenTicks) {
  set_history("EURUSD", {1.0});
  start();
  WsClient client;
  open(client);
  const std::uint64_t first = publish_until_received(client);
  publish(1000);
  // One Ping written past Beast, masked by hand, and one through it.
  ASSERT_TRUE(client.send_raw(test::masked_control(0x89, "raw ping")));
  ASSERT_TRUE(client.ping("are you there"));
  publish(1000);
  for (const char* payload : {"raw ping", "are you there"}) {
    auto pong = client.next_pong();
    ASSERT_TRUE(pong) << payload;
    EXPECT_EQ(*pong, payload);
  }
  // Beast would fail on a Pong inside a tick frame: every tick still parses.
  expect_every_tick_from(client, first);
}

TEST_F(SessionTest, CloseIsAnsweredAndTheSessionEnds) {
  start();
  WsClient client;
  open(client);
  EXPECT_TRUE(client.close());
  EXPECT_TRUE(client.got_close());
}

TEST_F(SessionTest, CloseIsAnsweredWhileTicksFlow) {
  set_history("EURUSD", {1.0});
  start();
  WsClient client;
  open(client);
  publish_until_received(client);
  publish(3000);
  EXPECT_TRUE(client.close());
  EXPECT_TRUE(client.got_close());
}

// Nothing may follow a Close. Read over a raw socket, because a WebSocket
// client library stops reading at the Close and would not show a tick
// written after it.
TEST_F(SessionTest, NoFrameFollowsTheCloseAnswerWhileTicksFlood) {
  set_history("EURUSD", {1.0});
  start();
  asio::io_context local;
  asio::ip::tcp::socket socket(local);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_.port()});
  asio::write(socket, asio::buffer(test::upgrade_request(kSessionTarget)));

  std::atomic<bool> flooding{true};
  std::thread publisher([&] {
    for (std::uint64_t t = 1; flooding; ++t) {
      server_.bus().send(live_tick(t));
      std::this_thread::sleep_for(20us);
    }
  });

  // The answer, then frames; the Close goes out once ticks are arriving.
  std::string stream;
  std::size_t answer_end = std::string::npos;
  std::size_t ticks_seen = 0;
  std::size_t at = 0;
  bool close_sent = false;
  std::optional<std::size_t> close_at;  // offset of the server's Close frame
  boost::system::error_code ec;
  std::array<char, 65536> chunk;
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    stream.append(chunk.data(), n);
    if (answer_end == std::string::npos) {
      answer_end = stream.find("\r\n\r\n");
      if (answer_end == std::string::npos) continue;
      at = answer_end += 4;
    }
    while (auto header = test::read_server_frame_header(
               reinterpret_cast<const unsigned char*>(stream.data()) + at, stream.size() - at)) {
      const std::size_t size = header->header_bytes + header->payload_bytes;
      if (stream.size() - at < size) break;
      const int opcode = static_cast<unsigned char>(stream[at]) & 0x0F;
      if (opcode == 0x8 && !close_at) close_at = at;
      if (opcode == 0x1) ++ticks_seen;
      at += size;
    }
    if (!close_sent && ticks_seen > 200) {
      // Close, code 1000, masked with a zero key.
      const std::string close("\x88\x82\x00\x00\x00\x00\x03\xE8", 8);
      asio::write(socket, asio::buffer(close));
      close_sent = true;
    }
  }
  flooding = false;
  publisher.join();

  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  ASSERT_TRUE(close_at.has_value()) << "no Close answer";
  EXPECT_EQ(at, stream.size()) << "a partial frame at the end";
  // The Close is the last frame: 2 header bytes and the 2-byte code.
  EXPECT_EQ(*close_at + 4, stream.size()) << "frames were written after the Close";
}

TEST_F(SessionTest, KeepAlivePingsKeepTheClientConnected) {
  set_history("EURUSD", {1.0});
  start();
  // Beast pings after 1.5 s without data and gives up 1.5 s later unless
  // something (our Pong) arrives; each round spans more than one such
  // period, and a stall of a second on a busy machine breaks nothing.
  WsClient client(WsClientOptions{.keep_alive_idle = 3000ms});
  open(client);
  expect_every_tick_from(client, publish_until_received(client));
  for (int round = 0; round < 2; ++round) {
    client.run_for(4000ms);
    ASSERT_FALSE(client.ended()) << client.end_error().message();
    publish(1);
    auto message = client.next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, tick_to_json(live_tick(next_time_ - 1)));
  }
}

struct ViolationCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const ViolationCase& c, std::ostream* out) { *out << c.name; }

class SessionViolationTest : public SessionTest,
                             public ::testing::WithParamInterface<ViolationCase> {};

std::string masked_frame(unsigned char first_byte, std::size_t size) {
  std::string frame(1, static_cast<char>(first_byte));
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  frame += std::string("\x01\x02\x03\x04", 4);
  frame += std::string(size, 'x');
  return frame;
}

TEST_P(SessionViolationTest, EndsTheSessionWithoutAnAnswer) {
  start();
  WsClient client;
  open(client);
  // The server may end the connection before the whole frame is written.
  static_cast<void>(client.send_raw(GetParam().bytes));
  EXPECT_TRUE(client.wait_for_end());
  EXPECT_FALSE(client.got_close());
}

INSTANTIATE_TEST_SUITE_P(Frames, SessionViolationTest,
                         ::testing::Values(ViolationCase{"Unmasked", std::string("\x81\x02hi", 4)},
                                           ViolationCase{"LongPing", masked_frame(0x89, 126)},
                                           ViolationCase{"LargeMessage",
                                                         masked_frame(0x82, 65537)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, DataFromTheClientIsIgnored) {
  set_history("EURUSD", {1.0});
  start();
  WsClient client;
  open(client);
  ASSERT_TRUE(client.send_raw(masked_frame(0x81, 65536)));
  ASSERT_TRUE(client.send_raw(masked_frame(0x82, 10)));
  const std::uint64_t first = publish_until_received(client);
  publish(100);
  expect_every_tick_from(client, first);
}

// More than one wake's reading arrives while the worker is busy: what is
// left after that wake is read later without the client sending anything
// more, so the Close behind the data still gets its answer.
TEST_F(SessionTest, CloseBehindMoreThanOneWakesReadingIsAnswered) {
  // Room for all of it at once, so that no later arrival wakes the session.
  start({.receive_buffer_bytes = 1 << 20});
  WsClient client;
  open(client);
  const std::string close = test::masked_control(0x88, std::string("\x03\xE8", 2));
  server_.occupy_workers(std::chrono::milliseconds(300));
  ASSERT_TRUE(client.send_raw(masked_frame(0x82, 40000) + masked_frame(0x82, 40000) + close));
  EXPECT_TRUE(client.wait_for_end());
  EXPECT_TRUE(client.got_close());
}

// A client that floods Pings gets them answered one turn's reading at a
// time: the worker's other handlers run between the turns, however many
// Pings are queued.
TEST_F(SessionTest, PingFloodIsAnsweredOneTurnAtATime) {
  constexpr std::size_t kPingBytes = 6;  // an empty Ping, masked
  constexpr std::size_t kPongBytes = 2;  // its empty Pong
  constexpr std::size_t kPings = 4 * READ_BYTES_PER_WAKE / kPingBytes;
  start({.workers = 1, .receive_buffer_bytes = 1 << 22});
  asio::io_context local;
  asio::ip::tcp::socket socket(local);
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(1 << 22));
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_.port()});
  asio::write(socket, asio::buffer(test::upgrade_request(kSessionTarget)));
  // The answer and both opening messages, read off so that what arrives
  // later is Pongs only.
  std::string stream;
  std::size_t frames = 0;
  for (std::size_t at = std::string::npos; frames < 2;) {
    std::array<char, 4096> chunk;
    stream.append(chunk.data(), socket.read_some(asio::buffer(chunk)));
    if (at == std::string::npos) {
      const std::size_t end = stream.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      at = end + 4;
    }
    while (auto header = test::read_server_frame_header(
               reinterpret_cast<const unsigned char*>(stream.data()) + at, stream.size() - at)) {
      if (stream.size() - at < header->header_bytes + header->payload_bytes) break;
      at += header->header_bytes + header->payload_bytes;
      ++frames;
    }
  }

  std::string pings;
  for (std::size_t i = 0; i < kPings; ++i) pings += test::masked_control(0x89, "");
  ASSERT_EQ(pings.size(), kPings * kPingBytes);
  server_.occupy_workers(200ms);  // so that all of them are queued at once
  asio::write(socket, asio::buffer(pings));

  // Stands for another session's handler: it comes round between turns,
  // and takes the Pongs off the socket so that none waits for room.
  socket.non_blocking(true);
  std::size_t pong_bytes = 0;
  std::vector<std::size_t> answered;
  std::promise<void> all_answered;
  std::function<void()> look = [&] {
    std::array<char, 65536> chunk;
    boost::system::error_code ec;
    while (!ec) pong_bytes += socket.read_some(asio::buffer(chunk), ec);
    answered.push_back(pong_bytes / kPongBytes);
    if (answered.back() < kPings) {
      server_.post_to_worker(0, look);
    } else {
      all_answered.set_value();
    }
  };
  server_.post_to_worker(0, look);
  ASSERT_EQ(all_answered.get_future().wait_for(10s), std::future_status::ready);
  const std::size_t most_per_turn = READ_BYTES_PER_WAKE / kPingBytes + 1;
  for (std::size_t i = 1; i < answered.size(); ++i) {
    EXPECT_LE(answered[i] - answered[i - 1], most_per_turn) << "look " << i;
  }
}

TEST_F(SessionTest, WrongAccessCodeGetsNothing) {
  set_history("EURUSD", {1.0});
  start();
  const std::string wrong = "/?code=SESSION_TEST_CODE_012345678X";
  WsClient client;
  EXPECT_FALSE(client.connect(server_.port(), wrong));
  // Not a byte comes back before the server closes the connection: no
  // answer, no history.
  test::RawClient raw(server_.port());
  raw.send(test::upgrade_request(wrong));
  EXPECT_EQ(raw.receive_until_closed(), "");
  EXPECT_TRUE(wait_for_sessions_ended(2));
}

}  // namespace
}  // namespace ps
