// The recent closes of each instrument, oldest first, each greater than zero,
// at most RECENT_CLOSES_MAX per instrument. Clients receive them in their
// "history" message and their snapshot is built from the last of them.
//
// Writers: the start-up pre-load, then only the candle synchronisation task,
// one entry at a time under the write lock. Readers: each new connection,
// which copies the whole map under the read lock and releases it at once.
// Lists are immutable once built, so a copy shares them instead of copying
// every close.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_rw_lock.h"

namespace ps {

using Closes = std::vector<double>;
using SharedCloses = std::shared_ptr<const Closes>;
using HistoryMap = std::unordered_map<std::string, SharedCloses>;

class HistoryCache {
 public:
  AsyncRwLock& lock() { return lock_; }

  // REQUIRES: the caller holds the read or the write lock.
  const HistoryMap& entries() const { return entries_; }
  // REQUIRES: the caller holds the write lock. Replaces the whole list; an
  // empty list is entered too.
  void set_entry(std::string symbol, Closes closes);

  // Waits for the read lock, copies the map (sharing its lists) and releases
  // the lock before returning.
  boost::asio::awaitable<HistoryMap> copy();

 private:
  AsyncRwLock lock_;
  HistoryMap entries_;
};

using HistoryCacheHandle = std::shared_ptr<HistoryCache>;

}  // namespace ps
