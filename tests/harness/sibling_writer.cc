// A stand-in for the sibling program that keeps the sibling candle store,
// only busier: without pause it puts new candles of the 18 store-fed
// instruments, flushes the memtable after every round, compacts one
// instrument's key range after every round and the whole store now and
// then, all on a store tuned for small files, so that table files and
// write-ahead logs come and go under a secondary view that follows it.
// A test tool only.
//
//   WRITER_DB       the store (created if missing)
//   WRITER_SECONDS  how long to write (default 6)
//   WRITER_BATCH    candles per instrument and round (default 20)
//   WRITER_RATE     at most this many candles per instrument and second
//                   (default 2000), so that a copy of 5000 per cycle keeps up
//   WRITER_FIRST    time of the first candle (default 1)
//   WRITER_PREFILL  candles per instrument of the first round, written at
//                   once before the rate applies (default 0: one batch)
//
// Standard output, one line each: "written T" once every instrument's
// candles up to time T are in the store (written and flushed); after the
// store is closed, "file NAME" for each file left in its directory, then
// "done". Candles are test::series_candle. Exits 1 on a store error.
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "store/candle.h"
#include "support/store_view.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

bool check(const rocksdb::Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, status.ToString().c_str());
  return false;
}

// Small memtables and files and low triggers: flushes and compactions
// replace table files all the time.
rocksdb::Options churning_options() {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.write_buffer_size = 256 * 1024;
  options.target_file_size_base = 256 * 1024;
  options.max_bytes_for_level_base = 1024 * 1024;
  options.level0_file_num_compaction_trigger = 2;
  options.max_background_jobs = 2;
  return options;
}

bool write_round(rocksdb::DB& db, std::uint64_t first, std::uint64_t count) {
  for (std::size_t index = 0; index < ps::STORE_FED_SYMBOLS.size(); ++index) {
    const std::string_view symbol = ps::STORE_FED_SYMBOLS[index];
    rocksdb::WriteBatch batch;
    for (std::uint64_t time = first; time < first + count; ++time) {
      const ps::Candle candle = ps::test::series_candle(index, time);
      if (!check(batch.Put(ps::candle_key(symbol, time), candle.view()), "batch put")) return false;
    }
    if (!check(db.Write(rocksdb::WriteOptions(), &batch), "write")) return false;
  }
  return true;
}

bool compact_instrument(rocksdb::DB& db, std::size_t index) {
  const std::string_view symbol = ps::STORE_FED_SYMBOLS[index % ps::STORE_FED_SYMBOLS.size()];
  const std::string begin = ps::candle_key_prefix(symbol);
  const std::string end = ps::candle_upper_key(symbol);
  const rocksdb::Slice begin_slice(begin), end_slice(end);
  return check(db.CompactRange(rocksdb::CompactRangeOptions(), &begin_slice, &end_slice),
               "compact instrument");
}

bool compact_all(rocksdb::DB& db) {
  rocksdb::CompactRangeOptions options;
  options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  return check(db.CompactRange(options, nullptr, nullptr), "compact all");
}

void list_files(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) std::printf("file %s\n", name.c_str());
}

}  // namespace

int main() {
  const char* path = std::getenv("WRITER_DB");
  if (path == nullptr) return 2;
  const auto run_time = std::chrono::seconds(number("WRITER_SECONDS", 6));
  const std::uint64_t batch = std::max<std::uint64_t>(1, number("WRITER_BATCH", 20));
  const std::uint64_t rate = std::max<std::uint64_t>(1, number("WRITER_RATE", 2000));
  const std::uint64_t prefill = number("WRITER_PREFILL", 0);
  std::uint64_t next = number("WRITER_FIRST", 1);

  rocksdb::DB* raw = nullptr;
  if (!check(rocksdb::DB::Open(churning_options(), path, &raw), "open")) return 1;
  std::unique_ptr<rocksdb::DB> db(raw);

  const Clock::time_point start = Clock::now();
  Clock::time_point last_full = start;
  const std::uint64_t first = next + prefill;  // where the rate starts counting
  for (std::size_t round = 0; Clock::now() - start < run_time; ++round) {
    const std::uint64_t count = round == 0 && prefill > 0 ? prefill : batch;
    if (!write_round(*db, next, count)) return 1;
    if (!check(db->Flush(rocksdb::FlushOptions()), "flush")) return 1;
    next += count;
    std::printf("written %llu\n", static_cast<unsigned long long>(next - 1));
    std::fflush(stdout);
    if (!compact_instrument(*db, round)) return 1;
    if (Clock::now() - last_full > std::chrono::seconds(2)) {
      if (!compact_all(*db)) return 1;
      last_full = Clock::now();
    }
    // Ahead of the rate: wait for it, so that the copy can keep up.
    const auto due =
        start + std::chrono::microseconds((next - std::min(next, first)) * 1'000'000 / rate);
    std::this_thread::sleep_until(due);
  }
  if (!check(db->Close(), "close")) return 1;
  db.reset();
  list_files(path);
  std::printf("done\n");
  return 0;
}
