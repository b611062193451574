/*
 * A primary RocksDB handle, created if missing, through which tests write raw bytes or candles
 * under candle keys, delete keys and flush. Each call throws std::runtime_error carrying the
 * step's name when RocksDB fails. build_own_store fills a store through a builder, closes that
 * handle so the path is free, then opens it as the service does.
 */
#include "support/candle_store_builder.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <stdexcept>
#include <utility>

namespace ps::test {
namespace {

// Puts the step's name before RocksDB's status text, so a failed test shows which call broke.
void check(const rocksdb::Status& status, const char* what) {
  if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.ToString());
}

}  // namespace

Candle make_candle(std::uint64_t time, double close) {
  // All four price arguments are `close`, so only the time and close tell such candles apart.
  return Candle::from_fields(time, close, close, close, close, 1.0);
}

CandleStoreBuilder::CandleStoreBuilder(std::string path) : path_(std::move(path)) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  check(rocksdb::DB::Open(options, path_, &raw), "open test store");
  // db_ adopts the handle only after Open succeeded; on failure check throws first.
  db_.reset(raw);
}

CandleStoreBuilder::~CandleStoreBuilder() = default;

CandleStoreBuilder& CandleStoreBuilder::put(std::string_view key, std::string_view value) {
  check(db().Put(rocksdb::WriteOptions(), key, value), "put");
  return *this;
}

CandleStoreBuilder& CandleStoreBuilder::put(std::string_view symbol, const Candle& candle) {
  return put(candle_key(symbol, candle.time()), candle.view());
}

CandleStoreBuilder& CandleStoreBuilder::put_series(std::string_view symbol, std::uint64_t first,
                                                   int count) {
  rocksdb::WriteBatch batch;
  for (int i = 0; i < count; ++i) {
    // The i-th candle has time first + i and close 1.0 + i, so put_series(s, 1, 3) gives times 1,
    // 2, 3 with closes 1.0, 2.0, 3.0.
    Candle candle = make_candle(first + static_cast<std::uint64_t>(i), 1.0 + i);
    check(batch.Put(candle_key(symbol, candle.time()), candle.view()), "batch put");
  }
  // One Write applies the whole batch at once, so a reader sees all of the series or none of it.
  check(db().Write(rocksdb::WriteOptions(), &batch), "write");
  return *this;
}

CandleStoreBuilder& CandleStoreBuilder::remove(std::string_view key) {
  check(db().Delete(rocksdb::WriteOptions(), key), "delete");
  return *this;
}

CandleStoreBuilder& CandleStoreBuilder::flush() {
  check(db().Flush(rocksdb::FlushOptions()), "flush");
  return *this;
}

void CandleStoreBuilder::close() {
  // Close reports errors that plain destruction would drop; once it succeeds db_ is cleared and
  // db() throws.
  if (db_) check(db_->Close(), "close");
  db_.reset();
}

rocksdb::DB& CandleStoreBuilder::db() {
  if (!db_) throw std::logic_error("test store already closed");
  return *db_;
}

CandleStoreHandle build_own_store(const std::string& path,
                                  const std::function<void(CandleStoreBuilder&)>& fill) {
  CandleStoreBuilder builder(path);
  fill(builder);
  // The builder's handle must be closed first, or the service's open would fail on the store's
  // lock.
  builder.close();
  auto opened = open_own_store(path);
  if (!opened) throw std::runtime_error(opened.error().text);
  return std::move(opened).value();
}

}  // namespace ps::test
