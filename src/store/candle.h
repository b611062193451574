// The stored candle record and the key layout shared by both candle stores.
//
// Record: 48 bytes, little-endian, packed: time (u64), open, high, low,
// close, volume (IEEE 754 doubles). A record copied from the sibling store
// keeps its exact bytes, NaN payloads included, so it is held as bytes.
//
// Key: the symbol's bytes, ":", then the time as 8 bytes big-endian, so that
// one instrument's keys form one run in ascending time under bytewise order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ps {

inline constexpr std::size_t kCandleBytes = 48;

struct Candle {
  std::array<char, kCandleBytes> bytes{};

  static Candle from_bytes(std::string_view value);  // REQUIRES: 48 bytes
  static Candle from_fields(std::uint64_t time, double open, double high, double low, double close,
                            double volume);

  std::uint64_t time() const;
  double open() const;
  double high() const;
  double low() const;
  double close() const;
  double volume() const;
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
};

// symbol ":" — a key belongs to the instrument when it begins with this.
std::string candle_key_prefix(std::string_view symbol);
// symbol ":" time (big-endian).
std::string candle_key(std::string_view symbol, std::uint64_t time);
// symbol ":" and eight 0xFF bytes: at or above every key of the instrument.
std::string candle_upper_key(std::string_view symbol);
// The time held in a key's last 8 bytes (big-endian). REQUIRES: >= 8 bytes.
std::uint64_t candle_key_time(std::string_view key);

}  // namespace ps
