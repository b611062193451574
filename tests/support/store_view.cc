/*
 * Reads the instrument table's candles out of an open RocksDB database into per-symbol maps keyed
 * by time, builds the candle that test writers store for a given instrument and time, and takes a
 * window of recent closes from one symbol's map. The functions keep no state between calls.
 */
#include "support/store_view.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <memory>

#include "core/settings.h"

namespace ps::test {

Candle series_candle(std::size_t index, std::uint64_t time) {
  // Index 0 at time 1000 gives 1000 + 1/64 = 1000.015625 for all four prices; the last field is
  // always 1.0.
  const double price = static_cast<double>(time) + static_cast<double>(index + 1) / 64.0;
  return Candle::from_fields(time, price, price, price, price, 1.0);
}

StoreContents read_candles(rocksdb::DB& db) {
  StoreContents contents;
  // One iterator serves every symbol: each Seek moves it to the first key at or after that
  // symbol's prefix.
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  for (std::string_view symbol : INSTRUMENT_TABLE) {
    const std::string prefix = candle_key_prefix(symbol);
    InstrumentCandles candles;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      // Only the prefix plus exactly 8 bytes is a candle key; longer keys that share the prefix
      // are skipped.
      if (it->key().size() != prefix.size() + 8) continue;
      const std::string key = it->key().ToString();
      candles.emplace(candle_key_time(key), it->value().ToString());
    }
    // A symbol with no candle keys gets no entry at all, so an empty store yields an empty map.
    if (!candles.empty()) contents.emplace(std::string(symbol), std::move(candles));
  }
  return contents;
}

std::vector<double> newest_closes(const InstrumentCandles& candles, std::size_t count) {
  std::vector<double> closes;
  for (auto it = candles.rbegin(); it != candles.rend() && closes.size() < count; ++it) {
    if (it->second.size() != kCandleBytes) continue;
    const double close = Candle::from_bytes(it->second).close();
    if (close > 0.0) closes.push_back(close);
  }
  // Collected newest first, then reversed. For times 1, 2, 3 with closes 5, 0, 7 and count 2, the
  // loop takes 7, skips 0 and takes 5, and returns [5, 7].
  std::reverse(closes.begin(), closes.end());
  return closes;
}

}  // namespace ps::test
