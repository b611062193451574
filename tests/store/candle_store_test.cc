/*
 * Checks the candle store's reads, writes and pruning on RocksDB directories filled with
 * CandleStoreBuilder and opened as the service opens them. The helpers go straight to
 * underlying_database, so assertions see the raw keys and values, not the store's own reading of
 * them. StoreWalkTest runs one table of stored layouts through latest_candle_time,
 * load_recent_closes and prune_candles, with lookalike keys of other instruments that must never
 * be read or deleted. The other tests cover prune counts, write keys and overwrites, reopening, a
 * write refused by the kline store, and a disk that fills up.
 */
#include "store/candle_store.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/settings.h"
#include "store/store_database.h"
#include "support/candle_store_builder.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace ps {
namespace {

using test::build_own_store;
using test::CandleStoreBuilder;
using test::make_candle;

constexpr std::string_view kSymbol = "EURUSD";
// The largest time, whose key equals candle_upper_key, the top of an instrument's key range.
constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The iterator walks the database's bytewise key order, so the keys come back sorted; a failed
// iteration fails the test.
std::vector<std::string> all_keys(CandleStore& store) {
  std::vector<std::string> keys;
  std::unique_ptr<rocksdb::Iterator> it(
      underlying_database(store).NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return keys;
}

// The filter matches symbol plus ':', so keys such as "EURUSD9..." or "EURUSDT:..." are not
// counted as EURUSD's.
std::vector<std::string> keys_of(CandleStore& store, std::string_view symbol) {
  std::vector<std::string> keys;
  const std::string prefix = candle_key_prefix(symbol);
  for (std::string& key : all_keys(store)) {
    if (key.starts_with(prefix)) keys.push_back(std::move(key));
  }
  return keys;
}

std::string value_of(CandleStore& store, const std::string& key) {
  std::string value;
  // A missing key gives a non-ok status, which fails the expectation and leaves the returned value
  // empty.
  rocksdb::Status status = underlying_database(store).Get(rocksdb::ReadOptions(), key, &value);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return value;
}

// Closes first, first + 1, ..., last.
std::vector<double> closes_between(int first, int last) {
  std::vector<double> closes;
  for (int c = first; c <= last; ++c) closes.push_back(c);
  return closes;
}

// Starts from a valid 48-byte record with the given close, then cuts or pads it with 0x01 bytes.
// Size 47 drops the last byte and size 49 adds one, so only the length makes the record wrong.
std::string sized_value(std::size_t size, double close) {
  std::string value(make_candle(0, close).view());
  value.resize(size, '\x01');
  return value;
}

// Builds a store with the builder, then opens it as the service does.
class StoreTest : public ::testing::Test {
 protected:
  CandleStore& open(const std::function<void(CandleStoreBuilder&)>& fill) {
    // store_ holds the opened handle until the fixture is destroyed; the returned reference is
    // only valid while it does.
    store_ = build_own_store(dir_.file("own_db"), fill);
    return *store_;
  }

  test::TempDir dir_;
  CandleStoreHandle store_;
};

// One stored layout, and what the three reading operations make of it for
// kSymbol. The prune runs last, with `keep`, and must leave `kept` keys of
// kSymbol and every other key as it was.
struct WalkCase {
  std::string name;
  std::function<void(CandleStoreBuilder&)> fill;
  // What latest_candle_time must give; nullopt when no usable time is found.
  std::optional<std::uint64_t> latest;
  std::vector<double> closes;
  // Passed to prune_candles; kept is how many of kSymbol's keys must remain after it.
  std::uint64_t keep;
  std::size_t kept;
};

class StoreWalkTest : public StoreTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(StoreWalkTest, ReadsAndPrunesOnlyTheInstrumentsKeys) {
  const WalkCase& c = GetParam();
  CandleStore& store = open(c.fill);
  EXPECT_EQ(latest_candle_time(store, kSymbol), c.latest);
  std::vector<double> closes = load_recent_closes(store, kSymbol);
  ASSERT_EQ(closes.size(), c.closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i) {
    EXPECT_EQ(closes[i], c.closes[i]) << "close " << i;  // never NaN: NaN is skipped
  }

  const std::vector<std::string> before = keys_of(store, kSymbol);
  std::vector<std::string> others = all_keys(store);
  std::erase_if(others,
                [](const std::string& k) { return k.starts_with(candle_key_prefix(kSymbol)); });
  // The sequence number is taken before the prune. When before.size() <= keep, an unchanged number
  // proves the prune wrote nothing, not even an empty batch.
  const rocksdb::SequenceNumber sequence = underlying_database(store).GetLatestSequenceNumber();
  prune_candles(store, kSymbol, c.keep);
  const std::vector<std::string> after = keys_of(store, kSymbol);
  ASSERT_EQ(after.size(), c.kept);
  // The newest keys stay.
  EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - c.kept));
  std::vector<std::string> others_after = all_keys(store);
  std::erase_if(others_after,
                [](const std::string& k) { return k.starts_with(candle_key_prefix(kSymbol)); });
  EXPECT_EQ(others_after, others);
  if (before.size() <= c.keep) {
    EXPECT_EQ(underlying_database(store).GetLatestSequenceNumber(), sequence)
        << "nothing may be written";
  }
}

