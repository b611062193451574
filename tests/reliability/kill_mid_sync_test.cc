// Kill -9 in the middle of synchronisation: the sibling store holds many
// candles and keeps growing, the service syncs with a short pause, and it
// is killed at random points of its cycles (and now and then during its
// start-up, the first time while it creates its own store). After every
// kill the service starts again on the same own store and listens; no
// candle that the own store held before the kill is lost or changed,
// beyond the oldest that the keep count lets a prune delete; and a
// client's "history" matches the store's newest 100 closes.
//
// The own store is read after each restart, and right before each kill,
// through a secondary view of the test's own. SOAK=1 kills 50 times
// instead of 8; SOAK_SEED picks the random kill points (printed).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "store/candle_store.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "support/process_runner.h"
#include "support/ring_writer.h"
#include "support/soak.h"
#include "support/store_view.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace ps::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kEntryCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0";
constexpr std::uint64_t kInitialCandles = 4000;  // per instrument
constexpr std::uint64_t kRoundCandles = 10;      // per instrument, every 10 ms

// Puts new candles of every store-fed instrument into the sibling store,
// in rounds, from a thread of its own; it can be held between two rounds,
// so that the test knows the sibling's newest time exactly.
class SiblingFeeder {
 public:
  explicit SiblingFeeder(const std::string& path) : store_(path) {
    write_round(kInitialCandles);
    store_.flush();
    thread_ = std::thread([this] { run(); });
  }
  ~SiblingFeeder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Holds the feeder after its current round; gives the newest time then.
  std::uint64_t hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.wait(lock, [this] { return idle_; });
    return newest_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  void write_round(std::uint64_t count) {
    for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
      rocksdb::WriteBatch batch;
      for (std::uint64_t time = newest_ + 1; time <= newest_ + count; ++time) {
        const rocksdb::Status put = batch.Put(candle_key(STORE_FED_SYMBOLS[index], time),
                                              series_candle(index, time).view());
        if (!put.ok()) throw std::runtime_error(put.ToString());
      }
      const rocksdb::Status written = store_.db().Write(rocksdb::WriteOptions(), &batch);
      if (!written.ok()) throw std::runtime_error(written.ToString());
    }
    newest_ += count;
  }

  void run() {
    for (int round = 1;; ++round) {
      {
        std::unique_lock lock(mutex_);
        idle_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return stopping_ || !held_; });
        if (stopping_) return;
        idle_ = false;
      }
      write_round(kRoundCandles);
      if (round % 20 == 0) store_.flush();  // table files as well as the log
      std::this_thread::sleep_for(10ms);
    }
  }

  CandleStoreBuilder store_;
  std::uint64_t newest_ = 0;  // written by the feeder thread only while not idle
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool idle_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

