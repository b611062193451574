// The whole service as one process, from its sources to a WebSocket client:
// sibling candles reach a client's "history" and "snapshot" after a sync
// cycle, and ticks written into the ring reach it after them, in order.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/candle_store_builder.h"
#include "support/ring_subscription.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;

rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  EXPECT_FALSE(document.HasParseError()) << text.substr(0, 200);
  return document;
}

// The closes that a fresh client receives for `symbol` (empty when absent).
std::vector<double> history_closes(std::uint16_t port, const std::string& target,
                                   const char* symbol) {
  WsClient client;
  if (!client.connect(port, target)) return {};
  const auto history = client.next_message();
  if (!history) return {};
  auto document = parse(*history);
  std::vector<double> closes;
  const auto& data = document["data"];
  if (data.HasMember(symbol)) {
    for (const auto& close : data[symbol].GetArray()) closes.push_back(close.GetDouble());
  }
  return closes;
}

// Polls fresh clients until `symbol` holds `count` closes, within `timeout`.
std::vector<double> wait_for_history(std::uint16_t port, const std::string& target,
                                     const char* symbol, std::size_t count,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<double> closes;
  while (std::chrono::steady_clock::now() < deadline) {
    closes = history_closes(port, target, symbol);
    if (closes.size() == count) break;
    std::this_thread::sleep_for(50ms);
  }
  return closes;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.file("daily_refs.json")) << R"({"EURUSD":1.0,"XAUUSD":2000})";
  }

  TempDir dir_;
};

TEST_F(EndToEndTest, SiblingCandlesReachHistoryAndSnapshotThenTicksFollowInOrder) {
  CandleStoreBuilder sibling(dir_.file("kline_db"));
  sibling.put_series("EURUSD", 1000, 150).flush();  // closes 1.0 .. 150.0
  RingWriter ring(dir_.file("live_ticks.mmap"));

  ServiceProcessOptions options;
  options.root = dir_.path().string();
  options.sync_pause = 200ms;
  ServiceProcess service(options);

  auto closes = wait_for_history(service.port(), service.admitted_target(), "EURUSD", 100, 10s);
  ASSERT_EQ(closes.size(), 100u);
  EXPECT_EQ(closes.front(), 51.0);
  EXPECT_EQ(closes.back(), 150.0);

  WsClient client;
  ASSERT_TRUE(client.connect(service.port(), service.admitted_target()));
  ASSERT_TRUE(client.next_message().has_value());  // history
  const auto snapshot = client.next_message();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_NE(snapshot->find(R"("EURUSD":{"s":"EURUSD","t":0,"b":150.0,"a":150.0,"p":14900.0})"),
            std::string::npos)
      << *snapshot;

  // Ticks written after the subscription arrive once each, in order, with
  // their change against the reference.
  ASSERT_TRUE(write_until_subscribed(ring, client, "EURUSD", 1'000'000'000));
  for (std::uint64_t i = 1; i <= 20; ++i) ring.write_tick("EURUSD", i, 1.03125, 1.04);
  for (std::uint64_t i = 1; i <= 20; ++i) {
    const auto tick = client.next_message();
    ASSERT_TRUE(tick.has_value()) << "tick " << i;
    EXPECT_EQ(*tick, R"({"s":"EURUSD","t":)" + std::to_string(i) +
                         R"(,"b":1.03125,"a":1.04,"p":3.13})");
  }
}

TEST_F(EndToEndTest, CandlesWrittenWhileRunningReachTheNextClientAfterACycle) {
  CandleStoreBuilder sibling(dir_.file("kline_db"));
  sibling.put_series("XAUUSD", 1, 10).flush();
  RingWriter ring(dir_.file("live_ticks.mmap"));

  ServiceProcessOptions options;
  options.root = dir_.path().string();
  options.sync_pause = 200ms;
  ServiceProcess service(options);
  ASSERT_EQ(wait_for_history(service.port(), service.admitted_target(), "XAUUSD", 10, 10s).size(),
            10u);

  // The sibling program goes on writing while the service runs.
  sibling.put_series("XAUUSD", 11, 5);
  const auto closes =
      wait_for_history(service.port(), service.admitted_target(), "XAUUSD", 15, 10s);
  ASSERT_EQ(closes.size(), 15u);
  EXPECT_EQ(closes.back(), 5.0);  // put_series numbers its closes from 1.0
}

}  // namespace
}  // namespace ps::test
