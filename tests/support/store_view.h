// What a candle store holds, read whole (from a secondary view, say, while
// another process writes the store), and the candles that the test writers
// put into a sibling store, so that a test can tell what every copy must
// hold. Plain functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/candle.h"

namespace rocksdb {
class DB;
}

namespace ps::test {

// One instrument's candles: time (from the key) to the stored value.
using InstrumentCandles = std::map<std::uint64_t, std::string>;
// Every instrument of the table that has candles.
using StoreContents = std::map<std::string, InstrumentCandles, std::less<>>;

// The candle that the test writers store for instrument `index` of the
// store-fed group at `time`: every price time + (index + 1) / 64, so that no
// two instruments share a value and each close is greater than zero.
Candle series_candle(std::size_t index, std::uint64_t time);

// Every key of the table's instruments (symbol, ":" and 8 bytes), read from
// an open database.
StoreContents read_candles(rocksdb::DB& db);

// The newest `count` closes greater than zero of 48-byte values, oldest
// first: what the service's history holds for these candles.
std::vector<double> newest_closes(const InstrumentCandles& candles, std::size_t count = 100);

}  // namespace ps::test
