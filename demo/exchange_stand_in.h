// A loopback stand-in for the exchange: answers the candle requests of the
// 11 exchange-fed instruments ("/api/v3/klines" with "symbol", "interval",
// "limit" and an optional "startTime") in the exchange's reply format, from
// 5-minute candles that it makes up at start and adds to as the demo runs.
//
// Demo tooling only. The server answers on a thread of its own; the other
// members may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "demo/market.h"
#include "support/http_server.h"

namespace ps::demo {

class ExchangeStandIn {
 public:
  // Listens on 127.0.0.1:`port`, holding `histories`, one per exchange-fed
  // instrument in the table's order. Throws when the port cannot be bound.
  ExchangeStandIn(std::uint16_t port, Market& market,
                  std::span<const std::vector<Candle>> histories);

  // Closes the forming candle of every instrument at the live price.
  void add_candles(std::uint64_t open_ms);

 private:
  test::ScriptedReply answer(const test::RecordedRequest& request);

  Market& market_;
  std::mutex mutex_;
  std::array<std::vector<Candle>, EXCHANGE_FED_SYMBOLS.size()> series_;
  test::HttpServer server_;  // last: its thread calls answer()
};

// The exchange's reply to one candle request: a JSON array of rows, each
// the open time, the four prices and the volume as decimal strings, the close
// time, then the figures the service does not read.
std::string exchange_reply_body(const std::vector<Candle>& candles);

}  // namespace ps::demo
