/*
 * Serves the exchange-fed instruments' candle requests over loopback HTTP, from one in-memory
 * series per instrument. add_candles appends candles from the shared Market, and the server's
 * thread calls answer, which reads the query, picks a window of the series and renders it with
 * exchange_reply_body. mutex_ guards the series between those two threads.
 */
#include "demo/exchange_stand_in.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

namespace ps::demo {
namespace {

// The most candles the exchange hands out per request, and its default.
constexpr std::uint64_t kMaxLimit = 1000;
// A limit outside 1 to kMaxLimit is clamped, not refused; one that is absent or not a plain number
// takes kDefaultLimit.
constexpr std::uint64_t kDefaultLimit = 500;
// Candles kept per instrument; older ones are never asked for again.
constexpr std::size_t kKeep = 2000;

// The value of `key` in the target's query, when present.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  // Only the first match counts, values stay raw text with no percent-decoding, and a pair without
  // '=' never matches, so "?limit&limit=5" gives "5".
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == key && equals != std::string_view::npos) {
      return pair.substr(equals + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> query_number(std::string_view target, std::string_view key) {
  const auto text = query_value(target, key);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  // The whole value must be digits that fit in 64 bits: "12x", "-1", an empty value or an
  // overflowing number gives nothing, and the caller falls back to its default.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

test::ScriptedReply error_reply(int status, int code, std::string_view message) {
  return test::ScriptedReply::ok(
      "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + std::string(message) + "\"}", status);
}

void append_decimal(double value, std::string& out) {
  char text[64];
  // Each figure goes out as a quoted string with eight decimals: 1.085 becomes "1.08500000".
  const int length = std::snprintf(text, sizeof text, "\"%.8f\"", value);
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace

std::string exchange_reply_body(const std::vector<Candle>& candles) {
  std::string body = "[";
  for (const Candle& candle : candles) {
    if (body.size() > 1) body.push_back(',');
    body += '[' + std::to_string(candle.time());
    for (double price :
         {candle.open(), candle.high(), candle.low(), candle.close(), candle.volume()}) {
      body.push_back(',');
      append_decimal(price, body);
    }
    // After the six figures come the close time, one millisecond before the next candle opens
    // (open 0 gives 299999), the quote volume, a trade count of 100, half of each volume as
    // taker-buy figures and a final "0".
    body += ',' + std::to_string(candle.time() + kCandleMs - 1) + ',';
    append_decimal(candle.volume() * candle.close(), body);
    body += ",100,";
    append_decimal(candle.volume() / 2, body);
    body.push_back(',');
    append_decimal(candle.volume() * candle.close() / 2, body);
    body += ",\"0\"]";
  }
  body.push_back(']');
  return body;
}

ExchangeStandIn::ExchangeStandIn(std::uint16_t port, Market& market,
                                 std::span<const std::vector<Candle>> histories)
    : market_(market),
      series_([&] {
        std::array<std::vector<Candle>, EXCHANGE_FED_SYMBOLS.size()> series;
        // Only the first series.size() histories are copied, so the span must hold at least one
        // per exchange-fed instrument.
        std::copy_n(histories.begin(), series.size(), series.begin());
        return series;
      }()),
      server_([this](const test::RecordedRequest& request) { return answer(request); },
              std::nullopt, port) {}

void ExchangeStandIn::add_candles(std::uint64_t open_ms) {
  for (std::size_t i = 0; i < series_.size(); ++i) {
    // Exchange-fed instruments follow the store-fed ones in the market's order, hence the offset.
    // The candle is closed before mutex_ is taken, since Market takes its own lock.
    const Candle candle = market_.close_candle(STORE_FED_SYMBOLS.size() + i, open_ms);
    std::lock_guard lock(mutex_);
    std::vector<Candle>& series = series_[i];
    series.push_back(candle);
    // Keeps the newest kKeep: the 2001st candle drops the oldest one.
    if (series.size() > kKeep) series.erase(series.begin(), series.end() - kKeep);
  }
}

test::ScriptedReply ExchangeStandIn::answer(const test::RecordedRequest& request) {
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != "/api/v3/klines") {
    return error_reply(404, -1, "Not found.");
  }
  const auto symbol = query_value(target, "symbol");
  const auto found = std::find(EXCHANGE_FED_SYMBOLS.begin(), EXCHANGE_FED_SYMBOLS.end(),
                               symbol.value_or(std::string_view()));
  if (found == EXCHANGE_FED_SYMBOLS.end()) return error_reply(400, -1121, "Invalid symbol.");
  // A missing interval is nullopt, which compares unequal to "5m", so it is refused like a wrong
  // one.
  if (query_value(target, "interval") != std::string_view("5m")) {
    return error_reply(400, -1120, "Invalid interval.");
  }
  const std::uint64_t limit = std::clamp<std::uint64_t>(
      query_number(target, "limit").value_or(kDefaultLimit), 1, kMaxLimit);
  const auto start = query_number(target, "startTime");

  std::lock_guard lock(mutex_);
  const std::vector<Candle>& series = series_[found - EXCHANGE_FED_SYMBOLS.begin()];
  // Without startTime the window is the newest limit candles. With it, the window starts at the
  // first candle opening at or after startTime and holds at most limit candles; it is empty when
  // no candle opens that late.
  auto first = series.end() - std::min<std::size_t>(limit, series.size());
  if (start) {
    first = std::find_if(series.begin(), series.end(),
                         [&](const Candle& candle) { return candle.time() >= *start; });
  }
  const auto last = first + std::min<std::size_t>(limit, series.end() - first);
  return test::ScriptedReply::ok(exchange_reply_body(std::vector<Candle>(first, last)));
}

}  // namespace ps::demo