ChildProcess spawn_service(const std::string& root) {
  std::filesystem::remove(root + "/port");
  ProcessOptions process;
  process.executable = SERVICE_HARNESS_EXECUTABLE;
  process.environment = inherited_environment({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"});
  process.environment.push_back("HARNESS_ROOT=" + root);
  process.environment.push_back("HARNESS_PORT_FILE=" + root + "/port");
  process.environment.push_back("HARNESS_PAUSE_MS=20");
  process.environment.push_back(std::string("ENTRY_CODE=") + kEntryCode);
  return ChildProcess(process);
}

std::optional<std::uint16_t> wait_listening(ChildProcess& child, const std::string& root,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::ifstream file(root + "/port");
    unsigned port = 0;
    if (file >> port) return static_cast<std::uint16_t>(port);
    if (!child.running()) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// The closes per symbol of a fresh client's "history"; none when the
// client is not served one.
std::optional<std::map<std::string, std::vector<double>>> client_history(std::uint16_t port) {
  WsClient client;
  if (!client.connect(port, std::string("/?code=") + kEntryCode)) return std::nullopt;
  const std::optional<std::string> text = client.next_message();
  if (!text) return std::nullopt;
  rapidjson::Document document;
  document.Parse(text->data(), text->size());
  if (document.HasParseError() || !document.HasMember("data")) return std::nullopt;
  std::map<std::string, std::vector<double>> history;
  for (const auto& member : document["data"].GetObject()) {
    std::vector<double>& closes = history[member.name.GetString()];
    for (const auto& close : member.value.GetArray()) closes.push_back(close.GetDouble());
  }
  return history;
}

// What every stored candle must be: the sibling's, byte for byte, in one
// run of consecutive times (the copy never leaves a gap), and never more
// than one cycle's copy beyond the keep count.
void expect_sound(const StoreContents& stored, const std::string& when) {
  for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
    auto found = stored.find(STORE_FED_SYMBOLS[index]);
    if (found == stored.end()) continue;
    const InstrumentCandles& candles = found->second;
    const std::uint64_t oldest = candles.begin()->first;
    EXPECT_EQ(candles.rbegin()->first - oldest + 1, candles.size())
        << STORE_FED_SYMBOLS[index] << " has a gap " << when;
    EXPECT_LE(candles.size(), STORE_FED_KEEP + STORE_COPY_LIMIT) << when;
    for (const auto& [time, value] : candles) {
      if (value != series_candle(index, time).view()) {
        ADD_FAILURE() << STORE_FED_SYMBOLS[index] << " at " << time << " changed " << when;
        break;
      }
    }
  }
  for (std::string_view symbol : EXCHANGE_FED_SYMBOLS) {
    EXPECT_FALSE(stored.contains(symbol)) << when;
  }
}

// Everything `before` held is in `after` unchanged, except the oldest
// candles of an instrument that still keeps at least the keep count.
void expect_kept(const StoreContents& before, const StoreContents& after, const std::string& when) {
  for (const auto& [symbol, held] : before) {
    auto found = after.find(symbol);
    ASSERT_NE(found, after.end()) << symbol << " vanished " << when;
    const InstrumentCandles& kept = found->second;
    const std::uint64_t oldest_kept = kept.begin()->first;
    EXPECT_GE(kept.rbegin()->first, held.rbegin()->first) << symbol << " lost its newest " << when;
    if (held.begin()->first < oldest_kept) {
      EXPECT_GE(kept.size(), STORE_FED_KEEP) << symbol << " pruned below the keep count " << when;
    }
    for (auto it = held.lower_bound(oldest_kept); it != held.end(); ++it) {
      auto same = kept.find(it->first);
      if (same == kept.end() || same->second != it->second) {
        ADD_FAILURE() << symbol << " lost or changed the candle at " << it->first << " " << when;
        break;
      }
    }
  }
}

TEST(KillMidSyncTest, RestartKeepsEveryStoredCandleAndServesTheStoresHistory) {
  TempDir dir;
  const std::string root = dir.path().string();
  const std::string own_path = dir.file("own_db");
  RingWriter::create_file(dir.file("live_ticks.mmap"), TICK_RING_MIN_BYTES);
  SiblingFeeder feeder(dir.file("kline_db"));

  const int kills = soak_requested() ? 50 : 8;
  const char* seed_text = std::getenv("SOAK_SEED");
  const unsigned seed =
      seed_text != nullptr ? static_cast<unsigned>(std::stoul(seed_text)) : 20240611u;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> run_ms(0, 400);
  std::uniform_int_distribution<int> start_ms(0, 150);

  StoreContents previous;  // the own store as the last restart found it
  StoreContents seen;      // the own store right before the last kill
  std::vector<double> restart_ms;
  int startup_kills = 0;
  std::size_t largest = 0;
  double catch_up_ms = 0;

  for (int start = 0; start <= kills; ++start) {
    const std::string when = "after kill " + std::to_string(start);
    // Now and then during start-up as well; the first time while the own
    // store is being created.
    if (start % 4 == 0) {
      ChildProcess early = spawn_service(root);
      std::this_thread::sleep_for(std::chrono::milliseconds(start_ms(random)));
      early.kill();
      ++startup_kills;
    }

    const Clock::time_point spawned = Clock::now();
    ChildProcess service = spawn_service(root);
    const std::optional<std::uint16_t> port = wait_listening(service, root, 20s);
    ASSERT_TRUE(port.has_value()) << "no restart " << when << ": " << service.stderr_text();
    restart_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - spawned).count());

    // What the restarted service found: everything that was there before.
    Result<CandleStoreHandle> view =
        open_kline_store(own_path, dir.file("view_" + std::to_string(start)));
    ASSERT_TRUE(view.ok()) << view.error().text;
    const StoreContents recovered = read_candles(underlying_database(*view.value()));
    expect_sound(recovered, when);
    expect_kept(previous, recovered, when + " (since the restart before)");
    expect_kept(seen, recovered, when + " (seen right before it)");
    if (HasFatalFailure()) return;
    for (const auto& [symbol, candles] : recovered) largest = std::max(largest, candles.size());
    previous = recovered;
    if (start == kills) break;

    // Held sibling: the copy catches up, and then the history must be the
    // store's newest 100 closes, which are the sibling's.
    const std::uint64_t newest = feeder.hold();
    std::map<std::string, std::vector<double>> expected;
    for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
      InstrumentCandles candles;
      for (std::uint64_t time = newest - RECENT_CLOSES_MAX + 1; time <= newest; ++time) {
        candles.emplace(time, std::string(series_candle(index, time).view()));
      }
      expected[std::string(STORE_FED_SYMBOLS[index])] = newest_closes(candles);
    }
    std::optional<std::map<std::string, std::vector<double>>> history;
    const Clock::time_point held = Clock::now();
    const auto deadline = held + 20s;
    do {
      history = client_history(*port);
      if (history == expected) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    ASSERT_EQ(history, expected) << "history never caught up with the sibling " << when;
    catch_up_ms += std::chrono::duration<double, std::milli>(Clock::now() - held).count();
    ASSERT_TRUE(view.value()->catch_up_with_primary().ok());
    const StoreContents stored = read_candles(underlying_database(*view.value()));
    for (const auto& [symbol, closes] : *history) {
      ASSERT_TRUE(stored.contains(symbol)) << symbol << " " << when;
      EXPECT_EQ(newest_closes(stored.at(symbol)), closes) << symbol << " " << when;
    }
    feeder.release();

    // A random point of the running cycles; the view caught up just before
    // the kill holds what the service had written by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(random)));
    ASSERT_TRUE(view.value()->catch_up_with_primary().ok());
    seen = read_candles(underlying_database(*view.value()));
    service.kill();
  }

  std::sort(restart_ms.begin(), restart_ms.end());
  std::cout << "[ figures  ] seed " << seed << ": " << kills << " kills while syncing, "
            << startup_kills << " more during start-up; restart to listening p50 "
            << restart_ms[restart_ms.size() / 2] << " ms, max " << restart_ms.back()
            << " ms; history caught up with a held sibling in " << catch_up_ms / kills
            << " ms on average; most candles of one instrument after a restart " << largest << "\n";
}

}  // namespace
}  // namespace ps::test
