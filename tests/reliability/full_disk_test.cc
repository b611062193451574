// A full disk under the service's own store. The working folder (the own
// store and the sibling store's secondary view) is a 1 MiB tmpfs, and the
// sibling store beside it holds 5,000 candles of each of the 18 store-fed
// instruments, so that the first sync cycle runs out of space. The service
// must live on and stay silent: ticks still reach a client, the history
// stored before the disk filled is served, and once the disk has room
// again later cycles store the rest.
//
// Mounting needs the right to mount; without it the test skips itself.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "service/standard_streams.h"
#include "store/candle_store.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "support/ring_subscription.h"
#include "support/ring_writer.h"
#include "support/service_process.h"
#include "support/small_disk.h"
#include "support/store_view.h"
#include "support/temp_dir.h"
#include "support/tick_message.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using History = std::map<std::string, std::vector<double>>;

constexpr std::uint64_t kSiblingCandles = 5000;  // per instrument: one copy each
constexpr std::uint64_t kMiB = 1024 * 1024;
// Less room than one instrument's copy takes (about 330 KiB).
constexpr std::uint64_t kFullDisk = 64 * 1024;
// RocksDB resumes writing on its own once the disk has room for a whole
// memtable again (64 MiB by default); this is well above that.
constexpr std::uint64_t kRoomyDisk = 128 * kMiB;

void fill_sibling_store(const std::string& path) {
  CandleStoreBuilder sibling(path);
  for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
    rocksdb::WriteBatch batch;
    for (std::uint64_t time = 1; time <= kSiblingCandles; ++time) {
      ASSERT_TRUE(
          batch.Put(candle_key(STORE_FED_SYMBOLS[index], time), series_candle(index, time).view())
              .ok());
    }
    ASSERT_TRUE(sibling.db().Write(rocksdb::WriteOptions(), &batch).ok());
  }
  sibling.flush().close();
}

// The closes that a history holds once every sibling candle is stored.
std::vector<double> all_stored_closes(std::size_t index) {
  InstrumentCandles candles;
  for (std::uint64_t time = kSiblingCandles - RECENT_CLOSES_MAX + 1; time <= kSiblingCandles;
       ++time) {
    candles.emplace(time, std::string(series_candle(index, time).view()));
  }
  return newest_closes(candles);
}

// Whether the history shows every store-fed instrument with the newest
// closes of the sibling store.
bool holds_every_sibling_candle(const History& history) {
  for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
    const auto found = history.find(std::string(STORE_FED_SYMBOLS[index]));
    if (found == history.end() || found->second != all_stored_closes(index)) return false;
  }
  return true;
}

// A fresh client's "history", or none when it is not served one.
std::optional<History> client_history(ServiceProcess& service) {
  WsClient client;
  if (!client.connect(service.port(), service.admitted_target())) return std::nullopt;
  const std::optional<std::string> text = client.next_message();
  if (!text) return std::nullopt;
  rapidjson::Document document;
  document.Parse(text->data(), text->size());
  if (document.HasParseError() || !document.HasMember("data")) return std::nullopt;
  History history;
  for (const auto& member : document["data"].GetObject()) {
    std::vector<double>& closes = history[member.name.GetString()];
    for (const auto& close : member.value.GetArray()) closes.push_back(close.GetDouble());
  }
  return history;
}

// Polls until `done` holds, while the service runs; false when it ends or
// the time is up.
bool wait_while_running(ServiceProcess& service, const std::function<bool()>& done,
                        std::chrono::seconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && service.child().running()) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ending_of(ServiceProcess& service) {
  const std::optional<ExitStatus> status = service.child().wait_for_exit(1s);
  if (!status) return "the service still runs";
  return (status->exited ? "the service exited with " : "the service ended by signal ") +
         std::to_string(status->code) + ": " + service.child().stderr_text();
}

TEST(FullDiskTest, ServiceServesOnAndStoresCandlesAgainOnceTheDiskHasRoom) {
  TempDir dir;
  const std::string root = dir.path().string();
  SmallDisk disk(dir.file("work"), kMiB);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for the full disk: " << disk.error();
  // The service's paths under `root` lead into the small disk; the sibling
  // store and the ring file stay on the roomy one.
  for (const char* folder : {"own_db", "kline_secondary"}) {
    std::filesystem::create_directory(disk.path() + "/" + folder);
    std::filesystem::create_directory_symlink(disk.path() + "/" + folder, dir.file(folder));
  }
  fill_sibling_store(dir.file("kline_db"));
  if (HasFatalFailure()) return;
  RingWriter ring(dir.file("live_ticks.mmap"));

  ServiceProcessOptions options;
  options.root = root;
  options.sync_pause = 100ms;
  ServiceProcess service(options);

  // The first cycle fills the disk, and every instrument after the full
  // disk is visited: its write fails, and the refresh that follows gives it
  // what the store holds, nothing.
  std::optional<History> history;
  ASSERT_TRUE(wait_while_running(service, [&] {
    history = client_history(service);
    return disk.free_bytes() < kFullDisk && history && history->contains("GER40");
  })) << ending_of(service);
  EXPECT_EQ(history->at("GER40"), std::vector<double>{});
  // What was stored before the disk filled is served.
  EXPECT_EQ(history->at("EURUSD"), all_stored_closes(0));

  // Live ticks need no disk.
  WsClient client;
  ASSERT_TRUE(client.connect(service.port(), service.admitted_target()));
  ASSERT_TRUE(client.next_message().has_value());  // history
  ASSERT_TRUE(client.next_message().has_value());  // snapshot
  ASSERT_TRUE(write_until_subscribed(ring, client, "EURUSD", 1'000'000)) << ending_of(service);
  ring.write_tick("EURUSD", 2'000'000, 1.5, 1.6);
  const std::optional<std::string> tick = client.next_message();
  ASSERT_TRUE(tick.has_value());
  EXPECT_EQ(tick_time(*tick), 2'000'000u);

  // Room again: later cycles store every instrument's candles.
  ASSERT_TRUE(disk.resize(kRoomyDisk));
  ASSERT_TRUE(wait_while_running(service, [&] {
    history = client_history(service);
    return history && holds_every_sibling_candle(*history);
  })) << ending_of(service);
  {
    Result<CandleStoreHandle> view = open_kline_store(dir.file("own_db"), dir.file("own_view"));
    ASSERT_TRUE(view.ok()) << view.error().text;
    const StoreContents stored = read_candles(underlying_database(*view.value()));
    for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
      const auto found = stored.find(STORE_FED_SYMBOLS[index]);
      ASSERT_NE(found, stored.end()) << STORE_FED_SYMBOLS[index];
      ASSERT_EQ(found->second.size(), kSiblingCandles) << STORE_FED_SYMBOLS[index];
      for (const auto& [time, value] : found->second) {
        ASSERT_EQ(value, series_candle(index, time).view()) << STORE_FED_SYMBOLS[index] << time;
      }
    }
  }

  // Silent throughout: the failures were dropped without a message.
  ASSERT_TRUE(service.child().running()) << ending_of(service);
  service.child().kill();
  EXPECT_EQ(service.child().stdout_text(), STARTUP_LINE);
  EXPECT_EQ(service.child().stderr_text(), "");
}

}  // namespace
}  // namespace ps::test
