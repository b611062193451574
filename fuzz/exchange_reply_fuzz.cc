// The exchange reply reader and its row conversion on arbitrary bodies.
// Invariants: a reply gives a record for every row or fails whole; each
// record's open time and four prices are the row's, element by element; the
// price strings accepted are exactly those of the rule stated below, each
// read as the C library reads it.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/exchange_client.h"
#include "feeds/exchange_reply.h"
#include "fuzz/fuzz_check.h"
#include "store/candle.h"

namespace {

using ps::fuzz::check;

// A row element as the JSON text has it: a number (its raw text), a
// string (its decoded bytes), or anything else.
struct Element {
  enum Kind { kNumber, kString, kOther } kind;
  std::string text;
};

// The rows of a top-level array, read without converting any number.
class RowsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RowsHandler> {
 public:
  bool Default() { return add(Element::kOther, {}); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return add(Element::kNumber, {text, length});
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return add(Element::kString, {text, length});
  }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() {
    add(Element::kOther, {});
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) top_array_ = true;
    if (depth_ == 1) rows_.emplace_back();
    if (depth_ >= 2) add(Element::kOther, {});
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

  bool top_array() const { return top_array_ && rows_only_; }
  const std::vector<std::vector<Element>>& rows() const { return rows_; }

 private:
  bool add(Element::Kind kind, std::string_view text) {
    if (depth_ == 2) rows_.back().push_back({kind, std::string(text)});
    if (depth_ <= 1) rows_only_ = false;
    return true;
  }

  int depth_ = 0;
  bool top_array_ = false;
  bool rows_only_ = true;
  std::vector<std::vector<Element>> rows_;
};

// The rule for a price string, stated here apart from the reader so that
// the two can disagree. The whole text is an optional sign, then either
// digits with an optional point, one digit at least before or after it, and
// an optional exponent ("e" or "E", an optional sign, one digit at least);
// or one of the words inf, infinity and nan, in any mix of case. Anything
// else fails: the empty text, a lone sign, spaces, a decimal comma, digit
// group separators, hexadecimal forms, other words.
bool is_price_text(std::string_view text) {
  static const std::regex rule(
      "[+-]?("
      "([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?"     // digits, a point, an exponent
      "|[iI][nN][fF]([iI][nN][iI][tT][yY])?|[nN][aA][nN]"  // or a word
      ")");
  return std::regex_match(text.begin(), text.end(), rule);
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Element 0 as the open time: an unsigned integer literal of at most
// 2^64-1, else 0.
std::uint64_t expected_time(const Element& element) {
  const std::string& raw = element.text;
  if (element.kind != Element::kNumber || raw.empty() ||
      raw.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  std::uint64_t time = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), time);
  return error == std::errc() && end == raw.data() + raw.size() ? time : 0;
}

// Elements 1-4 as prices: a JSON string of the rule above read as a decimal
// number (the nearest double, as the C library reads it), else 0.0.
double expected_price(const Element& element) {
  if (element.kind != Element::kString || !is_price_text(element.text)) return 0.0;
  return std::strtod(element.text.c_str(), nullptr);
}

void check_reply(std::string_view body) {
  auto reply = ps::parse_exchange_reply(body);
  if (!reply.ok()) return;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(body.data(), body.size());
  RowsHandler rows;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, rows);
  // RapidJSON refuses some in-range numbers (0e400, a 1e-999 underflow) as
  // "too big" even as text; the reply reader accepts them, so no
  // cross-check is possible.
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) return;
  const bool parsed = !result.IsError();
  check(parsed && stream.Tell() == body.size(), "an accepted reply is well-formed JSON");
  check(rows.top_array(), "an accepted reply is an array of arrays");
  check(rows.rows().size() == reply.value().size(), "one record per row");
  for (std::size_t i = 0; i < rows.rows().size(); ++i) {
    const ps::Candle& candle = reply.value()[i];
    const std::vector<Element>& row = rows.rows()[i];
    check(row.size() >= 5, "every row has five elements or more");
    check(candle.time() == expected_time(row[0]), "the open time of the row");
    check(same_double(candle.open(), expected_price(row[1])), "the open price of the row");
    check(same_double(candle.high(), expected_price(row[2])), "the high price of the row");
    check(same_double(candle.low(), expected_price(row[3])), "the low price of the row");
    check(same_double(candle.close(), expected_price(row[4])), "the close price of the row");
    check(candle.volume() == 1.0, "volume is 1.0");
  }
}

void check_price(std::string_view text) {
  auto price = ps::parse_price_string(text);
  check(price.has_value() == is_price_text(text), "a price text is accepted exactly by the rule");
  if (!price) return;
  std::string copy(text);
  char* end = nullptr;
  double expected = std::strtod(copy.c_str(), &end);
  check(end == copy.c_str() + copy.size(), "the C library reads the whole accepted text");
  if (std::isnan(expected)) {
    check(std::isnan(*price), "nan stays nan");
  } else {
    check(std::memcmp(&expected, &*price, sizeof expected) == 0, "same double as strtod");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_reply(input);
  check_price(input.substr(0, 64));
  return 0;
}
