/*
 * Packs a candle's six fields into a 48-byte little-endian record and reads them back. It also
 * builds an instrument's keys with the time in big-endian, so that bytewise key order matches time
 * order. Doubles pass through bit_cast, so from_fields and the accessors keep every bit.
 */
#include "store/candle.h"

#include <bit>
#include <cstring>

#include "core/little_endian.h"

namespace ps {
namespace {

// Fields are read and written byte by byte so that the layout does not depend
// on the host's byte order or on alignment.
void store_le64(char* p, std::uint64_t v) {
  // Least significant byte first: 0x0102 gives 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The first byte is the most significant, the inverse of append_be64.
std::uint64_t load_be64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Most significant byte first: time 1 gives seven zero bytes then 01, and time 256 gives six zeros
// then 01 00, so time 1 sorts first.
void append_be64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr std::size_t kTimeOffset = 0;
constexpr std::size_t kOpenOffset = 8;
constexpr std::size_t kHighOffset = 16;
constexpr std::size_t kLowOffset = 24;
constexpr std::size_t kCloseOffset = 32;
constexpr std::size_t kVolumeOffset = 40;

}  // namespace

Candle Candle::from_bytes(std::string_view value) {
  Candle c;
  // Copies exactly kCandleBytes bytes without checking the length, which is why load_recent_closes
  // skips values of any other size.
  std::memcpy(c.bytes.data(), value.data(), kCandleBytes);
  return c;
}

Candle Candle::from_fields(std::uint64_t time, double open, double high, double low, double close,
                           double volume) {
  Candle c;
  store_le64(c.bytes.data() + kTimeOffset, time);
  store_le64(c.bytes.data() + kOpenOffset, std::bit_cast<std::uint64_t>(open));
  store_le64(c.bytes.data() + kHighOffset, std::bit_cast<std::uint64_t>(high));
  store_le64(c.bytes.data() + kLowOffset, std::bit_cast<std::uint64_t>(low));
  store_le64(c.bytes.data() + kCloseOffset, std::bit_cast<std::uint64_t>(close));
  store_le64(c.bytes.data() + kVolumeOffset, std::bit_cast<std::uint64_t>(volume));
  return c;
}

std::uint64_t Candle::time() const { return load_le64(bytes.data() + kTimeOffset); }
double Candle::open() const { return std::bit_cast<double>(load_le64(bytes.data() + kOpenOffset)); }
double Candle::high() const { return std::bit_cast<double>(load_le64(bytes.data() + kHighOffset)); }
double Candle::low() const { return std::bit_cast<double>(load_le64(bytes.data() + kLowOffset)); }
double Candle::close() const {
  return std::bit_cast<double>(load_le64(bytes.data() + kCloseOffset));
}
double Candle::volume() const {
  return std::bit_cast<double>(load_le64(bytes.data() + kVolumeOffset));
}

std::string candle_key_prefix(std::string_view symbol) {
  std::string key;
  key.reserve(symbol.size() + 1);
  key.append(symbol);
  key.push_back(':');
  return key;
}

std::string candle_key(std::string_view symbol, std::uint64_t time) {
  std::string key = candle_key_prefix(symbol);
  key.reserve(key.size() + 8);
  append_be64(key, time);
  return key;
}

std::string candle_upper_key(std::string_view symbol) {
  // The all-ones time is the largest, so this key is at or above every key of the symbol, and
  // SeekForPrev from it lands on the newest.
  return candle_key(symbol, ~std::uint64_t{0});
}

std::uint64_t candle_key_time(std::string_view key) {
  // Reads the last 8 bytes whatever precedes them: for symbol "AB" the key is 11 bytes long and
  // the time occupies offsets 3 to 10.
  return load_be64(key.data() + key.size() - 8);
}

}  // namespace ps
