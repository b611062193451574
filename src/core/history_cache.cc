#include "core/history_cache.h"

#include <utility>

namespace ps {

void HistoryCache::set_entry(std::string symbol, Closes closes) {
  entries_.insert_or_assign(std::move(symbol),
                            std::make_shared<const Closes>(std::move(closes)));
}

boost::asio::awaitable<HistoryMap> HistoryCache::copy() {
  auto held = co_await lock_.read();
  HistoryMap entries = entries_;
  held.release();
  co_return entries;
}

}  // namespace ps
