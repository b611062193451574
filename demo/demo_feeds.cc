#include "demo/demo_feeds.h"

#include <signal.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

namespace ps::demo {
namespace {

using Histories = std::array<std::vector<Candle>, Market::kInstruments>;

// Integer division of a day's milliseconds; a candle of 300,000 ms, for instance, gives 288 per
// day.
constexpr std::size_t kCandlesPerDay = 24 * 60 * 60 * 1000 / kCandleMs;
constexpr std::size_t kRingSymbolBytes = 8;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The previous day's close of each instrument, the reference of its change.
void write_reference_file(const std::string& path, const Histories& histories) {
  std::string json = "{";
  for (std::size_t i = 0; i < histories.size(); ++i) {
    const std::vector<Candle>& candles = histories[i];
    // Takes the candle one day before the last, which needs a history longer than one day.
    const double close = candles[candles.size() - 1 - kCandlesPerDay].close();
    char number[32];
    const auto end = std::to_chars(number, number + sizeof number, close).ptr;
    if (i != 0) json += ',';
    json += '"' + std::string(INSTRUMENT_TABLE[i]) + "\":" + std::string(number, end);
  }
  json += "}\n";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << json;
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

// Sleeps for `period`; false when a stop was asked for instead.
bool pause(std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so only the timeout or a stop request through the token ends
  // the wait; the local mutex and condition variable exist only to make the sleep interruptible.
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

// A stand-in that fails ends the whole demo, as the real sibling failing
// would leave the service without data.
void fail(const std::exception& error) {
  std::fprintf(stderr, "demo stand-in failed: %s\n", error.what());
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

// last_open_ms_ is now rounded down to a candle boundary, less one candle; with 60,000 ms candles,
// 1,000,090,000 gives 1,000,020,000.
DemoFeeds::DemoFeeds(const ServiceSettings& paths, std::uint16_t exchange_port)
    : market_(std::random_device()()),
      last_open_ms_(now_ms() / kCandleMs * kCandleMs - kCandleMs),
      ring_(paths.tick_ring_path) {
  Histories histories;
  for (std::size_t i = 0; i < histories.size(); ++i) {
    histories[i] = market_.history(i, last_open_ms_, kHistoryDays * kCandlesPerDay);
  }
  write_reference_file(paths.daily_refs_path, histories);
  const std::span<const std::vector<Candle>> all(histories);
  sibling_.emplace(paths.kline_store_path, market_, all.first(STORE_FED_SYMBOLS.size()));
  exchange_.emplace(exchange_port, market_, all.subspan(STORE_FED_SYMBOLS.size()));
  // Threads start only after sibling_ and exchange_ are set, because add_candles dereferences
  // both.
  ticks_ = std::jthread([this](std::stop_token stop) { write_ticks(stop); });
  candles_ = std::jthread([this](std::stop_token stop) { add_candles(stop); });
}

DemoFeeds::~DemoFeeds() = default;

void DemoFeeds::write_ticks(std::stop_token stop) {
  // A ring slot holds at most 8 bytes of symbol, so MATICUSDT cannot be
  // carried: its row keeps the snapshot's last close.
  std::vector<std::size_t> carried;
  for (std::size_t i = 0; i < INSTRUMENT_TABLE.size(); ++i) {
    if (INSTRUMENT_TABLE[i].size() <= kRingSymbolBytes) carried.push_back(i);
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, carried.size() - 1);
  while (pause(stop, kTickEvery)) {
    const std::size_t index = carried[pick(random)];
    const Quote quote = market_.next_quote(index);
    ring_.write_tick(INSTRUMENT_TABLE[index], now_ms(), quote.bid, quote.ask);
  }
}

void DemoFeeds::add_candles(std::stop_token stop) {
  // Each step is one candle length past the last history candle, so new candles continue the
  // histories without a gap.
  std::uint64_t open_ms = last_open_ms_;
  while (pause(stop, kCandleEvery)) {
    open_ms += kCandleMs;
    try {
      sibling_->add_candles(open_ms);
      exchange_->add_candles(open_ms);
    } catch (const std::exception& error) {
      // After a failure this thread returns, and no further candles are added.
      fail(error);
      return;
    }
  }
}

}  // namespace ps::demo
