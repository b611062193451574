// The demo without a browser: its stand-ins feed the demo's own build of
// price_socket so that every instrument has a history after one sync pause,
// new candles keep reaching clients, ticks flow, and Ctrl-C (SIGINT to the
// demo's process group) ends everything it started.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/settings.h"
#include "demo/demo_process.h"
#include "support/process_runner.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;

// The demo's sync pause is 10 s; a loaded machine gets ample room on top.
constexpr auto kSyncPause = 10s;
constexpr auto kAfterOneCycle = kSyncPause + 60s;

TEST(DemoTest, AfterOneSyncPauseEveryInstrumentHasHistoryAndNewCandlesKeepComing) {
  DemoProcess demo;
  const HistoryCloses first =
      wait_for_full_history(demo.port(), demo.target(), RECENT_CLOSES_MAX, kAfterOneCycle);
  ASSERT_TRUE(full_history(first, RECENT_CLOSES_MAX)) << first.size() << " instruments";
  EXPECT_EQ(first.size(), INSTRUMENT_TABLE.size());

  // The stand-ins close a candle every few seconds, in the sibling store and
  // at the exchange alike; a later cycle brings them to the next client.
  const auto deadline = std::chrono::steady_clock::now() + kAfterOneCycle;
  bool store_fed_moved = false, exchange_fed_moved = false;
  while (std::chrono::steady_clock::now() < deadline && !(store_fed_moved && exchange_fed_moved)) {
    std::this_thread::sleep_for(500ms);
    const auto later = client_history(demo.port(), demo.target());
    if (!later) continue;
    store_fed_moved = store_fed_moved || later->at("EURUSD") != first.at("EURUSD");
    exchange_fed_moved = exchange_fed_moved || later->at("BTCUSDT") != first.at("BTCUSDT");
  }
  EXPECT_TRUE(store_fed_moved);
  EXPECT_TRUE(exchange_fed_moved);
}

TEST(DemoTest, ASnapshotOfEveryInstrumentThenLiveTicks) {
  DemoProcess demo;
  ASSERT_TRUE(
      full_history(wait_for_full_history(demo.port(), demo.target(), 1, kAfterOneCycle), 1));

  WsClient client;
  ASSERT_TRUE(client.connect(demo.port(), demo.target()));
  ASSERT_TRUE(client.next_message().has_value());  // history
  const auto snapshot = client.next_message();
  ASSERT_TRUE(snapshot.has_value());
  rapidjson::Document document;
  document.Parse(snapshot->data(), snapshot->size());
  ASSERT_FALSE(document.HasParseError());
  EXPECT_STREQ(document["type"].GetString(), "snapshot");
  EXPECT_EQ(document["data"].MemberCount(), INSTRUMENT_TABLE.size());

  // Tens of ticks a second in all: the first comes well within 10 s.
  const auto tick = client.next_message(10s);
  ASSERT_TRUE(tick.has_value());
  document.Parse(tick->data(), tick->size());
  ASSERT_FALSE(document.HasParseError()) << *tick;
  EXPECT_FALSE(document.HasMember("type")) << *tick;
  EXPECT_GT(document["b"].GetDouble(), 0.0) << *tick;
  EXPECT_GE(document["a"].GetDouble(), document["b"].GetDouble()) << *tick;
}

TEST(DemoTest, CtrlCLeavesNoDemoProcessBehind) {
  DemoProcess demo;
  WsClient client;  // a session in progress when the demo ends
  ASSERT_TRUE(client.connect(demo.port(), demo.target()));

  ASSERT_EQ(::kill(-demo.group(), SIGINT), 0);
  const auto status = demo.child().wait_for_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the demo still runs after Ctrl-C";
  EXPECT_TRUE(status->exited) << "signal " << status->code;
  EXPECT_EQ(status->code, 0) << demo.child().stderr_text();
  EXPECT_TRUE(group_gone(demo.group(), 10s)) << "a process of the demo's group is left";
  EXPECT_TRUE(client.wait_for_end(10s));
  EXPECT_FALSE(wait_for_listener(demo.port(), 200ms)) << "the service still listens";
}

}  // namespace
}  // namespace ps::test
