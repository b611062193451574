// Reading the daily reference file: one JSON object whose members are all
// numbers, taken whole or not at all.
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/descriptor_io.h"
#include "core/reference_map.h"
#include "core/utf8.h"

namespace ps {
namespace {

// The nearest double to a JSON number's text (its grammar already checked
// by the reader); none when its magnitude is beyond the double range. A
// magnitude too small for a double gives zero with its sign.
std::optional<double> json_number_value(std::string_view raw) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (error == std::errc() && end == raw.data() + raw.size()) return value;
  // from_chars reports underflow and overflow alike; strtod tells them apart.
  const std::string copy(raw);
  value = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// Accepts exactly one top-level object whose member values are numbers; any
// other event (a nested value, a string, true, false, null, a top-level value
// that is not an object) stops the parse. Nothing deeper than the one object
// is ever entered, so the parser's recursion stays shallow.
class ReferenceHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReferenceHandler> {
 public:
  bool Default() { return false; }

  bool StartObject() {
    if (depth_ != 0) return false;
    depth_ = 1;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    depth_ = 0;
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    name_.assign(text, length);
    // The raw bytes are checked by the parser, but an escaped lone low
    // surrogate would decode to bytes that are not UTF-8.
    return is_valid_utf8(name_);
  }

  // Numbers arrive as their text: the library's own full-precision
  // conversion misbehaves on some inputs (such as 0e114), and from_chars
  // gives the nearest double for every form, integers included.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const auto value = json_number_value({text, length});
    return value.has_value() && enter(*value);
  }

  ReferencePrices take_prices() { return std::move(prices_); }

 private:
  bool enter(double value) {
    if (depth_ != 1) return false;
    prices_.insert_or_assign(std::move(name_), value);
    name_.clear();
    return true;
  }

  int depth_ = 0;
  std::string name_;
  ReferencePrices prices_;
};

}  // namespace

std::optional<ReferencePrices> parse_reference_prices(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  ReferenceHandler handler;
  rapidjson::Reader reader;
  if (reader.Parse<kFlags>(stream, handler).IsError()) return std::nullopt;
  // The stream reads a NUL byte as the end of the text; stopping short of the
  // real end means something follows the object.
  if (stream.Tell() != text.size()) return std::nullopt;
  return handler.take_prices();
}

ReferencePrices load_reference_map(const std::string& path) {
  try {
    std::string text;
    if (read_whole_file(path, text) != 0) return {};  // unreadable: no references
    return parse_reference_prices(text).value_or(ReferencePrices{});
  } catch (const std::exception&) {
    return {};  // out of memory for the file or its map: no references
  }
}

}  // namespace ps
