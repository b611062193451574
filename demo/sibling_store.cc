/*
 * Writes the store-fed instruments' 5-minute candles into the sibling candle store. The
 * constructor puts in the start histories and flushes once; each add_candles round then appends
 * one candle per instrument, taken from the shared Market.
 */
#include "demo/sibling_store.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <stdexcept>

namespace ps::demo {
namespace {

void check(const rocksdb::Status& status, const char* what) {
  if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.ToString());
}

}  // namespace

SiblingStore::SiblingStore(const std::string& path, Market& market,
                           std::span<const std::vector<Candle>> histories)
    : market_(market), store_(path) {
  // Store-fed instruments come first in the market's order, so index serves the symbol table, the
  // histories and Market alike; histories must hold one entry per store-fed instrument.
  for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
    rocksdb::WriteBatch batch;
    for (const Candle& candle : histories[index]) {
      check(batch.Put(candle_key(STORE_FED_SYMBOLS[index], candle.time()), candle.view()), "put");
    }
    check(store_.db().Write(rocksdb::WriteOptions(), &batch), "write");
  }
  store_.flush();
}

void SiblingStore::add_candles(std::uint64_t open_ms) {
  // One batch for the whole round, so a single write adds every instrument's candle.
  rocksdb::WriteBatch batch;
  for (std::size_t index = 0; index < STORE_FED_SYMBOLS.size(); ++index) {
    const Candle candle = market_.close_candle(index, open_ms);
    check(batch.Put(candle_key(STORE_FED_SYMBOLS[index], open_ms), candle.view()), "put");
  }
  check(store_.db().Write(rocksdb::WriteOptions(), &batch), "write");
}

}  // namespace ps::demo
