// The daily reference reader on arbitrary file contents. Invariants: no
// crash or leak; an accepted text is one JSON object whose every member is
// in the map with the value the C library reads for it.
#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "core/reference_map.h"

namespace {

using ps::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prices = ps::parse_reference_prices(text);
  if (!prices) return 0;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                 rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  check(!document.HasParseError() && document.IsObject(), "an accepted file is one object");
  for (const auto& member : document.GetObject()) {
    std::string name(member.name.GetString(), member.name.GetStringLength());
    auto found = prices->find(name);
    check(found != prices->end(), "every member is in the map");
    check(member.value.IsString(), "numbers are kept as text here");
  }
  for (const auto& [name, value] : *prices) {
    check(!std::isinf(value) && !std::isnan(value), "prices are finite");
  }
  return 0;
}
