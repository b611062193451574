#include "store/sibling_candles.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/settings.h"
#include "store/store_database.h"

namespace ps {
namespace {

// Catch-ups after the first that a run of sibling candles may take to
// settle before only its agreed start is given.
constexpr int kSettleAttempts = 3;

// One read: the candles and the keys they were read under.
struct SiblingRun {
  std::vector<Candle> candles;
  std::vector<std::string> keys;
};

// The records of one instrument from `start` on, in key order, at most
// STORE_COPY_LIMIT of them, and none above `last_key` when one is given.
SiblingRun scan_sibling_candles(CandleStore& kline_store, std::string_view symbol,
                                std::uint64_t start, const std::string* last_key = nullptr) {
  const std::string prefix = candle_key_prefix(symbol);
  const rocksdb::Slice prefix_slice(prefix);
  SiblingRun run;
  std::unique_ptr<rocksdb::Iterator> it(
      underlying_database(kline_store).NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(candle_key(symbol, start)); it->Valid(); it->Next()) {
    if (!it->key().starts_with(prefix_slice)) break;
    if (last_key != nullptr && it->key().compare(*last_key) > 0) break;
    const rocksdb::Slice value = it->value();
    if (value.size() != kCandleBytes) continue;  // not a candle; does not count
    run.candles.push_back(Candle::from_bytes({value.data(), value.size()}));
    run.keys.push_back(it->key().ToString());
    if (run.candles.size() == STORE_COPY_LIMIT) break;
  }
  return run;
}

}  // namespace

void catch_up_with_sibling(CandleStore& kline_store) {
  // Dropped on purpose: after a failed catch-up the last view is read as it is.
  (void)kline_store.catch_up_with_primary();
}

// Two views caught up one after the other never lack the same record, since
// the later one reads the manifest that names the flushed records.
std::vector<Candle> settled_sibling_candles(CandleStore& kline_store, std::string_view symbol,
                                            std::uint64_t start) {
  SiblingRun run = scan_sibling_candles(kline_store, symbol, start);
  for (int attempt = 1; !run.keys.empty(); ++attempt) {
    catch_up_with_sibling(kline_store);
    SiblingRun again = scan_sibling_candles(kline_store, symbol, start, &run.keys.back());
    if (again.keys == run.keys) return std::move(again.candles);
    if (attempt == kSettleAttempts) {
      const auto differ =
          std::mismatch(run.keys.begin(), run.keys.end(), again.keys.begin(), again.keys.end());
      again.candles.resize(static_cast<std::size_t>(differ.second - again.keys.begin()));
      return std::move(again.candles);
    }
    run = std::move(again);
  }
  return {};
}

}  // namespace ps
