// The candle synchronisation task: in endless cycles, copies new candles of
// the store-fed instruments from the sibling store, fetches new candles of
// the exchange-fed instruments from the exchange, writes, prunes and
// refreshes the history cache, then pauses. The only writer of the own store
// and of the history cache after start-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "core/history_cache.h"
#include "feeds/exchange_client.h"
#include "store/candle_store.h"

namespace ps {

struct CandleSyncOptions {
  ExchangeClientOptions exchange;
  // Pause after each whole cycle, on the monotonic clock.
  std::chrono::milliseconds pause{std::chrono::seconds(300)};
};

// Never returns on its own. When the exchange client cannot be built, writes
// a fault report to standard error and ends this task alone.
boost::asio::awaitable<void> run_candle_sync(CandleStoreHandle own_store,
                                             CandleStoreHandle kline_store,
                                             HistoryCacheHandle history,
                                             CandleSyncOptions options);

}  // namespace ps
