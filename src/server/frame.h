// WebSocket framing on the server side: the frames we send. Every frame is
// final and unmasked, so one message is one frame and the same bytes serve
// every client. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ps {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Status codes we put into a Close frame.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// Largest header of an unmasked frame: two bytes and a 64-bit length.
inline constexpr std::size_t kMaxFrameHeaderBytes = 10;
// Largest payload of a control frame (Ping, Pong, Close).
inline constexpr std::size_t kMaxControlPayload = 125;

// Appends the header of one final, unmasked frame carrying `payload_size`
// bytes, with the shortest of the 7-, 16- and 64-bit length forms.
void append_frame_header(Opcode opcode, std::uint64_t payload_size, std::string& out);

// A complete text frame holding `payload`.
std::string text_frame(std::string_view payload);

// The answer to a Ping: a Pong carrying the Ping's payload.
// REQUIRES: payload.size() <= kMaxControlPayload.
std::string pong_frame(std::string_view payload);

// A Close frame carrying `code`; code 0 gives a Close without a status,
// the answer to a Close that carried none.
std::string close_frame(std::uint16_t code);

}  // namespace ps
