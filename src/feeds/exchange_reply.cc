#include "feeds/exchange_reply.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "core/ascii_case.h"

namespace ps {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional point (one digit at least), then an optional
// exponent. No sign: the callers strip it.
bool is_unsigned_decimal(std::string_view t) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == t.size();
}

// The power of ten of the leading non-zero digit of an unsigned decimal
// (1.5e3 gives 3, 0.02 gives -2). Only its sign matters to the caller, so
// the exponent saturates instead of overflowing.
std::int64_t leading_power_of_ten(std::string_view t) {
  constexpr std::int64_t kCap = 1'000'000'000'000;
  std::int64_t position = 0;  // power of ten of the digit at hand
  std::size_t i = 0;
  std::size_t integer_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++integer_digits;
  std::int64_t leading = 0;
  bool found = false;
  for (std::size_t k = 0; k < integer_digits; ++k) {
    if (t[k] != '0') {
      leading = static_cast<std::int64_t>(integer_digits - k) - 1;
      found = true;
      break;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    position = -1;
    for (; i < t.size() && is_digit(t[i]); ++i, --position) {
      if (!found && t[i] != '0') {
        leading = position;
        found = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    for (; i < t.size(); ++i) exponent = std::min(kCap, exponent * 10 + (t[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return leading + exponent;
}

// REQUIRES: is_unsigned_decimal(t). The nearest double, ties to even; out of
// range gives infinity or zero rather than failing.
double unsigned_decimal_value(std::string_view t) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (error == std::errc() && end == t.data() + t.size()) return value;
  // from_chars leaves the value alone when it is out of range; the sign of
  // the leading digit's power tells an overflow from an underflow.
  return leading_power_of_ten(t) >= 0 ? kInfinity : 0.0;
}

// A JSON number's text (grammar already checked by the reader).
bool json_number_in_range(std::string_view raw) {
  if (!raw.empty() && raw.front() == '-') raw.remove_prefix(1);
  const std::size_t integer_digits = raw.find_first_not_of("0123456789");
  const bool has_exponent = raw.find_first_of("eE") != std::string_view::npos;
  // Below 10^308 whatever the fraction: no conversion needed.
  if (!has_exponent && std::min(integer_digits, raw.size()) <= 308) return true;
  return unsigned_decimal_value(raw) != kInfinity;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t integer_start = i;
  const std::size_t integer_digits = digits();
  if (integer_digits == 0 || (integer_digits > 1 && t[integer_start] == '0')) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The reader refuses as too big some numbers that are in range: 0e400, or a
// 309-digit integer part before a fraction or a negative exponent. None of
// them can be an open time or a price, so each number with an exponent or
// such an integer part is overwritten by a 0 of the same length, and the
// text is read again. None when a number really is beyond the range.
std::optional<std::string> without_false_overflows(std::string_view body) {
  std::string out(body);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    std::size_t end = i;
    while (end < out.size() && std::string_view("+-.eE0123456789").find(out[end]) !=
                                   std::string_view::npos) {
      ++end;
    }
    const std::string_view token = std::string_view(out).substr(i, end - i);
    if (is_json_number(token)) {
      if (!json_number_in_range(token)) return std::nullopt;
      const std::size_t integer_end = std::min(token.find_first_of(".eE"), token.size());
      const std::size_t integer_digits = integer_end - (token.front() == '-' ? 1 : 0);
      if (token.find_first_of("eE") != std::string_view::npos || integer_digits > 308) {
        out[i] = '0';
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
      }
    }
    i = end - 1;
  }
  return out;
}

// An unsigned integer literal of at most 2^64-1, else 0.
std::uint64_t open_time_of(std::string_view raw) {
  if (raw.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (error != std::errc() || end != raw.data() + raw.size()) return 0;
  return value;
}

// Event handler of the reader: checks the shape as the events come and
// converts each row when it closes. The records are handed out only after
// the whole text has been read, so a reply gives all of them or none.
class ReplyReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReplyReader> {
 public:
  bool Null() { return begin_value(false); }
  bool Bool(bool) { return begin_value(false); }
  bool Default() { return begin_value(false); }  // never called: numbers come raw
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view raw(text, length);
    if (!json_number_in_range(raw)) return fail("a number beyond the range of a double");
    if (!begin_value(false)) return false;
    if (depth_ == 2 && element_ == 0) time_ = open_time_of(raw);
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!begin_value(false)) return false;
    if (depth_ == 2 && element_ >= 1 && element_ <= 4) {
      prices_[element_ - 1] = parse_price_string(std::string_view(text, length)).value_or(0.0);
    }
    return true;
  }
  bool StartArray() {
    if (!begin_value(true) || !enter()) return false;
    if (depth_ == 2) {
      count_ = 0;
      time_ = 0;
      prices_ = {};
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (depth_ == 2) {
      if (count_ < 5) return fail("a row with fewer than five elements");
      candles_.push_back(
          Candle::from_fields(time_, prices_[0], prices_[1], prices_[2], prices_[3], 1.0));
    }
    --depth_;
    return true;
  }
  bool StartObject() { return begin_value(false) && enter(); }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }

  const char* reason() const { return reason_; }
  std::vector<Candle> take() { return std::move(candles_); }

 private:
  // Called at the start of every value, before a container is entered.
  bool begin_value(bool is_array) {
    if (depth_ == 0 && !is_array) return fail("the reply is not an array");
    if (depth_ == 1 && !is_array) return fail("a row is not an array");
    if (depth_ == 2) element_ = count_++;
    return true;
  }
  bool enter() {
    if (++depth_ >= kExchangeReplyMaxDepth) return fail("arrays and objects nested too deep");
    return true;
  }
  bool fail(const char* reason) {
    reason_ = reason;
    return false;
  }

  int depth_ = 0;  // containers open around the next value
  std::size_t count_ = 0;    // elements of the current row so far
  std::size_t element_ = 0;  // index of the current row element
  std::uint64_t time_ = 0;
  std::array<double, 4> prices_{};
  std::vector<Candle> candles_;
  const char* reason_ = "";
};

Error format_error(std::string_view detail) {
  return Error{"reply format error: " + std::string(detail)};
}

Result<std::vector<Candle>> read_reply(std::string_view body, bool retried) {
  // Numbers come as their text: the open time must be told apart from 7.0
  // and from integers above 2^64-1, and the range check must be exact.
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(body.data(), body.size());
  ReplyReader handler;
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig && !retried) {
    if (std::optional<std::string> mended = without_false_overflows(body)) {
      return read_reply(*mended, true);
    }
  }
  if (parsed.IsError()) {
    if (parsed.Code() == rapidjson::kParseErrorTermination) return format_error(handler.reason());
    return format_error(std::string(rapidjson::GetParseError_En(parsed.Code())) + " (offset " +
                        std::to_string(parsed.Offset()) + ")");
  }
  // The reader takes a NUL byte for the end of its input.
  if (stream.Tell() != body.size()) return format_error("a NUL byte after the array");
  return handler.take();
}

}  // namespace

Result<std::vector<Candle>> parse_exchange_reply(std::string_view body) {
  return read_reply(body, false);
}

std::optional<double> parse_price_string(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double magnitude = 0.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    magnitude = kInfinity;
  } else if (equals_ignoring_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (is_unsigned_decimal(text)) {
    magnitude = unsigned_decimal_value(text);
  } else {
    return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace ps
