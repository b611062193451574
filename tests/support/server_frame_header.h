// The length of an unmasked server frame, for the receive-only load clients
// (tests and load tools), which parse frames themselves to stay cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ps::test {

struct ServerFrameHeader {
  std::size_t header_bytes;
  std::uint64_t payload_bytes;
};

// The header at `p`, or none while fewer than its bytes have arrived.
inline std::optional<ServerFrameHeader> read_server_frame_header(const unsigned char* p,
                                                                 std::size_t available) {
  if (available < 2) return std::nullopt;
  std::uint64_t size = p[1] & 0x7F;
  std::size_t header = 2;
  if (size == 126) {
    if (available < 4) return std::nullopt;
    size = (std::uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (size == 127) {
    if (available < 10) return std::nullopt;
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
    header = 10;
  }
  return ServerFrameHeader{header, size};
}

}  // namespace ps::test
