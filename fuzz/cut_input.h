// The input of the fuzz targets that feed a reader in pieces: a count byte
// (1 to `max_cuts` read lengths follow, one byte each), then the stream.
// What each length means (0 in particular) is the target's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ps::fuzz {

struct CutInput {
  std::vector<std::size_t> lengths;  // 1 to max_cuts of them
  std::string_view bytes;            // the stream
};

// Nothing when the input is too short for its count and lengths.
inline std::optional<CutInput> split_cut_input(const std::uint8_t* data, std::size_t size,
                                               std::size_t max_cuts) {
  if (size < 1) return std::nullopt;
  const std::size_t cuts = data[0] % max_cuts + 1;
  if (size < 1 + cuts) return std::nullopt;
  return CutInput{{data + 1, data + 1 + cuts},
                  {reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts}};
}

}  // namespace ps::fuzz
