// The sibling store under live compaction: a writer process puts, flushes
// and compacts the sibling store without pause while the synchronisation
// task follows it through its secondary view with a short pause. Every
// candle reaches the own store within two cycles of being written, the copy
// keeps up however often table files and logs are replaced under the view,
// and nothing of the service writes in the sibling's directory.
//
// The task runs in this process, so that its cycles can be counted exactly;
// the writer is a process of its own, as the sibling program is. SOAK=1
// runs the writer for 60 s instead of 6. A second test runs the copy again
// and again against a sibling that flushes every few candles: a view that
// caught up during a flush can lack the flushed candles for a while, and no
// copy may skip them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/history_cache.h"
#include "core/settings.h"
#include "feeds/candle_sync.h"
#include "store/candle_store.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "core/descriptor_limit.h"
#include "support/http_server.h"
#include "support/process_runner.h"
#include "support/soak.h"
#include "support/store_view.h"
#include "support/temp_dir.h"

namespace ps::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Candles per instrument in the writer's first round.
constexpr std::uint64_t kPrefill = 4900;

// The newest time that the writer reports as written for every instrument,
// from the whole lines of its output so far; 0 before the first.
std::uint64_t reported_newest(const std::string& output) {
  const std::string_view whole(output.data(), output.rfind('\n') + 1);  // whole lines only
  const std::size_t at = whole.rfind("written ");
  if (at == std::string_view::npos) return 0;
  return std::stoull(std::string(whole.substr(at + 8, whole.find('\n', at) - at - 8)));
}

// The "file NAME" lines that the writer gives once its store is closed.
std::set<std::string> reported_files(const std::string& output) {
  std::set<std::string> files;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("file ")) files.insert(line.substr(5));
  }
  return files;
}

std::set<std::string> directory_files(const std::string& path) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    files.insert(entry.path().filename().string());
  }
  return files;
}

struct OpenFiles {
  int count = 0;                     // descriptors on files under the directory
  std::vector<std::string> written;  // of those, the ones open for writing
};

// The descriptors of this process on files under `directory`.
OpenFiles open_files_under(const std::string& directory) {
  OpenFiles found;
  const std::string prefix = std::filesystem::canonical(directory).string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with(prefix)) continue;
    ++found.count;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      const long flags = std::stol(line.substr(6), nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) found.written.push_back(target);
    }
  }
  return found;
}

