// The exchange's candle client: one HTTPS GET of 5-minute candles per call,
// through one curl easy handle reused across calls (kept-open connections).
//
// Owned and used by the candle synchronisation task alone, one call at a
// time. The blocking transfer runs on a one-thread pool of its own; the
// calling task suspends until it completes. Prints and logs nothing.
//
// A failed call's error text starts with its kind: "URL error: " (nothing
// was sent), "request error: " (resolving, connecting, the proxy, TLS, no
// reply head, too many redirects, the time limit before the head),
// "body error: " (the connection or the framing failed while the body was
// read, the body limit, the time limit after the head) or
// "reply format error: " (exchange_reply.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "feeds/exchange_reply.h"
#include "store/candle.h"

namespace ps {

struct ExchangeClientOptions {
  std::string base_url;       // scheme and host, no path, no closing "/"
  std::string ca_bundle_pem;  // the only roots that TLS verification trusts
  // A peer that accepts the request and never answers would otherwise hold
  // the synchronisation task for good; running out of time fails the call.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};  // whole request
  std::size_t max_body_bytes = 16 * 1024 * 1024;  // larger: a body error
};

class ExchangeClient;  // exchange_client.cc

// Builds the client; reads the proxy environment once, here. Fails with the
// client library's error text.
Result<std::shared_ptr<ExchangeClient>> build_exchange_client(ExchangeClientOptions options);

// The request URL for one call: base, path, symbol, interval, limit and, when
// `start` is not 0, "&startTime=" with start + 1 (written exactly, also for
// the largest start).
std::string exchange_candles_url(std::string_view base_url, std::string_view symbol,
                                 std::uint64_t limit, std::uint64_t start);

// Fetches the candles of one symbol; all records of the reply, or an error.
boost::asio::awaitable<Result<std::vector<Candle>>> fetch_exchange_candles(
    ExchangeClient& client, std::string_view symbol, std::uint64_t limit, std::uint64_t start);

// The URL check made before anything is sent: an absolute http or https URL
// with a host, else a "URL error: " text.
Result<void> check_exchange_url(const std::string& url);

}  // namespace ps
