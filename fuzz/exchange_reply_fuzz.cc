// The exchange reply reader and its row conversion on arbitrary bodies.
// Invariants: a reply gives a record for every row or fails whole; a price
// string that is accepted reads back as the C library reads it.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "feeds/exchange_client.h"

namespace {

using ps::fuzz::check;

void check_reply(std::string_view body) {
  auto reply = ps::parse_exchange_reply(body);
  if (!reply.ok()) return;
  rapidjson::Document document;
  // Numbers stay text: only the shape is compared here.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                 rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
  // RapidJSON refuses some in-range numbers (0e400, a 1e-999 underflow) as
  // "too big"; the reply reader accepts them, so no cross-check is possible.
  if (document.GetParseError() == rapidjson::kParseErrorNumberTooBig) return;
  check(!document.HasParseError(), "an accepted reply is well-formed JSON");
  check(document.IsArray(), "an accepted reply is an array");
  check(document.Size() == reply.value().size(), "one record per row");
  for (const auto& candle : reply.value()) check(candle.volume() == 1.0, "volume is 1.0");
}

void check_price(std::string_view text) {
  auto price = ps::parse_price_string(text);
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