// Each row is name, fill, latest time, loaded closes, keep, and the count kept.
const WalkCase kWalkCases[] = {
    {"NothingStored", [](CandleStoreBuilder&) {}, std::nullopt, {}, 0, 0},
    {"TimeWithAllBitsSetIsTheUpperKey",
     [](CandleStoreBuilder& b) {
       // The key for kMaxTime equals the upper key, so the range read must include that key
       // itself. Keep 1 leaves only that key.
       b.put(kSymbol, make_candle(5, 1.5)).put(kSymbol, make_candle(kMaxTime, 2.5));
       // "EURUSE:" sorts just above every "EURUSD:" key and must not be read.
       b.put("EURUSE:" + std::string(8, '\0'), make_candle(1, 9.0).view());
     },
     kMaxTime,
     {1.5, 2.5},
     1,
     1},
    {"NeighbourBelowIsAnotherInstrument",
     [](CandleStoreBuilder& b) {
       // AUDUSD sorts below EURUSD and GBPUSD above it. Nothing lies between them, so every read
       // gives nothing.
       b.put_series("AUDUSD", 1, 3);
       b.put_series("GBPUSD", 1, 3);
     },
     std::nullopt,
     {},
     0,
     0},
    {"BareSymbolKeyIsNotTheInstruments",
     [](CandleStoreBuilder& b) { b.put(kSymbol, make_candle(7, 3.0).view()); },
     std::nullopt,
     {},
     0,
     0},
    {"SymbolFollowedByOtherByteIsNotTheInstruments",
     [](CandleStoreBuilder& b) {
       // '9' sorts just below ':' and ';' just above it.
       b.put("EURUSD9" + std::string(8, '\0'), make_candle(1, 4.0).view());
       b.put("EURUSD;" + std::string(8, '\0'), make_candle(2, 5.0).view());
       // This key shares the letters "EURUSD", but the byte after them is 'T', not ':'.
       b.put("EURUSDT:" + std::string(8, '\0'), make_candle(3, 6.0).view());
     },
     std::nullopt,
     {},
     0,
     0},
    {"LookalikeKeysAroundStoredCandles",
     [](CandleStoreBuilder& b) {
       b.put("EURUSD9" + std::string(8, '\0'), make_candle(1, 4.0).view());
       // Times 10, 11 and 12 give closes 1 to 3 and latest time 12, while the two lookalikes sit
       // just below and just above the range.
       b.put_series(kSymbol, 10, 3);
       b.put("EURUSD;" + std::string(8, '\0'), make_candle(2, 5.0).view());
     },
     12,
     {1.0, 2.0, 3.0},
     1,
     1},
    {"NewestHundredOfHundredFiftyOldestFirst",
     [](CandleStoreBuilder& b) { b.put_series(kSymbol, 1000, 150); }, 1149, closes_between(51, 150),
     100, 100},
    {"ZeroNegativeAndNanClosesAreSkippedAndNotCounted",
     [](CandleStoreBuilder& b) {
       // Times 1 to 115 hold good closes and times 116 to 120 bad ones. The latest time is 120,
       // since the time ignores the close. The last 100 good closes are 16 to 115. Keep 120
       // matches all 120 keys, so nothing is written.
       b.put_series(kSymbol, 1, 115);  // closes 1 to 115
       const double bad[] = {0.0, -0.0, -3.0, kNaN, -kInf};
       for (int i = 0; i < 5; ++i) b.put(kSymbol, make_candle(116 + i, bad[i]));
     },
     120, closes_between(16, 115), 120, 120},
    {"FewerThanHundredWhenTheHistoryRunsOut",
     [](CandleStoreBuilder& b) {
       // The closes run -1, 2, -3, ..., 10, so only the five even ones load; fewer than 100 exist,
       // so all of them come back. The prune still counts all ten keys and keeps the newest 4.
       for (int t = 1; t <= 10; ++t) b.put(kSymbol, make_candle(t, t % 2 == 0 ? t : -t));
     },
     10,
     {2.0, 4.0, 6.0, 8.0, 10.0},
     4,
     4},
    {"PositiveInfinityIsKept",
     [](CandleStoreBuilder& b) {
       // Only the negative infinity is skipped; the positive one loads like any other close.
       b.put(kSymbol, make_candle(1, 2.0)).put(kSymbol, make_candle(2, kInf));
     },
     2,
     {2.0, kInf},
     2,
     2},
    {"AllZeroCloses",
     [](CandleStoreBuilder& b) {
       // No close loads, but the latest time is still 5, and pruning to 3 counts keys, not closes.
       for (int t = 1; t <= 5; ++t) b.put(kSymbol, make_candle(t, 0.0));
     },
     5,
     {},
     3,
     3},
    {"ShortAndLongValuesSkippedCountedAndTimed",
     [](CandleStoreBuilder& b) {
       // The 47- and 49-byte values give no close, but their keys still supply the latest time 3
       // and count for the prune.
       b.put(candle_key(kSymbol, 1), sized_value(47, 1.0));
       b.put(kSymbol, make_candle(2, 2.0));
       b.put(candle_key(kSymbol, 3), sized_value(49, 3.0));
     },
     3,
     {2.0},
     2,
     2},
    {"LongerKeyOfTheInstrumentGivesNoTimeButItsClose",
     [](CandleStoreBuilder& b) {
       b.put(kSymbol, make_candle(1, 1.0));
       // The extra byte makes this the last key in the range, and its length gives no time.
       // latest_candle_time then returns nullopt instead of using the earlier key, while its close
       // still loads.
       b.put(candle_key(kSymbol, 5) + "x", make_candle(2, 2.0).view());
     },
     std::nullopt,
     {1.0, 2.0},
     1,
     1},
    {"ShorterKeyOfTheInstrumentGivesNoTimeButItsClose",
     [](CandleStoreBuilder& b) {
       b.put(kSymbol, make_candle(1, 1.0));
       // The two 0xFF bytes sort above the time-1 key, so this short key comes last and gives no
       // time. Keep 5 is more than the 2 keys, so both stay.
       b.put(candle_key_prefix(kSymbol) + "\xFF\xFF", make_candle(2, 2.0).view());
     },
     std::nullopt,
     {1.0, 2.0},
     5,
     2},
};

