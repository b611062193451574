// A client's control frame as bytes, for tests that write frames over a raw
// socket or past the WebSocket client library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ps::test {

// A final control frame (`first_byte` holds FIN and the opcode, e.g. 0x89
// for a Ping) with a payload under 126 bytes, masked with a fixed key as a
// client must.
inline std::string masked_control(unsigned char first_byte, std::string_view payload) {
  const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string frame{static_cast<char>(first_byte), static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
  }
  return frame;
}

}  // namespace ps::test
