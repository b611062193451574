// The two candle stores on RocksDB and the four operations on the own store.
//
// `kline_store` is the sibling program's store, opened as a secondary
// instance (a read-only view that can catch up with the sibling's later
// writes); `own_store` is the service's store, read-write, created if
// missing. Handles are shared; the database closes when the last one goes.
// Both keep RocksDB's defaults but for an info log that drops every line
// (the library's LOG file can end the process once a write to it fails).
//
// All calls are synchronous and block the calling thread. The four
// operations are only called on the own store, by one task at a time, and
// print nothing; each uses its own iterator with default read options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/candle.h"

namespace rocksdb {
class DB;
}

namespace ps {

// The debug form in which start-up shows a store failure's message text:
// Error { message: "..." }. The open functions' errors carry this form.
std::string store_error_debug_form(std::string_view message);

class CandleStore {
 public:
  explicit CandleStore(std::unique_ptr<rocksdb::DB> db, bool secondary);
  ~CandleStore();
  CandleStore(const CandleStore&) = delete;
  CandleStore& operator=(const CandleStore&) = delete;

  bool secondary() const { return secondary_; }

  // Secondary instances only: brings the view up to the primary's latest
  // state (table files and the write-ahead log). Fails with RocksDB's status
  // text, also when called on a primary; the last view stays usable.
  // REQUIRES: not called concurrently with itself on one handle.
  Result<void> catch_up_with_primary();

 private:
  friend rocksdb::DB& underlying_database(CandleStore& store);

  std::unique_ptr<rocksdb::DB> db_;
  bool secondary_;
};

using CandleStoreHandle = std::shared_ptr<CandleStore>;

// Creates the store directory (and its parents) when missing, then opens the
// sibling store as a secondary instance with its own `secondary_path`.
Result<CandleStoreHandle> open_kline_store(const std::string& path,
                                           const std::string& secondary_path);
// Creates the directory when missing, then opens or creates the own store.
Result<CandleStoreHandle> open_own_store(const std::string& path);

// Newest stored time of the instrument; none when nothing is stored or the
// read fails. Looks at keys only.
std::optional<std::uint64_t> latest_candle_time(CandleStore& store, std::string_view symbol);
// One batch of puts keyed by each record's own time; later records win.
// REQUIRES: !candles.empty(). Gives RocksDB's status text on failure, with
// nothing of the batch stored. After a failure for want of disk space,
// writes fail until RocksDB has resumed the store on its own.
Result<void> write_candles(CandleStore& store, std::string_view symbol,
                           const std::vector<Candle>& candles);
// Up to RECENT_CLOSES_MAX closes greater than zero, oldest first.
std::vector<double> load_recent_closes(CandleStore& store, std::string_view symbol);
// Deletes the oldest keys of the instrument beyond `keep`. Drops failures.
void prune_candles(CandleStore& store, std::string_view symbol, std::uint64_t keep);

}  // namespace ps
