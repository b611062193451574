// The own store's hot operations on stores of the size the service keeps:
// the recent-closes read of one instrument, one cycle's batch write, and the
// start-up pre-load of the whole instrument table.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <vector>

#include "core/settings.h"
#include "store/candle_store.h"
#include "store/history_loading.h"
#include "support/candle_store_builder.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

// Opens the store that `fill` built, flushed to table files as a long-running
// store would be.
template <typename Fill>
CandleStoreHandle build_store(const test::TempDir& dir, Fill fill) {
  {
    test::CandleStoreBuilder builder(dir.file("own_db"));
    fill(builder);
    builder.flush().close();
  }
  auto opened = open_own_store(dir.file("own_db"));
  if (!opened) throw std::runtime_error(opened.error().text);
  return std::move(opened).value();
}

void BM_LoadRecentCloses(benchmark::State& state) {
  test::TempDir dir;
  CandleStoreHandle store = build_store(dir, [](test::CandleStoreBuilder& b) {
    b.put_series("AUDUSD", 1, 5000);
    b.put_series("EURUSD", 1, 5000);
    b.put_series("GBPUSD", 1, 5000);
  });
  for (auto _ : state) {
    std::vector<double> closes = load_recent_closes(*store, "EURUSD");
    benchmark::DoNotOptimize(closes.data());
    if (closes.size() != RECENT_CLOSES_MAX) state.SkipWithError("wrong number of closes");
  }
  state.SetItemsProcessed(state.iterations() * RECENT_CLOSES_MAX);
}
BENCHMARK(BM_LoadRecentCloses);

void BM_WriteCandles5000(benchmark::State& state) {
  test::TempDir dir;
  CandleStoreHandle store = build_store(dir, [](test::CandleStoreBuilder&) {});
  std::vector<Candle> candles;
  for (std::uint64_t t = 0; t < 5000; ++t) {
    candles.push_back(test::make_candle(1'700'000'000'000 + t * 300'000, 1.0 + t));
  }
  for (auto _ : state) {
    if (!write_candles(*store, "XAUUSD", candles).ok()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(candles.size()));
}
BENCHMARK(BM_WriteCandles5000)->Unit(benchmark::kMillisecond);

void BM_PreloadAllInstruments(benchmark::State& state) {
  test::TempDir dir;
  // Full histories: the keep count of each group.
  CandleStoreHandle store = build_store(dir, [](test::CandleStoreBuilder& b) {
    for (auto symbol : STORE_FED_SYMBOLS) b.put_series(symbol, 1, STORE_FED_KEEP);
    for (auto symbol : EXCHANGE_FED_SYMBOLS) b.put_series(symbol, 1, EXCHANGE_FED_KEEP);
  });
  boost::asio::io_context io;
  for (auto _ : state) {
    HistoryCache cache;
    boost::asio::co_spawn(io, preload_history_cache(cache, *store), boost::asio::detached);
    io.restart();
    io.run();
    if (cache.entries().size() != INSTRUMENT_TABLE.size()) state.SkipWithError("missing entries");
  }
  state.SetItemsProcessed(state.iterations() * INSTRUMENT_TABLE.size());
}
BENCHMARK(BM_PreloadAllInstruments)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ps

BENCHMARK_MAIN();