// Each row's name becomes the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(Layouts, StoreWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, PruneOf5003KeysTo5000DeletesTheThreeOldest) {
  CandleStore& store = open([](CandleStoreBuilder& b) {
    // Times run from 100 to 5102. Pruning to 5000 drops times 100, 101 and 102, so the oldest key
    // left is at time 103.
    b.put_series(kSymbol, 100, 5003);
    b.put_series("GBPUSD", 0, 10);
  });
  prune_candles(store, kSymbol, 5000);
  std::vector<std::string> keys = keys_of(store, kSymbol);
  ASSERT_EQ(keys.size(), 5000u);
  EXPECT_EQ(keys.front(), candle_key(kSymbol, 103));
  EXPECT_EQ(keys.back(), candle_key(kSymbol, 5102));
  EXPECT_EQ(keys_of(store, "GBPUSD").size(), 10u);
}

TEST_F(StoreTest, PruneAtOrBelowKeepWritesNothing) {
  CandleStore& store = open([](CandleStoreBuilder& b) { b.put_series(kSymbol, 1, 5000); });
  const rocksdb::SequenceNumber sequence = underlying_database(store).GetLatestSequenceNumber();
  prune_candles(store, kSymbol, 5000);
  prune_candles(store, kSymbol, 5001);
  // An instrument with no keys has nothing to delete, even with keep 0.
  prune_candles(store, "GBPUSD", 0);
  EXPECT_EQ(underlying_database(store).GetLatestSequenceNumber(), sequence);
  EXPECT_EQ(keys_of(store, kSymbol).size(), 5000u);
}

TEST_F(StoreTest, WriteKeysEachRecordByItsOwnTimeAndStoresItsBytes) {
  CandleStore& store = open([](CandleStoreBuilder&) {});
  Candle odd = make_candle(42, 1.25);
  // Byte 47 is the last byte of the record, inside the volume field.
  odd.bytes[47] = '\x7F';  // any bytes pass through unchanged
  ASSERT_TRUE(write_candles(store, kSymbol, {make_candle(7, 3.5), odd}).ok());
  EXPECT_EQ(keys_of(store, kSymbol),
            (std::vector<std::string>{candle_key(kSymbol, 7), candle_key(kSymbol, 42)}));
  EXPECT_EQ(value_of(store, candle_key(kSymbol, 42)), odd.view());
  EXPECT_EQ(all_keys(store).size(), 2u);
  EXPECT_EQ(latest_candle_time(store, kSymbol), 42u);
}

