// The RocksDB database beneath a `CandleStore`. For the store's own sources,
// and for tests that must look under the store (sequence numbers, raw keys);
// nothing above store/ includes this: feeds and the service reach the
// candles only through the operations of candle_store.h and
// sibling_candles.h.
#pragma once

namespace rocksdb {
class DB;
}

namespace ps {

class CandleStore;

// Valid while the store lives.
rocksdb::DB& underlying_database(CandleStore& store);

}  // namespace ps
