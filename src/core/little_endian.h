// Reading the little-endian 64-bit fields of the files the service shares
// with other programs (the tick ring's counter and slots, the candle
// record), whatever the host's byte order and the field's alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace ps {

inline std::uint64_t load_le64(const void* at) {
  unsigned char bytes[8];
  std::memcpy(bytes, at, sizeof bytes);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace ps
