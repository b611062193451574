/*
 * Drives one price walk per instrument from a single seeded generator, all under one mutex.
 * history lays down past candles and leaves the walk at their last close. next_quote then moves
 * the live price a tick at a time and widens the forming candle's high and low. close_candle turns
 * that forming candle into a finished one and starts the next at the live price.
 */
#include "demo/market.h"

#include <algorithm>
#include <cmath>

namespace ps::demo {
namespace {

// What the instrument looks like, in the table's order.
struct Profile {
  double usual_price;
  int decimals;       // of its quotes
  double volatility;  // of one 5-minute candle, relative
  double spread;      // of ask over bid, relative
};

// One row per instrument, indexed like the instrument table; decimals sets the rounding of every
// price and the smallest spread.
constexpr std::array<Profile, Market::kInstruments> kProfiles = {{
    {1.085, 5, 0.0006, 0.00008},   // EURUSD
    {1.27, 5, 0.0007, 0.0001},     // GBPUSD
    {151.5, 3, 0.0006, 0.0001},    // USDJPY
    {0.66, 5, 0.0007, 0.0001},     // AUDUSD
    {1.36, 5, 0.0005, 0.0001},     // USDCAD
    {0.88, 5, 0.0006, 0.0001},     // USDCHF
    {0.61, 5, 0.0007, 0.00015},    // NZDUSD
    {2350.0, 2, 0.0012, 0.0002},   // XAUUSD
    {28.0, 3, 0.0018, 0.0005},     // XAGUSD
    {82.5, 2, 0.0015, 0.0004},     // UKOUSD
    {78.5, 2, 0.0015, 0.0004},     // USOUSD
    {190.0, 2, 0.002, 0.0002},     // AAPL
    {180.0, 2, 0.003, 0.0003},     // TSLA
    {120.0, 2, 0.003, 0.0003},     // NVDA
    {5300.0, 1, 0.001, 0.0001},    // SP500
    {18500.0, 1, 0.0012, 0.0001},  // NAS100
    {39000.0, 1, 0.001, 0.0001},   // DJ30
    {18000.0, 1, 0.001, 0.0001},   // GER40
    {65000.0, 2, 0.0015, 0.0001},  // BTCUSDT
    {3500.0, 2, 0.0018, 0.0001},   // ETHUSDT
    {150.0, 2, 0.0025, 0.0002},    // SOLUSDT
    {0.45, 4, 0.0025, 0.0004},     // ADAUSDT
    {0.52, 4, 0.0022, 0.0004},     // XRPUSDT
    {7.5, 3, 0.003, 0.0005},       // AXSUSDT
    {0.15, 5, 0.003, 0.0004},      // DOGEUSDT
    {580.0, 2, 0.0018, 0.0002},    // BNBUSDT
    {15.0, 3, 0.0025, 0.0003},     // LINKUSDT
    {0.7, 4, 0.0025, 0.0004},      // MATICUSDT
    {0.000022, 8, 0.003, 0.0005},  // SHIBUSDT
}};

// Ticks between two candles of one instrument, roughly: they move it about
// as far as one candle does.
constexpr double kTicksPerCandle = 7.0;
// How hard a walk is pulled back towards the usual price, per step.
constexpr double kPull = 0.002;

// Rounds to the quote decimals: 1.0853749 at 5 decimals gives 1.08537.
double rounded(double price, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(price * scale) / scale;
}

}  // namespace

Market::Market(std::uint64_t seed) : random_(seed) {
  for (std::size_t i = 0; i < kInstruments; ++i) {
    const double usual = kProfiles[i].usual_price;
    // Each walk has price, open, high and low at the usual price until history moves it.
    walks_[i] = Walk{usual, usual, usual, usual};
  }
}

// Callers hold mutex_, because random_ is shared by all instruments.
double Market::step(std::size_t index, double price, double volatility) {
  std::normal_distribution<double> noise(0.0, volatility);
  // The pull is relative, in log space: a price 10% above the usual one gets about -0.00019 added
  // to its log each step.
  const double pull = kPull * (std::log(kProfiles[index].usual_price) - std::log(price));
  return price * std::exp(pull + noise(random_));
}

std::vector<Candle> Market::history(std::size_t index, std::uint64_t last_open_ms,
                                    std::size_t count) {
  const Profile& profile = kProfiles[index];
  std::lock_guard lock(mutex_);
  std::uniform_real_distribution<double> wick(0.0, profile.volatility * 0.5);
  std::uniform_real_distribution<double> volume(1.0, 1000.0);
  std::vector<Candle> candles;
  candles.reserve(count);
  double close =
      rounded(profile.usual_price * std::exp(wick(random_) - wick(random_)), profile.decimals);
  for (std::size_t i = 0; i < count; ++i) {
    const double open = close;
    close = rounded(step(index, open, profile.volatility), profile.decimals);
    // Wicks reach up to half a volatility beyond the body, so high is never below open or close,
    // and low never above them.
    const double high = rounded(std::max(open, close) * (1 + wick(random_)), profile.decimals);
    const double low = rounded(std::min(open, close) * (1 - wick(random_)), profile.decimals);
    // Times count back from last_open_ms: count 3 and last_open_ms 900000 give 300000, 600000 and
    // 900000.
    const std::uint64_t time = last_open_ms - (count - 1 - i) * kCandleMs;
    candles.push_back(
        Candle::from_fields(time, open, high, low, close, rounded(volume(random_), 2)));
  }
  // Live ticks then carry on from the last close, with a fresh forming candle there.
  walks_[index] = Walk{close, close, close, close};
  return candles;
}

Quote Market::next_quote(std::size_t index) {
  const Profile& profile = kProfiles[index];
  std::lock_guard lock(mutex_);
  Walk& walk = walks_[index];
  // Scaling by the square root of kTicksPerCandle makes about seven ticks move the price as far as
  // one candle's volatility.
  walk.price = step(index, walk.price, profile.volatility / std::sqrt(kTicksPerCandle));
  walk.high = std::max(walk.high, walk.price);
  walk.low = std::min(walk.low, walk.price);
  const double unit = std::pow(10.0, -profile.decimals);
  // The spread is at least one unit of the last decimal: SHIBUSDT at 0.000022 gives 0.000022 *
  // 0.0005, which rounds to 0 at 8 decimals, so the spread becomes 0.00000001.
  const double spread = std::max(unit, rounded(walk.price * profile.spread, profile.decimals));
  const double bid = rounded(walk.price - spread / 2, profile.decimals);
  return Quote{bid, rounded(bid + spread, profile.decimals)};
}

Candle Market::close_candle(std::size_t index, std::uint64_t open_ms) {
  const int decimals = kProfiles[index].decimals;
  std::lock_guard lock(mutex_);
  std::uniform_real_distribution<double> volume(1.0, 1000.0);
  Walk& walk = walks_[index];
  const Candle candle = Candle::from_fields(
      open_ms, rounded(walk.open, decimals), rounded(walk.high, decimals),
      rounded(walk.low, decimals), rounded(walk.price, decimals), rounded(volume(random_), 2));
  // The next candle opens, with its high and low, at the live price, so consecutive candles join
  // without a gap.
  walk.open = walk.high = walk.low = walk.price;
  return candle;
}

}  // namespace ps::demo
