// The day's reference price of each symbol, read once from the daily
// reference file at start-up and never written afterwards. It holds every
// member of the file (symbols outside the instrument table too), or nothing.
//
// Readers: the live tick reader for each batch, and each connection from its
// "history" message to its end, all under the read lock. Nothing takes the
// write lock after start-up, so read locks never wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async_rw_lock.h"

namespace ps {

using ReferencePrices = std::unordered_map<std::string, double>;

class ReferenceMap {
 public:
  explicit ReferenceMap(ReferencePrices prices) : prices_(std::move(prices)) {}

  AsyncRwLock& lock() { return lock_; }

  // REQUIRES: the caller holds the read lock. Exact, byte-for-byte lookup.
  std::optional<double> find(std::string_view symbol) const;
  const ReferencePrices& prices() const { return prices_; }

 private:
  AsyncRwLock lock_;
  ReferencePrices prices_;
};

using ReferenceMapHandle = std::shared_ptr<ReferenceMap>;

// Reads the daily reference file at `path`. Never fails: a file that is
// missing, unreadable, not UTF-8 or not exactly one JSON object of numbers
// gives an empty map. Prints nothing.
ReferencePrices load_reference_map(const std::string& path);

// The same rules on the file's text: every member, or none when the text is
// not exactly one JSON object of numbers.
std::optional<ReferencePrices> parse_reference_prices(std::string_view text);

}  // namespace ps