TEST_F(StoreTest, LaterRecordOfEqualTimeWinsAndReplacesTheStoredOne) {
  CandleStore& store = open([](CandleStoreBuilder& b) { b.put(kSymbol, make_candle(5, 1.0)); });
  // Within one batch the later record for time 5 replaces both the earlier one and the stored one.
  // The closes then load in time order, 5 then 6, not in write order.
  ASSERT_TRUE(
      write_candles(store, kSymbol, {make_candle(5, 2.0), make_candle(6, 3.0), make_candle(5, 4.0)})
          .ok());
  EXPECT_EQ(keys_of(store, kSymbol).size(), 2u);
  EXPECT_EQ(value_of(store, candle_key(kSymbol, 5)), make_candle(5, 4.0).view());
  EXPECT_EQ(load_recent_closes(store, kSymbol), (std::vector<double>{4.0, 3.0}));
}

TEST_F(StoreTest, WrittenCandlesOutliveTheHandle) {
  open([](CandleStoreBuilder&) {});
  ASSERT_TRUE(write_candles(*store_, "BTCUSDT", {make_candle(300, 61000.5)}).ok());
  // Resetting the handle closes the database, so the reopen below reads only what reached disk.
  store_.reset();
  auto reopened = open_own_store(dir_.file("own_db"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().text;
  EXPECT_EQ(latest_candle_time(*reopened.value(), "BTCUSDT"), 300u);
  EXPECT_EQ(load_recent_closes(*reopened.value(), "BTCUSDT"), std::vector<double>{61000.5});
}

TEST_F(StoreTest, FailedWriteGivesRocksDbsText) {
  CandleStoreBuilder sibling(dir_.file("kline_db"));
  sibling.put_series(kSymbol, 1, 2);
  // The kline store is opened with a separate directory of its own; a write through it is refused,
  // and RocksDB's status text comes back unchanged.
  auto kline = open_kline_store(sibling.path(), dir_.file("secondary"));
  ASSERT_TRUE(kline.ok()) << kline.error().text;
  Result<void> written = write_candles(*kline.value(), kSymbol, {make_candle(9, 1.0)});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().text.starts_with("Not implemented: ")) << written.error().text;
}

// A store on a disk that runs out of space: the write that finds it full
// gives RocksDB's text and ends nothing, leaves nothing of its batch, and
// the next write is refused the same way, while the store still reads.
TEST(FullDiskStoreTest, WriteThatRunsOutOfSpaceFailsWholeAndTheStoreStillReads) {
  test::TempDir dir;
  test::SmallDisk disk(dir.file("disk"), 1024 * 1024);
  // A 1 MiB tmpfs is needed to fill a disk quickly; where it cannot be mounted the test is
  // skipped, not failed.
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for the full disk: " << disk.error();
  auto opened = open_own_store(disk.path() + "/own_db");
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  CandleStore& store = *opened.value();

  std::vector<Candle> candles;
  // One batch of STORE_COPY_LIMIT candles with distinct times, written whole for each instrument.
  for (std::uint64_t time = 1; time <= STORE_COPY_LIMIT; ++time) {
    candles.push_back(make_candle(time, static_cast<double>(time)));
  }
  // About 330 KiB of log each: a few instruments fill the disk.
  std::size_t stored = 0;
  Result<void> written = success();
  // Whole instruments are written until one fails. stored then counts those written, so
  // STORE_FED_SYMBOLS[stored] is the instrument whose batch failed.
  while (stored < STORE_FED_SYMBOLS.size()) {
    written = write_candles(store, STORE_FED_SYMBOLS[stored], candles);
    if (!written.ok()) break;
    ++stored;
  }
  ASSERT_FALSE(written.ok()) << "the disk held every instrument";
  ASSERT_GT(stored, 0u);
  EXPECT_NE(written.error().text.find("No space left on device"), std::string::npos)
      << written.error().text;
  // The failed batch left no key at all for its instrument.
  EXPECT_EQ(latest_candle_time(store, STORE_FED_SYMBOLS[stored]), std::nullopt);

  // After the first failure, even a one-candle write is refused.
  EXPECT_FALSE(write_candles(store, "GER40", {make_candle(1, 1.0)}).ok());
  EXPECT_EQ(latest_candle_time(store, STORE_FED_SYMBOLS[0]), STORE_COPY_LIMIT);
  // Instruments written before the disk filled still read in full.
  EXPECT_EQ(load_recent_closes(store, STORE_FED_SYMBOLS[0]).size(), RECENT_CLOSES_MAX);
}

}  // namespace
}  // namespace ps
