/*
 * Caches immutable snapshots of the closes map. set_entry clears the shared snapshot, the next
 * shared_copy rebuilds it under the read lock, and each snapshot makes its texts lazily.
 */
#include "core/history_cache.h"

#include <utility>

namespace ps {

std::shared_ptr<const std::string> HistorySnapshot::text(const TextMaker& make) const {
  // Concurrent first callers wait for a single `make`. If `make` throws, the flag stays unset and
  // a later call retries.
  std::call_once(text_once_, [&] { text_ = std::make_shared<const std::string>(make(entries_)); });
  return text_;
}

std::shared_ptr<const std::string> HistorySnapshot::referenced_text(
    const ReferenceMapHandle& references, const ReferencedTextMaker& make) const {
  const std::weak_ptr<const ReferenceMap> asked = references;
  std::lock_guard<std::mutex> hold(referenced_mutex_);
  // Two maps count as the same only if they share an owner, so an expired map never matches a new
  // map allocated at the same address.
  const bool same_map =
      !asked.owner_before(referenced_map_) && !referenced_map_.owner_before(asked);
  if (referenced_text_ && same_map) return referenced_text_;
  auto text = std::make_shared<const std::string>(make(entries_, *references));
  // Only the first text made is cached. A text made for another map is returned but never replaces
  // the cached one.
  if (!referenced_text_) {
    referenced_map_ = asked;
    referenced_text_ = text;
  }
  return text;
}

void HistoryCache::set_entry(std::string symbol, Closes closes) {
  entries_.insert_or_assign(std::move(symbol),
                            std::make_shared<const Closes>(std::move(closes)));
  std::lock_guard<std::mutex> hold(shared_mutex_);
  // Snapshots already handed out keep the old state, and the next shared_copy builds a new one.
  shared_.reset();
}

boost::asio::awaitable<HistoryMap> HistoryCache::copy() {
  auto held = co_await lock_.read();
  HistoryMap entries = entries_;
  held.release();
  co_return entries;
}

boost::asio::awaitable<SharedHistorySnapshot> HistoryCache::shared_copy() {
  auto held = co_await lock_.read();
  SharedHistorySnapshot copy;
  {
    std::lock_guard<std::mutex> hold(shared_mutex_);
    // Several readers can hold the read lock together, so this mutex ensures only one of them
    // builds the snapshot.
    if (!shared_) shared_ = std::make_shared<const HistorySnapshot>(entries_);
    copy = shared_;
  }
  held.release();
  co_return copy;
}

}  // namespace ps
