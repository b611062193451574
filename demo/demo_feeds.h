// Everything the demo stands in for around the service, at the paths the
// demo's service was built with: the daily reference file, the sibling
// candle store (kept open and growing), the live tick ring file (written
// continuously) and the exchange on loopback. All of it is in place when the
// constructor returns, as the service needs at start-up, and runs on threads
// of its own until the destructor stops them.
//
// Demo tooling only, never part of the service. Construct and destroy on one
// thread. A failure while running raises SIGTERM, which ends the demo.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/service_settings.h"
#include "demo/exchange_stand_in.h"
#include "demo/market.h"
#include "demo/sibling_store.h"
#include "support/ring_writer.h"

namespace ps::demo {

// Days of 5-minute candles that each instrument starts with.
inline constexpr int kHistoryDays = 3;
// The demo's sibling closes a candle this often (in simulated time, each is
// 5 minutes later than the one before), so that new candles reach clients
// within the demo's sync pause.
inline constexpr std::chrono::seconds kCandleEvery{5};
// One tick of some instrument this often: 40 a second in all.
inline constexpr std::chrono::milliseconds kTickEvery{25};

class DemoFeeds {
 public:
  // Throws std::runtime_error when a file, the store or the port fails.
  DemoFeeds(const ServiceSettings& paths, std::uint16_t exchange_port);
  ~DemoFeeds();
  DemoFeeds(const DemoFeeds&) = delete;
  DemoFeeds& operator=(const DemoFeeds&) = delete;

 private:
  void write_ticks(std::stop_token stop);
  void add_candles(std::stop_token stop);

  Market market_;
  std::uint64_t last_open_ms_ = 0;
  std::optional<SiblingStore> sibling_;
  std::optional<ExchangeStandIn> exchange_;
  test::RingWriter ring_;
  std::jthread ticks_;  // last: they use everything above
  std::jthread candles_;
};

}  // namespace ps::demo
