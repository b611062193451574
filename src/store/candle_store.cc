#include "store/candle_store.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/fault.h"
#include "core/os_error.h"
#include "core/settings.h"
#include "store/store_database.h"
#include "store/store_directory.h"

namespace ps {
namespace {

// RocksDB's info log for both stores: every line is dropped. The library's
// own writes a LOG file beside the store, and once a write to that file has
// failed (a full disk), RocksDB 7.8.3, built with its assertions, ends the
// process at the next line it logs. The service logs nothing anyway.
class DroppedInfoLog final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*arguments*/) override {}
};

// The options objects are plain values in C++; the only way to fail to make
// one is a failed allocation, which is reported as the unrecoverable fault it
// is. Such a fault ends the process (status 101). Library defaults but for
// the info log.
std::unique_ptr<rocksdb::Options> new_options() {
  std::unique_ptr<rocksdb::Options> options(new (std::nothrow) rocksdb::Options);
  if (!options) end_with_fault("Could not create RocksDB options");
  options->info_log = std::make_shared<DroppedInfoLog>();
  return options;
}

std::unique_ptr<rocksdb::WriteOptions> new_write_options() {
  std::unique_ptr<rocksdb::WriteOptions> options(new (std::nothrow) rocksdb::WriteOptions);
  if (!options) end_with_fault("Could not create RocksDB write options");
  return options;
}

Error store_error(std::string_view message) { return Error{store_error_debug_form(message)}; }

// Turns the outcome of a RocksDB open into a handle or a store error.
Result<CandleStoreHandle> wrap_opened(const rocksdb::Status& status, rocksdb::DB* raw,
                                      bool secondary) {
  std::unique_ptr<rocksdb::DB> db(raw);
  if (!status.ok()) return store_error(status.ToString());
  if (!db) return store_error("Could not initialize database.");
  return std::make_shared<CandleStore>(std::move(db), secondary);
}

bool belongs_to(const rocksdb::Slice& key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string store_error_debug_form(std::string_view message) {
  return "Error { message: " + debug_quoted(message) + " }";
}

CandleStore::CandleStore(std::unique_ptr<rocksdb::DB> db, bool secondary)
    : db_(std::move(db)), secondary_(secondary) {}

CandleStore::~CandleStore() = default;

rocksdb::DB& underlying_database(CandleStore& store) { return *store.db_; }

Result<void> CandleStore::catch_up_with_primary() {
  rocksdb::Status status = db_->TryCatchUpWithPrimary();
  if (!status.ok()) return Error{status.ToString()};
  return success();
}

Result<CandleStoreHandle> open_kline_store(const std::string& path,
                                           const std::string& secondary_path) {
  std::unique_ptr<rocksdb::Options> options = new_options();
  // A secondary instance keeps every table file of the primary open, so that
  // the sibling's compactions cannot pull a file from under the view.
  options->max_open_files = -1;
  if (auto made = create_store_directory(path); !made) return store_error(made.error().text);
  if (auto made = create_store_directory(secondary_path); !made) {
    return store_error(made.error().text);
  }
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = rocksdb::DB::OpenAsSecondary(*options, path, secondary_path, &raw);
  return wrap_opened(status, raw, /*secondary=*/true);
}

Result<CandleStoreHandle> open_own_store(const std::string& path) {
  std::unique_ptr<rocksdb::Options> options = new_options();
  options->create_if_missing = true;
  if (auto made = create_store_directory(path); !made) return store_error(made.error().text);
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = rocksdb::DB::Open(*options, path, &raw);
  return wrap_opened(status, raw, /*secondary=*/false);
}

std::optional<std::uint64_t> latest_candle_time(CandleStore& store, std::string_view symbol) {
  const std::string upper = candle_upper_key(symbol);
  const std::string prefix = candle_key_prefix(symbol);
  std::unique_ptr<rocksdb::Iterator> it(
      underlying_database(store).NewIterator(rocksdb::ReadOptions()));
  it->SeekForPrev(upper);
  if (!it->Valid()) return std::nullopt;  // nothing there, or an error: dropped
  rocksdb::Slice key = it->key();
  if (key.size() != upper.size() || !belongs_to(key, prefix)) return std::nullopt;
  return candle_key_time(std::string_view(key.data(), key.size()));
}

Result<void> write_candles(CandleStore& store, std::string_view symbol,
                           const std::vector<Candle>& candles) {
  rocksdb::WriteBatch batch;
  for (const Candle& candle : candles) {
    // The key comes from the record's own time, whatever key it was read under.
    rocksdb::Status put = batch.Put(candle_key(symbol, candle.time()), candle.view());
    if (!put.ok()) return Error{put.ToString()};
  }
  std::unique_ptr<rocksdb::WriteOptions> options = new_write_options();
  // A write that fails in the log (a full disk) leaves nothing of its batch,
  // and the store refuses writes from then on until RocksDB's own recovery
  // resumes it, which it does once the disk has room for a whole memtable
  // again. No Resume() here: while that recovery waits, it is refused.
  rocksdb::Status status = underlying_database(store).Write(*options, &batch);
  if (!status.ok()) return Error{status.ToString()};
  return success();
}

std::vector<double> load_recent_closes(CandleStore& store, std::string_view symbol) {
  const std::string prefix = candle_key_prefix(symbol);
  std::vector<double> closes;
  std::unique_ptr<rocksdb::Iterator> it(
      underlying_database(store).NewIterator(rocksdb::ReadOptions()));
  // Newest first; an iterator error ends the walk like its end does, and the
  // closes gathered so far are kept.
  for (it->SeekForPrev(candle_upper_key(symbol)); it->Valid(); it->Prev()) {
    if (!belongs_to(it->key(), prefix)) break;
    rocksdb::Slice value = it->value();
    if (value.size() != kCandleBytes) continue;
    double close = Candle::from_bytes(std::string_view(value.data(), value.size())).close();
    if (!(close > 0.0)) continue;  // zero, negative and NaN are not closes
    closes.push_back(close);
    if (closes.size() == RECENT_CLOSES_MAX) break;
  }
  std::reverse(closes.begin(), closes.end());
  return closes;
}

void prune_candles(CandleStore& store, std::string_view symbol, std::uint64_t keep) {
  const std::string prefix = candle_key_prefix(symbol);
  std::vector<std::string> keys;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        underlying_database(store).NewIterator(rocksdb::ReadOptions()));
    // Oldest first. After an iterator error only the keys read before it are
    // counted, so a prune never deletes a newer candle in place of an older.
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      if (!belongs_to(it->key(), prefix)) break;
      keys.push_back(it->key().ToString());
    }
  }
  if (keys.size() <= keep) return;
  const std::size_t excess = keys.size() - static_cast<std::size_t>(keep);
  rocksdb::WriteBatch batch;
  for (std::size_t i = 0; i < excess; ++i) {
    if (!batch.Delete(keys[i]).ok()) return;
  }
  std::unique_ptr<rocksdb::WriteOptions> options = new_write_options();
  // A failed delete is dropped on purpose: the next prune counts again.
  (void)underlying_database(store).Write(*options, &batch);
}

}  // namespace ps
