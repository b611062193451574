/*
 * Checks how the history cache is filled from the candle store. preload_history_cache enters only
 * the INSTRUMENT_TABLE instruments that have at least one loadable close. refresh_history_entry
 * replaces one instrument's list, and enters it even when it is empty, under the cache's lock.
 * Each coroutine runs to completion on a fresh io_context through run(), and entries() takes its
 * snapshot through copy().
 */
#include "store/history_loading.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/candle_store_builder.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

namespace asio = boost::asio;
using test::build_own_store;
using test::CandleStoreBuilder;
using test::make_candle;

// Runs the awaitable to completion on a fresh io_context.
template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  // With use_future, result.get() returns the coroutine's value or rethrows its exception once
  // io.run() has drained the context.
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

class HistoryLoadingTest : public ::testing::Test {
 protected:
  void open(const std::function<void(CandleStoreBuilder&)>& fill) {
    store_ = build_own_store(dir_.file("own_db"), fill);
  }

  HistoryMap entries() { return run(cache_.copy()); }

  test::TempDir dir_;
  CandleStoreHandle store_;
  BlockingLane lane_;
  HistoryCache cache_;
};

// EURUSD has 150 closes, of which the cache keeps the newest 100: 51 to 150. SHIBUSDT's two
// candles, at times 7 and 8, carry closes 1 and 2.
void fill_mixed(CandleStoreBuilder& b) {
  b.put_series("EURUSD", 1, 150);
  for (int t = 1; t <= 20; ++t) b.put("BTCUSDT", make_candle(t, 0.0));  // all-zero closes
  b.put(candle_key("GBPUSD", 1), std::string(47, '\x01'));              // no 48-byte value
  b.put_series("NOTLISTED", 1, 5);                                      // not in the table
  b.put_series("SHIBUSDT", 7, 2);
}

TEST_F(HistoryLoadingTest, PreloadEntersOnlyInstrumentsWithCloses) {
  open(fill_mixed);
  run(preload_history_cache(cache_, *store_));
  HistoryMap map = entries();
  ASSERT_EQ(map.size(), 2u);
  ASSERT_TRUE(map.contains("EURUSD"));
  ASSERT_EQ(map["EURUSD"]->size(), 100u);
  EXPECT_EQ(map["EURUSD"]->front(), 51.0);
  EXPECT_EQ(map["EURUSD"]->back(), 150.0);
  ASSERT_TRUE(map.contains("SHIBUSDT"));
  EXPECT_EQ(*map["SHIBUSDT"], (Closes{1.0, 2.0}));
}

TEST_F(HistoryLoadingTest, PreloadOfAnEmptyStoreLeavesTheCacheEmpty) {
  open([](CandleStoreBuilder&) {});
  run(preload_history_cache(cache_, *store_));
  EXPECT_TRUE(entries().empty());
}

TEST_F(HistoryLoadingTest, PreloadCoversTheWholeTable) {
  open([](CandleStoreBuilder& b) {
    // Every table instrument gets 120 candles, more than RECENT_CLOSES_MAX, so each entry is
    // capped at that size.
    for (std::string_view symbol : INSTRUMENT_TABLE) b.put_series(symbol, 1000, 120);
  });
  run(preload_history_cache(cache_, *store_));
  HistoryMap map = entries();
  ASSERT_EQ(map.size(), INSTRUMENT_TABLE.size());
  for (std::string_view symbol : INSTRUMENT_TABLE) {
    ASSERT_TRUE(map.contains(std::string(symbol))) << symbol;
    EXPECT_EQ(map[std::string(symbol)]->size(), RECENT_CLOSES_MAX) << symbol;
  }
}

// Which entry a refresh leaves, whatever the pre-load made of it.
struct RefreshCase {
  std::string symbol;
  bool preloaded;    // has an entry after the pre-load
  Closes refreshed;  // the entry after the refresh
};

class RefreshTest : public HistoryLoadingTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, EntersTheListAnEmptyOneToo) {
  const RefreshCase& c = GetParam();
  open(fill_mixed);
  run(preload_history_cache(cache_, *store_));
  EXPECT_EQ(entries().contains(c.symbol), c.preloaded);
  run(refresh_history_entry(cache_, store_, lane_, c.symbol));
  HistoryMap map = entries();
  ASSERT_TRUE(map.contains(c.symbol));
  EXPECT_EQ(*map[c.symbol], c.refreshed);
  // The pre-load made two entries; a refresh adds one only for an instrument that had no entry
  // before.
  EXPECT_EQ(map.size(), 2u + (c.preloaded ? 0 : 1)) << "other entries untouched";
}

// BTCUSDT has only zero closes, GBPUSD only a short value, and ETHUSDT nothing at all, so each
// gets an empty list. SHIBUSDT keeps its two closes.
INSTANTIATE_TEST_SUITE_P(Instruments, RefreshTest,
                         ::testing::Values(RefreshCase{"BTCUSDT", false, {}},
                                           RefreshCase{"GBPUSD", false, {}},
                                           RefreshCase{"ETHUSDT", false, {}},
                                           RefreshCase{"SHIBUSDT", true, {1.0, 2.0}}),
                         [](const auto& info) { return info.param.symbol; });

TEST_F(HistoryLoadingTest, RefreshReplacesTheEarlierList) {
  open([](CandleStoreBuilder& b) { b.put_series("ETHUSDT", 1, 3); });
  run(preload_history_cache(cache_, *store_));
  SharedCloses before = entries().at("ETHUSDT");
  // Time 4 adds close 9.5, while time 2 is overwritten with a zero close that is skipped; the list
  // becomes 1, 3, 9.5.
  ASSERT_TRUE(write_candles(*store_, "ETHUSDT", {make_candle(4, 9.5), make_candle(2, 0.0)}).ok());
  run(refresh_history_entry(cache_, store_, lane_, "ETHUSDT"));
  EXPECT_EQ(*entries().at("ETHUSDT"), (Closes{1.0, 3.0, 9.5}));
  // before still points to the earlier shared list, so the refresh installs a new list instead of
  // changing the old one.
  EXPECT_EQ(*before, (Closes{1.0, 2.0, 3.0})) << "a copy taken earlier keeps its list";
}

TEST_F(HistoryLoadingTest, RefreshWaitsForReadersToLetGo) {
  open([](CandleStoreBuilder& b) { b.put_series("AAPL", 1, 2); });
  asio::io_context io;
  // The guard lives outside the coroutine, so the read lock stays held after io.run() returns,
  // until release().
  AsyncRwLock::ReadGuard reader;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reader = co_await cache_.lock().read(); },
      asio::detached);
  io.run();
  ASSERT_TRUE(reader.holds());

  bool refreshed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await refresh_history_entry(cache_, store_, lane_, "AAPL");
        refreshed = true;
      },
      asio::detached);
  io.restart();
  // poll() runs only handlers that are ready, so the refresh stops at its wait for the lock and
  // the call returns.
  io.poll();  // runs the refresh up to its wait, without waiting for it
  EXPECT_FALSE(refreshed);
  EXPECT_TRUE(cache_.entries().empty());  // the read lock is still held here

  // Releasing the read lock lets the waiting refresh take the lock and finish during the run()
  // below.
  reader.release();
  io.restart();
  io.run();
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(*entries().at("AAPL"), (Closes{1.0, 2.0}));
}

}  // namespace
}  // namespace ps
