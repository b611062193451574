// One whole synchronisation cycle over all 29 instruments: 5000 new sibling
// candles for each store-fed instrument and a loopback exchange answering
// 1000 rows for each exchange-fed one, into a fresh own store. Reports the
// cycle's wall time and the process's peak resident set.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/history_cache.h"
#include "core/settings.h"
#include "feeds/candle_sync.h"
#include "store/candle_store.h"
#include "support/candle_store_builder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

namespace asio = boost::asio;

// Each store-fed symbol gets this many candles in the sibling store, which the cycle then copies
// into the fresh own store.
constexpr int kSiblingCandles = 5000;
constexpr std::uint64_t kExchangeRows = 1000;

// Builds a JSON array of `rows` twelve-element rows, each opening 300000 ms after the last, with
// prices cycling through 100 to 149 plus ".25". For example, row 2 opens at 1700000600000, closes
// at 1700000899999 and carries "102.25" four times.
std::string exchange_reply(std::uint64_t rows) {
  std::string body = "[";
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i > 0) body += ',';
    const std::string price = "\"" + std::to_string(100 + i % 50) + ".25\"";
    body += "[" + std::to_string(1700000000000 + i * 300000) + "," + price + "," + price + "," +
            price + "," + price + ",\"12.5\"," + std::to_string(1700000299999 + i * 300000) +
            ",\"1000.0\",42,\"6.0\",\"600.0\",\"0\"]";
  }
  return body + "]";
}

// On Linux, ru_maxrss is the peak resident set of the whole process in KiB, so the figure also
// covers the setup done outside the timed region.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Turns a failed Result into an exception, so a broken setup aborts the benchmark instead of
// timing a cycle that did nothing.
template <typename T>
T expect_ok(Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.error().text);
  return std::move(result).value();
}

// The sibling store, the reply text and the loopback exchange are built once and shared by every
// iteration. Each iteration gets its own store and its own context, so no cycle finds the data of
// an earlier one.
void BM_WholeCycle(benchmark::State& state) {
  test::TempDir dir;
  test::CandleStoreBuilder sibling(dir.file("kline"));
  for (std::string_view symbol : STORE_FED_SYMBOLS) sibling.put_series(symbol, 1, kSiblingCandles);
  sibling.flush();
  const std::string reply = exchange_reply(kExchangeRows);
  test::HttpServer exchange(
      [&](const test::RecordedRequest&) { return test::ScriptedReply::ok(reply); });
  CandleStoreHandle kline = expect_ok(open_kline_store(dir.file("kline"), dir.file("secondary")));

  // Numbers the own-store paths, so each iteration opens a store that does not exist yet.
  int run = 0;
  BlockingLane lane;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string own_path = dir.file("own_" + std::to_string(run++));
    CandleStoreHandle own = expect_ok(open_own_store(own_path));
    auto history = std::make_shared<HistoryCache>();
    auto io = std::make_unique<asio::io_context>();
    CandleSyncOptions options;
    options.exchange.base_url = exchange.base_url();
    // The one-hour pause keeps the task from starting a second cycle. after_cycle stops the
    // context, so io->run() returns once the first cycle ends.
    options.pause = std::chrono::hours(1);
    options.after_cycle = [context = io.get()]() -> asio::awaitable<void> {
      context->stop();
      co_return;
    };
    state.ResumeTiming();

    // Only this spawn and run fall inside the timed region; opening the stores and cleaning up sit
    // between PauseTiming and ResumeTiming.
    asio::co_spawn(*io, run_candle_sync(own, kline, history, lane, std::move(options)),
                   asio::detached);
    io->run();

    state.PauseTiming();
    io.reset();  // ends the task and lets go of its store handles
    // No lock needed: the task is gone.
    if (history->entries().size() != INSTRUMENT_TABLE.size()) {
      // A cycle that left any instrument out of the history cache marks the run as failed instead
      // of reporting its time.
      state.SkipWithError("not every instrument was refreshed");
    }
    // The store handle is dropped before its directory is deleted.
    own.reset();
    std::filesystem::remove_all(own_path);
    state.ResumeTiming();
  }
  // Candles moved per cycle: store-fed symbols times 5000 plus exchange-fed symbols times 1000.
  state.counters["candles_per_cycle"] = static_cast<double>(
      STORE_FED_SYMBOLS.size() * kSiblingCandles + EXCHANGE_FED_SYMBOLS.size() * kExchangeRows);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}
// Real time is measured because the cycle waits on the loopback server and on store I/O, not only
// on this thread's CPU.
BENCHMARK(BM_WholeCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace ps

BENCHMARK_MAIN();
