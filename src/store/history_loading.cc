#include "store/history_loading.h"

#include <string>
#include <utility>

#include "core/settings.h"

namespace ps {

boost::asio::awaitable<void> preload_history_cache(HistoryCache& cache, CandleStore& own_store) {
  AsyncRwLock::WriteGuard guard = co_await cache.lock().write();
  for (std::string_view symbol : INSTRUMENT_TABLE) {
    Closes closes = load_recent_closes(own_store, symbol);
    // An instrument without closes gets no entry at start-up.
    if (!closes.empty()) cache.set_entry(std::string(symbol), std::move(closes));
  }
}

boost::asio::awaitable<void> refresh_history_entry(HistoryCache& cache, CandleStoreHandle own_store,
                                                   BlockingLane& lane, std::string_view symbol) {
  std::string name(symbol);  // the entry's own copy, taken before any wait
  AsyncRwLock::WriteGuard guard = co_await cache.lock().write();
  auto load = [own_store = std::move(own_store), name] {
    return load_recent_closes(*own_store, name);
  };
  Closes closes = co_await lane.run(std::move(load));
  cache.set_entry(std::move(name), std::move(closes));  // an empty list too
}

}  // namespace ps
