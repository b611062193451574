// The sibling program's candle store, as the demo keeps it: the 18
// store-fed instruments' 5-minute candles under the layout the service
// copies from, in a store that stays open for writing while the service
// follows it, as the sibling's does.
//
// Demo tooling only. One thread at a time; throws std::runtime_error when
// RocksDB fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "demo/market.h"
#include "support/candle_store_builder.h"

namespace ps::demo {

class SiblingStore {
 public:
  // Creates the store at `path` holding `histories`, one per store-fed
  // instrument in the table's order.
  SiblingStore(const std::string& path, Market& market,
               std::span<const std::vector<Candle>> histories);

  // Closes the forming candle of every instrument at the live price, in one
  // write.
  void add_candles(std::uint64_t open_ms);

 private:
  Market& market_;
  test::CandleStoreBuilder store_;
};

}  // namespace ps::demo
