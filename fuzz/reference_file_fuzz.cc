// The daily reference reader on arbitrary file contents. Invariants: no
// crash or leak; an accepted text is one JSON object of numbers, and every
// member is in the map with the value the C library reads from its text
// (the last one, for a name given twice); and a well-formed object whose
// members are all numbers within the range of a double is accepted.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/reference_map.h"
#include "fuzz/fuzz_check.h"

namespace {

using ps::fuzz::check;

// Well-formed UTF-8 as the Unicode standard's table of byte sequences gives
// it (no overlong forms, no surrogates, nothing above U+10FFFF), written
// here apart from the reader's own check so that the two can disagree.
bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned lead = bytes[i];
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned next = bytes[i + k];
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// One top-level object read without converting its numbers: the text of
// each member's number by name (the last one for a repeated name), and
// whether every member is a number within the double range and every name
// decodes to UTF-8.
class MembersHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MembersHandler> {
 public:
  bool Default() { return other(); }
  bool String(const char*, rapidjson::SizeType, bool) { return other(); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ != 1) return other();
    std::string number(text, length);
    // Every member counts here, a repeated name's earlier ones too.
    if (std::isinf(std::strtod(number.c_str(), nullptr))) in_range_ = false;
    numbers_[name_] = std::move(number);
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    name_.assign(text, length);
    if (depth_ == 1 && !is_utf8(name_)) names_utf8_ = false;
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) object_ = true;
    if (depth_ >= 1) other();
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    other();
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

  bool numbers_only() const { return object_ && numbers_only_ && names_utf8_; }
  // Whether every member's number is within the double range.
  bool in_range() const { return in_range_; }
  const std::map<std::string, std::string>& numbers() const { return numbers_; }

 private:
  bool other() {
    numbers_only_ = false;
    return true;
  }

  int depth_ = 0;
  bool object_ = false;
  bool numbers_only_ = true;
  bool names_utf8_ = true;
  bool in_range_ = true;
  std::string name_;
  std::map<std::string, std::string> numbers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto prices = ps::parse_reference_prices(text);

  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  MembersHandler members;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, members);
  // RapidJSON refuses some in-range numbers (0e400) as "too big" even as
  // text; the reference reader takes them, so no cross-check is possible.
  if (result.Code() == rapidjson::kParseErrorNumberTooBig) return 0;
  const bool well_formed =
      !result.IsError() && stream.Tell() == text.size() && is_utf8(text) && members.numbers_only();
  if (well_formed && members.in_range()) check(prices.has_value(), "a well-formed file of numbers is taken");
  if (!prices) return 0;

  check(well_formed, "an accepted file is one object of numbers");
  check(prices->size() == members.numbers().size(), "one price per name");
  for (const auto& [name, number] : members.numbers()) {
    const auto found = prices->find(name);
    check(found != prices->end(), "every member is in the map");
    const double expected = std::strtod(number.c_str(), nullptr);
    check(std::memcmp(&expected, &found->second, sizeof expected) == 0,
          "the value the C library reads from the member's text");
  }
  return 0;
}
