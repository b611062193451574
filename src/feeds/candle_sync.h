// The candle synchronisation task: in endless cycles, copies new candles of
// the store-fed instruments from the sibling store, fetches new candles of
// the exchange-fed instruments from the exchange, writes, prunes and
// refreshes the history cache, then pauses. The only writer of the own store
// and of the history cache after start-up.
//
// One task, spawned once by start-up; it may resume on any worker thread
// after a suspension. Its store calls run on a blocking lane of its own and
// are awaited, so that they never hold a worker thread (the worker threads
// carry the tick fan-out). The history cache's write lock is held only
// across the one store read of a refresh, never across an exchange request,
// a write, a prune or the pause.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "core/blocking_lane.h"
#include "core/history_cache.h"
#include "feeds/exchange_client.h"
#include "store/candle_store.h"

namespace ps {

struct CandleSyncOptions {
  ExchangeClientOptions exchange;
  // Pause after each whole cycle, on the monotonic clock.
  std::chrono::milliseconds pause{std::chrono::seconds(300)};
  // When set, awaited on the task after each whole cycle, before the pause.
  // Lets tests and benchmarks see the stores between cycles; the service
  // leaves it empty.
  std::function<boost::asio::awaitable<void>()> after_cycle;
};

// Never returns on its own. When the exchange client cannot be built, writes
// a fault report to standard error and ends this task alone. The store calls
// run on `store_lane`, whose owner stops it before the task's context goes.
boost::asio::awaitable<void> run_candle_sync(CandleStoreHandle own_store,
                                             CandleStoreHandle kline_store,
                                             HistoryCacheHandle history, BlockingLane& store_lane,
                                             CandleSyncOptions options);

// The two stores of the task, and the lane on which their calls run.
struct SyncStores {
  CandleStoreHandle own;
  CandleStoreHandle kline;
  BlockingLane& lane;
};

// One store-fed instrument: copies up to STORE_COPY_LIMIT sibling candles
// newer than the own store's newest, once a later catch-up of the sibling
// view shows the same run, then writes, prunes and refreshes.
boost::asio::awaitable<void> copy_store_fed_candles(const SyncStores& stores, HistoryCache& history,
                                                    std::string_view symbol);

// One exchange-fed instrument: fetches the candles after the own store's
// newest, then writes, prunes and refreshes. A failed request skips the
// instrument for this cycle.
boost::asio::awaitable<void> sync_exchange_fed_candles(const SyncStores& stores,
                                                       ExchangeClient& client,
                                                       HistoryCache& history,
                                                       std::string_view symbol);

}  // namespace ps
