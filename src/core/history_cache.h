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

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async_rw_lock.h"
#include "core/reference_map.h"

namespace ps {

using Closes = std::vector<double>;
using SharedCloses = std::shared_ptr<const Closes>;
using HistoryMap = std::unordered_map<std::string, SharedCloses>;

// One state of the cache as an immutable value, shared by every connection
// that copied it while the cache stood so. Besides the map it keeps the two
// texts made from it on first request (the "history" and the "snapshot"
// message), so that they, like the copy, are made once per state instead of
// once per connection.
class HistorySnapshot {
 public:
  using TextMaker = std::function<std::string(const HistoryMap&)>;
  using ReferencedTextMaker = std::function<std::string(const HistoryMap&, const ReferenceMap&)>;

  explicit HistorySnapshot(HistoryMap entries) : entries_(std::move(entries)) {}
  HistorySnapshot(const HistorySnapshot&) = delete;
  HistorySnapshot& operator=(const HistorySnapshot&) = delete;

  const HistoryMap& entries() const { return entries_; }

  // The text `make` gives for entries(): made by the first caller, shared
  // with every later one. REQUIRES: every caller passes the same maker.
  // Thread-safe.
  std::shared_ptr<const std::string> text(const TextMaker& make) const;

  // The text `make` gives for entries() and `references`: made by the first
  // caller, shared with every later one that passes the same map (the
  // service has one, never written after start-up); a caller with another
  // map gets a text of its own. REQUIRES: every caller passes the same maker
  // and holds the read lock of `references`, which `make` reads. Thread-safe.
  std::shared_ptr<const std::string> referenced_text(const ReferenceMapHandle& references,
                                                     const ReferencedTextMaker& make) const;

 private:
  HistoryMap entries_;
  mutable std::once_flag text_once_;
  mutable std::shared_ptr<const std::string> text_;
  mutable std::mutex referenced_mutex_;
  // Which map the shared text was made against: by owner, so that a map
  // made later at the same address is not taken for it.
  mutable std::weak_ptr<const ReferenceMap> referenced_map_;
  mutable std::shared_ptr<const std::string> referenced_text_;
};

using SharedHistorySnapshot = std::shared_ptr<const HistorySnapshot>;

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

  // The same copy as one immutable value: waits for the read lock, takes the
  // value and releases the lock before returning. It is made once after each
  // change and shared by every caller until the next one, so a connection's
  // copy costs a reference instead of a map of its own.
  boost::asio::awaitable<SharedHistorySnapshot> shared_copy();

 private:
  AsyncRwLock lock_;
  HistoryMap entries_;
  // Readers share the lock, so the one that makes the value takes this too.
  std::mutex shared_mutex_;
  SharedHistorySnapshot shared_;  // empty after a change, until the next shared_copy
};

using HistoryCacheHandle = std::shared_ptr<HistoryCache>;

}  // namespace ps
