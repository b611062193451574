// Drives the exchange client from a test's thread: one fetch run to its end
// on an io_context of the caller's own. Header-only, for feeds tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feeds/exchange_client.h"

namespace ps::test {

inline Result<std::vector<Candle>> fetch_now(ExchangeClient& client,
                                             std::string_view symbol = "BTCUSDT",
                                             std::uint64_t limit = 1000, std::uint64_t start = 0) {
  boost::asio::io_context io;
  std::optional<Result<std::vector<Candle>>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await fetch_exchange_candles(client, symbol, limit, start));
      },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

// Options for a client of the given base; `ca_bundle_pem` only matters for
// https bases.
inline ExchangeClientOptions exchange_options(std::string base_url,
                                              std::string ca_bundle_pem = {}) {
  ExchangeClientOptions options;
  options.base_url = std::move(base_url);
  options.ca_bundle_pem = std::move(ca_bundle_pem);
  return options;
}

}  // namespace ps::test
