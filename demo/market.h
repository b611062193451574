// The demo's make-believe market: one random walk per instrument of the
// table, near the instrument's usual price. The stand-ins that write candles
// (the sibling store, the exchange) and the one that writes ticks (the ring
// file) all take their prices from here, so that live ticks carry on from the
// last candle and each new candle closes at the live price.
//
// Demo tooling only, never part of the service. Every member may be called
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "store/candle.h"

namespace ps::demo {

// One 5-minute candle interval in milliseconds, the unit of candle times.
inline constexpr std::uint64_t kCandleMs = 5 * 60 * 1000;

struct Quote {
  double bid = 0;
  double ask = 0;
};

class Market {
 public:
  static constexpr std::size_t kInstruments = INSTRUMENT_TABLE.size();

  explicit Market(std::uint64_t seed);

  // `count` candles of instrument `index` (in the table's order), 5 minutes
  // apart, the last one opening at `last_open_ms`, walked from a start near
  // the usual price. The live price then stands at the last close.
  std::vector<Candle> history(std::size_t index, std::uint64_t last_open_ms, std::size_t count);

  // Moves instrument `index` by one tick and gives its bid and ask.
  Quote next_quote(std::size_t index);

  // Ends the candle that opened with the previous one's close: it closes at
  // the live price, with the highs and lows the ticks reached since.
  Candle close_candle(std::size_t index, std::uint64_t open_ms);

 private:
  struct Walk {
    double price = 0;  // live mid price
    double open = 0;   // of the candle now forming
    double high = 0;
    double low = 0;
  };

  // One step of the walk, pulled gently back towards the usual price.
  double step(std::size_t index, double price, double volatility);

  std::mutex mutex_;
  std::mt19937_64 random_;
  std::array<Walk, kInstruments> walks_{};
};

}  // namespace ps::demo
