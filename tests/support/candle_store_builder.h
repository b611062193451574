// A RocksDB store in a test's directory, filled with given keys and values.
//
// The builder opens the store as an ordinary primary (created if missing) and
// keeps that handle until `close()` or its destruction, so a test can go on
// writing while the service's own handle (a secondary view, say) reads the
// same directory, as the sibling program does. Throws std::runtime_error when
// RocksDB fails. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/candle.h"
#include "store/candle_store.h"

namespace rocksdb {
class DB;
}

namespace ps::test {

// A candle whose prices all equal `close`, volume 1.0.
Candle make_candle(std::uint64_t time, double close);

class CandleStoreBuilder {
 public:
  explicit CandleStoreBuilder(std::string path);
  ~CandleStoreBuilder();
  CandleStoreBuilder(const CandleStoreBuilder&) = delete;
  CandleStoreBuilder& operator=(const CandleStoreBuilder&) = delete;

  const std::string& path() const { return path_; }

  // Any key and value, byte for byte.
  CandleStoreBuilder& put(std::string_view key, std::string_view value);
  // The candle under the key of its own time.
  CandleStoreBuilder& put(std::string_view symbol, const Candle& candle);
  // `count` candles at times first, first + 1, ... with closes 1.0, 2.0, ...,
  // in one batch.
  CandleStoreBuilder& put_series(std::string_view symbol, std::uint64_t first, int count);
  CandleStoreBuilder& remove(std::string_view key);

  // Moves the memtable into a table file, as the sibling's own flushes do.
  CandleStoreBuilder& flush();
  // Closes the primary handle, so that the store can be opened read-write by
  // the code under test. Later calls that need the handle throw.
  void close();

  // REQUIRES: not closed.
  rocksdb::DB& db();

 private:
  std::string path_;
  std::unique_ptr<rocksdb::DB> db_;
};

// Fills a new store at `path` with the builder, closes it, and opens it as
// the service opens its own store. Throws std::runtime_error on failure.
CandleStoreHandle build_own_store(const std::string& path,
                                  const std::function<void(CandleStoreBuilder&)>& fill);

}  // namespace ps::test