ChildProcess start_writer(const std::string& path, std::chrono::seconds run_time) {
  ProcessOptions process;
  process.executable = SIBLING_WRITER_EXECUTABLE;
  process.environment = inherited_environment({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"});
  process.environment.push_back("WRITER_DB=" + path);
  process.environment.push_back("WRITER_SECONDS=" + std::to_string(run_time.count()));
  // Close to the keep count at once, so that the prune soon has work.
  process.environment.push_back("WRITER_PREFILL=" + std::to_string(kPrefill));
  return ChildProcess(process);
}

TEST(SiblingCompactionTest, EveryCandleIsCopiedWithinTwoCyclesAndTheSiblingIsUntouched) {
  // The view keeps every table file of the sibling open.
  raise_descriptor_limit();

  TempDir dir;
  const std::string kline_path = dir.file("kline_db");
  const std::chrono::seconds run_time = soak_requested() ? 60s : 6s;
  ChildProcess writer = start_writer(kline_path, run_time);
  // The service opens the sibling store only once it exists.
  const auto first_deadline = Clock::now() + 20s;
  while (reported_newest(writer.stdout_text()) == 0 && Clock::now() < first_deadline) {
    ASSERT_TRUE(writer.running()) << writer.stderr_text();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(reported_newest(writer.stdout_text()), 0u) << writer.stderr_text();

  auto kline = open_kline_store(kline_path, dir.file("kline_secondary"));
  ASSERT_TRUE(kline.ok()) << kline.error().text;
  auto own = open_own_store(dir.file("own_db"));
  ASSERT_TRUE(own.ok()) << own.error().text;
  auto history = std::make_shared<HistoryCache>();
  HttpServer exchange([](const RecordedRequest&) { return ScriptedReply::ok("[]"); });

  // After each cycle: what the writer had reported at the end of the cycle
  // before must be in the own store now.
  int cycles = 0;
  int cycles_after_writer = -1;  // counted from the first cycle that began after it ended
  std::uint64_t reported_before = 0;
  std::uint64_t max_lag = 0;
  std::vector<std::string> late;
  std::vector<std::string> holes;
  std::vector<std::string> written_in_sibling;
  int most_open = 0;
  std::optional<std::string> writer_output;
  HistoryMap history_seen;
  const Clock::time_point started = Clock::now();
  asio::io_context io;
  BlockingLane lane;  // after io: stopped before the task's context goes

  CandleSyncOptions options;
  options.exchange.base_url = exchange.base_url();
  options.pause = 50ms;
  options.after_cycle = [&]() -> asio::awaitable<void> {
    ++cycles;
    const std::string output = writer.stdout_text();
    const std::uint64_t reported_now = reported_newest(output);
    for (std::string_view symbol : STORE_FED_SYMBOLS) {
      const std::uint64_t copied = latest_candle_time(*own.value(), symbol).value_or(0);
      max_lag = std::max(max_lag, reported_now > copied ? reported_now - copied : 0);
      if (copied < reported_before) {
        late.push_back(std::string(symbol) + " at cycle " + std::to_string(cycles) + ": " +
                       std::to_string(copied) + " < " + std::to_string(reported_before));
      }
    }
    // The copy never skips a candle: every instrument holds one run of
    // consecutive times (a view that missed some would leave a hole).
    for (const auto& [symbol, candles] : read_candles(underlying_database(*own.value()))) {
      if (candles.rbegin()->first - candles.begin()->first + 1 != candles.size()) {
        holes.push_back(symbol + " at cycle " + std::to_string(cycles));
      }
    }
    const OpenFiles files = open_files_under(kline_path);
    most_open = std::max(most_open, files.count);
    written_in_sibling.insert(written_in_sibling.end(), files.written.begin(), files.written.end());
    reported_before = reported_now;
    if (cycles_after_writer >= 0) ++cycles_after_writer;
    if (cycles_after_writer < 0 && output.find("\ndone\n") != std::string::npos) {
      writer_output = output;
      cycles_after_writer = 0;  // the writer had ended before the next cycle's catch-up
    }
    if (cycles_after_writer == 2) {
      history_seen = co_await history->copy();
      io.stop();
    }
  };
  asio::co_spawn(io, run_candle_sync(own.value(), kline.value(), history, lane, std::move(options)),
                 asio::detached);
  io.run_for(run_time + 60s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  ASSERT_TRUE(writer_output.has_value()) << "the writer did not end: " << writer.stderr_text();
  const auto writer_status = writer.wait_for_exit(10s);
  ASSERT_TRUE(writer_status && writer_status->exited && writer_status->code == 0)
      << writer.stderr_text();
  ASSERT_EQ(cycles_after_writer, 2) << "cycles: " << cycles;
  EXPECT_TRUE(late.empty()) << late.size() << " late copies, first: " << late.front();
  EXPECT_TRUE(holes.empty()) << holes.size() << " holes, first: " << holes.front();
  EXPECT_TRUE(written_in_sibling.empty()) << "open for writing: " << written_in_sibling.front();

  // Nothing was created or removed in the sibling's directory after the
  // writer closed it, and the view keeps no files at all (its info log is
  // dropped).
  EXPECT_EQ(directory_files(kline_path), reported_files(*writer_output));
  EXPECT_TRUE(directory_files(dir.file("kline_secondary")).empty());

  // Every instrument holds the newest 5000 sibling candles, byte for byte,
  // and the history its newest 100 closes.
  const std::uint64_t newest = reported_newest(*writer_output);
  const std::uint64_t oldest_kept = newest > STORE_FED_KEEP ? newest - STORE_FED_KEEP + 1 : 1;
  const StoreContents stored = read_candles(underlying_database(*own.value()));
  for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
    const std::string symbol(STORE_FED_SYMBOLS[index]);
    InstrumentCandles expected;
    for (std::uint64_t time = oldest_kept; time <= newest; ++time) {
      expected.emplace(time, std::string(series_candle(index, time).view()));
    }
    ASSERT_TRUE(stored.contains(symbol)) << symbol;
    EXPECT_TRUE(stored.at(symbol) == expected)
        << symbol << ": " << stored.at(symbol).size() << " candles, newest "
        << stored.at(symbol).rbegin()->first;
    ASSERT_TRUE(history_seen.contains(symbol)) << symbol;
    EXPECT_EQ(*history_seen.at(symbol), newest_closes(expected)) << symbol;
  }
  EXPECT_EQ(stored.size(), STORE_FED_SYMBOLS.size());  // the exchange answered nothing

  std::cout << "[ figures  ] writer " << run_time.count() << " s, " << newest
            << " candles per instrument, " << newest - kPrefill << " after the first round"
            << (newest > STORE_FED_KEEP ? ", so pruned to the keep count; " : "; ") << cycles
            << " cycles in " << seconds << " s (" << seconds * 1000 / cycles
            << " ms per cycle incl. 50 ms pause); largest lag at a "
            << "cycle's end " << max_lag << " candles; late copies " << late.size() << ", holes "
            << holes.size() << "; at most " << most_open << " sibling files open in the view\n";
}

// The sibling flushes after every round of new candles while the copy runs
// again and again: a view that caught up in the middle of a flush may lack
// the flushed candles yet hold later ones, and such a run must never be
// copied, or the candles it lacks would be skipped for good.
TEST(SiblingCompactionTest, ACopyNeverSkipsCandlesThatAViewMissedDuringAFlush) {
  TempDir dir;
  CandleStoreBuilder sibling(dir.file("kline_db"));
  sibling.put(candle_key("EURUSD", 1), series_candle(0, 1).view());
  auto kline = open_kline_store(dir.file("kline_db"), dir.file("kline_secondary"));
  ASSERT_TRUE(kline.ok()) << kline.error().text;
  auto own = open_own_store(dir.file("own_db"));
  ASSERT_TRUE(own.ok()) << own.error().text;
  HistoryCache history;

  std::atomic<bool> stopping{false};
  std::thread writer([&] {
    for (std::uint64_t next = 2; !stopping; next += 10) {
      rocksdb::WriteBatch batch;
      for (std::uint64_t time = next; time < next + 10; ++time) {
        (void)batch.Put(candle_key("EURUSD", time), series_candle(0, time).view());
      }
      (void)sibling.db().Write(rocksdb::WriteOptions(), &batch);
      (void)sibling.db().Flush(rocksdb::FlushOptions());
    }
  });

  int copies = 0, with_holes = 0;
  asio::io_context io;
  BlockingLane lane;
  const SyncStores stores{own.value(), kline.value(), lane};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const Clock::time_point until = Clock::now() + 3s;
        for (; copies < 400 && Clock::now() < until; ++copies) {
          (void)kline.value()->catch_up_with_primary();  // as each phase begins
          co_await copy_store_fed_candles(stores, history, "EURUSD");
          const InstrumentCandles candles =
              read_candles(underlying_database(*own.value()))["EURUSD"];
          if (!candles.empty() &&
              candles.rbegin()->first - candles.begin()->first + 1 != candles.size()) {
            ++with_holes;
          }
        }
      },
      asio::detached);
  io.run();
  stopping = true;
  writer.join();

  const StoreContents stored = read_candles(underlying_database(*own.value()));
  ASSERT_TRUE(stored.contains("EURUSD"));
  EXPECT_EQ(with_holes, 0) << "of " << copies << " copies";
  std::cout << "[ figures  ] " << copies << " copies against a sibling flushing every 10 candles; "
            << stored.at("EURUSD").rbegin()->first << " candles copied; copies leaving a hole "
            << with_holes << "\n";
}

}  // namespace
}  // namespace ps::test
