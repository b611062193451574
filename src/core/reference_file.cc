// Reading the daily reference file: one JSON object whose members are all
// numbers, taken whole or not at all.
#include <fcntl.h>
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>

#include "core/reference_map.h"

namespace ps {
namespace {

struct DiscardBytes {
  void Put(char) {}
};

bool is_utf8(std::string_view text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  DiscardBytes sink;
  while (stream.Tell() < text.size()) {
    if (!rapidjson::UTF8<>::Validate(stream, sink)) return false;
  }
  return true;
}

// Reads the file through to its end; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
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
    return is_utf8(name_);
  }

  bool Int(int value) { return enter(static_cast<double>(value)); }
  bool Uint(unsigned value) { return enter(static_cast<double>(value)); }
  bool Int64(std::int64_t value) { return enter(static_cast<double>(value)); }
  bool Uint64(std::uint64_t value) { return enter(static_cast<double>(value)); }
  bool Double(double value) { return std::isfinite(value) && enter(value); }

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

std::optional<ReferencePrices> parse_reference_prices(std::string_view text) {
  constexpr unsigned kFlags =
      rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  ReferenceHandler handler;
  rapidjson::Reader reader;
  if (reader.Parse<kFlags>(stream, handler).IsError()) return std::nullopt;
  // The stream reads a NUL byte as the end of the text; stopping short of the
  // real end means something follows the object.
  if (stream.Tell() != text.size()) return std::nullopt;
  return handler.take_prices();
}

}  // namespace

ReferencePrices load_reference_map(const std::string& path) {
  try {
    std::string text;
    if (!read_whole_file(path, text) || !is_utf8(text)) return {};
    return parse_reference_prices(text).value_or(ReferencePrices{});
  } catch (const std::exception&) {
    return {};  // out of memory for the file or its map: no references
  }
}

}  // namespace ps
