// Filling the history cache from the own store.
//
// The start-up task calls `preload_history_cache` once, before any other task
// exists; its store reads run on the calling thread. Afterwards only the
// candle synchronisation task calls `refresh_history_entry`, whose store read
// runs on the task's blocking lane. Both take the cache's write lock and hold
// it across their store reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/blocking_lane.h"
#include "core/history_cache.h"
#include "store/candle_store.h"

namespace ps {

// Start-up: under the write lock, for each instrument of the table in order,
// enters its recent closes when there are any. Never fails.
boost::asio::awaitable<void> preload_history_cache(HistoryCache& cache, CandleStore& own_store);

// Replaces one instrument's entry with its recent closes, an empty list too.
// The write lock is held across the one store read, which runs on `lane`.
boost::asio::awaitable<void> refresh_history_entry(HistoryCache& cache, CandleStoreHandle own_store,
                                                   BlockingLane& lane, std::string_view symbol);

}  // namespace ps
